#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace trovana {
namespace {

// Decodes the code point at `i`; returns a negative value for an invalid
// sequence and advances `i` past what it consumed.
UChar32 next_code_point(std::string_view bytes, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), i, static_cast<int32_t>(bytes.size()), c);
  return c;
}

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& text = path_to_utf8(part);
    // A trailing separator yields an empty element; it names no component.
    if (text.empty()) continue;
    parts.push_back(text);
  }
  return parts;
}

// The next component of a path's native text from `pos`: the root "/" first
// for an absolute path, then the names between separators. Empty at the end.
std::string_view next_component(std::string_view text, size_t& pos, bool& at_start) {
  // "/" everywhere, and on Windows also its own "\\".
  constexpr char preferred = std::filesystem::path::preferred_separator;
  const auto separator = [](char c) { return c == '/' || c == preferred; };
  if (at_start) {
    at_start = false;
    if (!text.empty() && separator(text[0])) {
      pos = 1;
      return text.substr(0, 1);
    }
  }
  while (pos < text.size() && separator(text[pos])) ++pos;
  const size_t start = pos;
  while (pos < text.size() && !separator(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

// The components of a path's native text, one after the other.
class ComponentWalk {
 public:
  explicit ComponentWalk(std::string_view text) : text_(text) {}
  // Empty at the end.
  std::string_view next() { return next_component(text_, pos_, at_start_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool at_start_ = true;
};

bool same_component(const std::string& a, const std::string& b, bool is_root_name) {
  if (!is_root_name) return a == b;
  return ascii_lower(a) == ascii_lower(b);
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(bytes.size());
  while (i < length) {
    // ASCII is the common case and needs no decoding.
    if (static_cast<unsigned char>(bytes[static_cast<size_t>(i)]) < 0x80) {
      out.push_back(bytes[static_cast<size_t>(i)]);
      ++i;
      continue;
    }
    const int32_t start = i;
    const UChar32 c = next_code_point(bytes, i);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(bytes.size());
  while (i < length) {
    if (next_code_point(bytes, i) < 0) return false;
  }
  return true;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    const UChar32 c = next_code_point(text, i);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (const char32_t c : code_points) {
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
  }
  return out;
}

#ifdef _WIN32
// Windows names are UTF-16 that need not be valid: a surrogate without its
// pair is a name the file system keeps like any other. Such a unit becomes
// the three bytes a code point of its value would (ED A0 80 to ED BF BF,
// which no valid UTF-8 holds), so that every name has a UTF-8 form and
// comes back from it to the same file; the display form repairs them.
std::string path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = static_cast<char16_t>(wide[i]);
    if (U16_IS_LEAD(c) && i + 1 < wide.size() && U16_IS_TRAIL(static_cast<char16_t>(wide[i + 1]))) {
      c = U16_GET_SUPPLEMENTARY(c, static_cast<char16_t>(wide[i + 1]));
      ++i;
    }
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    // Unsafe: a surrogate is written as any code point of its value.
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
  }
  return out;
}

// Valid UTF-8, and the three-byte form of a lone surrogate, become UTF-16;
// any other invalid sequence fails as the library's own conversion does.
std::filesystem::path utf8_to_path(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    const uint8_t lead = bytes[i];
    // ED A0..BF xx: the surrogate that path_to_utf8 wrote.
    if (lead == 0xED && i + 2 < length && (bytes[i + 1] & 0xE0) == 0xA0 &&
        (bytes[i + 2] & 0xC0) == 0x80) {
      wide.push_back(
          static_cast<wchar_t>(0xD000 | ((bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F)));
      i += 3;
      continue;
    }
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      throw std::filesystem::filesystem_error(
          "Cannot convert character sequence",
          std::make_error_code(std::errc::illegal_byte_sequence));
    }
    if (U_IS_BMP(c)) {
      wide.push_back(static_cast<wchar_t>(c));
    } else {
      wide.push_back(static_cast<wchar_t>(U16_LEAD(c)));
      wide.push_back(static_cast<wchar_t>(U16_TRAIL(c)));
    }
  }
  return std::filesystem::path(std::move(wide));
}
#else
std::filesystem::path utf8_to_path(std::string_view text) { return std::filesystem::path(text); }
#endif

std::string path_to_text(const std::filesystem::path& path) {
  return repair_utf8(path_to_utf8(path));
}

std::string unicode_lower(std::string_view text) {
  // ASCII text lowers the same by the root locale's rules as letter by
  // letter; names and paths are mostly ASCII, and ICU costs far more.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(text);
  }
  const std::string repaired = repair_utf8(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(repaired);
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_white_space(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

std::string trim_white_space(std::string_view text) {
  // Decode once, then find the first and last code points that are not space.
  std::vector<std::pair<int32_t, int32_t>> spans;  // byte start and end of each code point
  std::vector<bool> space;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    const int32_t start = i;
    const UChar32 c = next_code_point(text, i);
    spans.emplace_back(start, i);
    space.push_back(c >= 0 && is_white_space(static_cast<char32_t>(c)));
  }
  size_t first = 0;
  while (first < space.size() && space[first]) ++first;
  size_t last = space.size();
  while (last > first && space[last - 1]) --last;
  if (first >= last) return {};
  const auto begin = static_cast<size_t>(spans[first].first);
  const auto end = static_cast<size_t>(spans[last - 1].second);
  return std::string(text.substr(begin, end - begin));
}

int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Sorting a card's paths calls this often, so walk the native text without
  // building component lists.
  const std::string& a_text = path_to_utf8(a);
  const std::string& b_text = path_to_utf8(b);
  ComponentWalk left(a_text);
  ComponentWalk right(b_text);
  for (;;) {
    const std::string_view x = left.next();
    const std::string_view y = right.next();
    if (x.empty() || y.empty()) {
      if (x.empty() && y.empty()) return 0;
      return x.empty() ? -1 : 1;
    }
    // string_view compares its bytes as unsigned char.
    const int order = x.compare(y);
    if (order != 0) return order < 0 ? -1 : 1;
  }
}

bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto inner = components(path);
  const auto outer = components(base);
  if (outer.size() > inner.size()) return false;
  const bool has_root_name = base.has_root_name();
  for (size_t i = 0; i < outer.size(); ++i) {
    if (!same_component(inner[i], outer[i], has_root_name && i == 0)) return false;
  }
  return true;
}

namespace {

// The components of `path` after those of `base`, joined by "/", when `path`
// is `base` or lies under it (as path_is_under tells, for paths without a
// root name); walked over the native text, since a report names every file.
std::optional<std::string> text_under(std::string_view path, std::string_view base) {
  ComponentWalk inner_walk(path);
  ComponentWalk outer_walk(base);
  for (;;) {
    const std::string_view outer = outer_walk.next();
    if (outer.empty()) break;
    if (inner_walk.next() != outer) return std::nullopt;
  }
  std::string rest;
  for (;;) {
    const std::string_view inner = inner_walk.next();
    if (inner.empty()) break;
    // After the root "/" (of a path under an empty base) comes no other.
    if (!rest.empty() && rest.back() != '/') rest.push_back('/');
    rest.append(inner);
  }
  return rest;
}

}  // namespace

std::string display_text(std::string_view path, const std::optional<std::filesystem::path>& base) {
  // Only Windows paths have root names ("C:"), whose letter case does not count.
  if (base && base->has_root_name()) return display_path(utf8_to_path(path), base);
  std::optional<std::string> rest;
  if (base) rest = text_under(path, path_to_utf8(*base));
  std::string text = repair_utf8(rest ? std::string_view(*rest) : path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string display_path(const std::filesystem::path& path,
                         const std::optional<std::filesystem::path>& base) {
  if (!path.has_root_name() && !(base && base->has_root_name())) {
    return display_text(path_to_utf8(path), base);
  }
  std::string text;
  if (base.has_value() && path_is_under(path, *base)) {
    const auto inner = components(path);
    const size_t skip = components(*base).size();
    std::filesystem::path rest;
    for (size_t i = skip; i < inner.size(); ++i) rest /= inner[i];
    text = path_to_text(rest);
  } else {
    text = path_to_text(path);
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace trovana
