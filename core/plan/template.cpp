/*
 * Turns template text such as "{YYYY}/{MM}" into folder and file names. parse_template cuts the
 * text into literal and variable tokens and stops at the first bad one; render_template joins the
 * tokens again, with values from a RenderContext. render_folder and render_file_name then clean
 * the rendered text rather than the template, so characters that come in through a camera model or
 * a file stem get the same treatment as typed ones. preview_example takes the same path with fixed
 * sample data.
 */
#include "plan/template.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/text.h"

namespace trovana {
namespace {

constexpr int kDefaultSeqWidth = 3;
constexpr int kMinSeqWidth = 1;
constexpr int kMaxSeqWidth = 9;

struct NamedVariable {
  std::string_view name;
  Variable variable;
};

// Names match exactly, case included: "MM" is the month and "mm" the minute. The array size must
// equal the number of rows: a surplus slot would have an empty name, which "{}" would then match.
constexpr std::array<NamedVariable, 14> kVariables = {{
    {"YYYY", Variable::YYYY},
    {"YY", Variable::YY},
    {"MM", Variable::MM},
    {"MMMM", Variable::MMMM},
    {"DD", Variable::DD},
    {"hh", Variable::hh},
    {"mm", Variable::mm},
    {"ss", Variable::ss},
    {"Make", Variable::Make},
    {"Model", Variable::Model},
    {"Lens", Variable::Lens},
    {"Name", Variable::Name},
    {"Ext", Variable::Ext},
    {"seq", Variable::seq},
}};

constexpr std::array<std::string_view, 12> kEnglishMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Stored without accents so that folder names stay plain ASCII.
constexpr std::array<std::string_view, 12> kFrenchMonths = {
    "Janvier", "Fevrier", "Mars",      "Avril",   "Mai",      "Juin",
    "Juillet", "Aout",    "Septembre", "Octobre", "Novembre", "Decembre"};

// Device names Windows reserves, compared after ASCII lower-casing.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool is_english(std::string_view language) { return language == "en"; }

// Every language other than exactly "en" gets the French word, "EN" included.
std::string_view unknown_word(std::string_view language) {
  return is_english(language) ? "Unknown" : "Inconnu";
}

// Pads but never cuts: 7 at width 3 gives "007", 1234 stays "1234". A negative width counts as 0,
// since casting it to size_t would ask for a huge string.
std::string zero_padded(uint64_t value, int width) {
  std::string digits = std::to_string(value);
  const auto wanted = static_cast<size_t>(std::max(width, 0));
  if (digits.size() < wanted) digits.insert(0, wanted - digits.size(), '0');
  return digits;
}

// A negative value keeps its sign in front of the padded digits; int64_t
// holds the magnitude of every int.
std::string zero_padded_signed(int value, int width) {
  const int64_t wide = value;
  if (wide >= 0) return zero_padded(static_cast<uint64_t>(wide), width);
  // The sign is not counted in the width: -5 at width 4 gives "-0005".
  return "-" + zero_padded(static_cast<uint64_t>(-wide), width);
}

// The width of "seq:N": decimal digits with an optional leading "+", clamped
// to 1..9; nothing when the text is not such a number or overflows 64 bits.
std::optional<int> parse_seq_width(std::string_view name) {
  constexpr std::string_view prefix = "seq:";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Refuses "seq:" and "seq:+". A second "+" is refused by the digit test in the loop.
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a digit of 5 still fits (it gives exactly the maximum) and a 6 is
    // refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Clamped while still 64 bits wide, so the cast to int cannot lose anything: "seq:0" gives 1 and
  // "seq:12" gives 9.
  return static_cast<int>(std::clamp<uint64_t>(value, kMinSeqWidth, kMaxSeqWidth));
}

// Expects a name already trimmed. The table comes first, so plain "seq" gets the default width and
// only "seq:N" reaches the width parser.
std::optional<TemplateToken> variable_token(std::string_view name) {
  TemplateToken token;
  token.is_variable = true;
  for (const auto& known : kVariables) {
    if (name == known.name) {
      token.variable = known.variable;
      // Set for every table entry, though rendering reads it for seq alone.
      token.width = kDefaultSeqWidth;
      return token;
    }
  }
  if (auto width = parse_seq_width(name)) {
    token.variable = Variable::seq;
    token.width = *width;
    return token;
  }
  return std::nullopt;
}

std::string render_variable(const TemplateToken& token, const RenderContext& context) {
  const LocalDateTime& taken = context.capture.taken;
  const std::string_view unknown = unknown_word(context.language);
  switch (token.variable) {
    case Variable::YYYY:
      return zero_padded_signed(taken.year, 4);
    // 2024 gives "24" and -1 gives "99".
    case Variable::YY:
      // The remainder taken towards minus infinity keeps negative years at two digits too.
      return zero_padded(static_cast<uint64_t>((taken.year % 100 + 100) % 100), 2);
    case Variable::MM:
      return zero_padded_signed(taken.month, 2);
    case Variable::MMMM: {
      // Guards the table index below. The numeric MM has no such check and prints an out-of-range
      // month as it is.
      if (taken.month < 1 || taken.month > 12) return std::string(unknown);
      const auto index = static_cast<size_t>(taken.month - 1);
      return std::string(is_english(context.language) ? kEnglishMonths[index]
                                                      : kFrenchMonths[index]);
    }
    case Variable::DD:
      return zero_padded_signed(taken.day, 2);
    case Variable::hh:
      return zero_padded_signed(taken.hour, 2);
    case Variable::mm:
      return zero_padded_signed(taken.minute, 2);
    case Variable::ss:
      return zero_padded_signed(taken.second, 2);
    case Variable::Make:
      // Only a missing value becomes the unknown word; a present but empty one stays empty. The
      // same holds for the model and the lens.
      return context.capture.make.value_or(std::string(unknown));
    case Variable::Model:
      return context.capture.model.value_or(std::string(unknown));
    case Variable::Lens:
      return context.capture.lens.value_or(std::string(unknown));
    case Variable::Name:
      return context.name;
    case Variable::Ext:
      return context.ext;
    case Variable::seq:
      // A token built by hand may carry any width; keep it in the parser's range.
      return zero_padded(context.counter, std::clamp(token.width, kMinSeqWidth, kMaxSeqWidth));
  }
  return {};
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The seven characters Windows forbids in names, plus both path separators:
// a name that kept a separator would not be one folder or file name.
bool is_forbidden(char32_t c) {
  switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'|':
    case U'?':
    case U'*':
    case U'/':
    case U'\\':
      return true;
    default:
      return false;
  }
}

bool is_reserved_device_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::find(kReservedNames.begin(), kReservedNames.end(), lower) != kReservedNames.end();
}

// The name as it may be used alone as a component: not empty, not "." or
// "..", and free of separators and NUL.
bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Working on bytes is fine in UTF-8: the bytes of a multi-byte character are all above 0x7F, so
// none can equal a separator.
void replace_separators(std::string& text, char replacement) {
  std::replace(text.begin(), text.end(), '/', replacement);
  std::replace(text.begin(), text.end(), '\\', replacement);
}

RenderContext sample_context(std::string_view language) {
  RenderContext context;
  context.capture.taken = LocalDateTime{2024, 7, 14, 18, 32, 5, 0};
  context.capture.make = "Nikon";
  context.capture.model = "Z 6II";
  context.capture.lens = "NIKKOR Z 24-70mm f/4 S";
  context.name = "DSC_0042";
  context.ext = "NEF";
  context.language = std::string(language);
  context.counter = 1;
  return context;
}

}  // namespace

std::string TemplateError::message() const {
  switch (kind) {
    case Kind::unknown_variable:
      return "unknown variable {" + name + "}";
    case Kind::missing_brace:
      return "missing '}'";
    case Kind::empty_template:
      return "empty template";
  }
  return {};
}

Result<Template, TemplateError> parse_template(std::string_view text) {
  // White space is trimmed for this test only; literals keep theirs.
  if (trim_white_space(text).empty()) return TemplateError{TemplateError::Kind::empty_template, {}};
  Template result;
  size_t position = 0;
  while (position < text.size()) {
    const size_t open = text.find('{', position);
    const size_t literal_end = open == std::string_view::npos ? text.size() : open;
    // Skips empty literals, so "{YYYY}{MM}" gives just two tokens.
    if (literal_end > position) {
      TemplateToken literal;
      literal.literal = std::string(text.substr(position, literal_end - position));
      result.tokens.push_back(std::move(literal));
    }
    // The text after the last variable has been stored by now. A "}" with no "{" before it is
    // ordinary literal text.
    if (open == std::string_view::npos) break;
    // The first "}" closes, so braces do not nest: "{a{MM}" is read as the unknown variable
    // "a{MM".
    const size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      return TemplateError{TemplateError::Kind::missing_brace, {}};
    }
    std::string name = trim_white_space(text.substr(open + 1, close - open - 1));
    auto token = variable_token(name);
    if (!token.has_value()) {
      return TemplateError{TemplateError::Kind::unknown_variable, std::move(name)};
    }
    result.tokens.push_back(std::move(*token));
    position = close + 1;
  }
  return result;
}

// The result is raw text that may hold separators or forbidden characters; callers must clean it
// before using it as a name.
std::string render_template(const Template& tpl, const RenderContext& context) {
  std::string out;
  for (const auto& token : tpl.tokens) {
    if (token.is_variable) {
      out += render_variable(token, context);
    } else {
      out += token.literal;
    }
  }
  return out;
}

std::vector<std::string> render_folder(const Template& tpl, const RenderContext& context) {
  const std::string text = render_template(tpl, context);
  std::vector<std::string> folders;
  size_t start = 0;
  // With "<=", a trailing separator gives one last empty piece, and start then passes the size and
  // ends the loop. "2024//07/" gives "2024" and "07".
  while (start <= text.size()) {
    // Separators inside values split too: the lens "24-70mm f/4 S" gives the folders "24-70mm f"
    // and "4 S".
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    std::string folder = sanitize_component(std::string_view(text).substr(start, end - start));
    // A piece of only dots and white space comes back empty and is dropped, so ".." can never
    // climb out of the destination.
    if (!folder.empty()) folders.push_back(std::move(folder));
    start = end + 1;
  }
  return folders;
}

std::string render_file_name(const Template& tpl, const RenderContext& context) {
  std::string text = render_template(tpl, context);
  replace_separators(text, '_');
  std::string name = sanitize_component(text);
  if (!name.empty()) return name;
  // The group's own name stands in; it comes from a real file name and is
  // normally safe as it is, but a hand-made context must not escape either.
  if (is_safe_component(context.name)) return context.name;
  std::string fallback = context.name;
  replace_separators(fallback, '_');
  fallback = sanitize_component(fallback);
  // Keeps the result from ever being empty: a context name of ".." is trimmed to nothing and gives
  // "_".
  return fallback.empty() ? "_" : fallback;
}

std::string sanitize_component(std::string_view name) {
  std::u32string text = to_code_points(name);
  // Replacing comes before trimming, so a tab at either end becomes "_" and stays, while a space
  // there is removed.
  for (char32_t& c : text) {
    if (is_control(c) || is_forbidden(c)) c = U'_';
  }
  size_t first = 0;
  while (first < text.size() && is_white_space(text[first])) ++first;
  size_t last = text.size();
  // Trailing white space and dots go together, in any mix ("Trip . ." is "Trip").
  while (last > first && (text[last - 1] == U'.' || is_white_space(text[last - 1]))) --last;
  if (first >= last) return {};
  std::string out = to_utf8(std::u32string_view(text).substr(first, last - first));
  // Tested after trimming, so that "Con ." is caught as well and gives "Con_".
  if (is_reserved_device_name(out)) out.push_back('_');
  return out;
}

// The folder template's error is reported first. With "{YYYY}/{MM}", "{Name}" and "en", the result
// is "2024/07/DSC_0042.NEF".
Result<std::string> preview_example(std::string_view folder_template,
                                    std::string_view filename_template, std::string_view language) {
  auto folder = parse_template(folder_template);
  if (!folder.has_value()) return Error(folder.error().message());
  auto file_name = parse_template(filename_template);
  if (!file_name.has_value()) return Error(file_name.error().message());
  const RenderContext context = sample_context(language);
  std::string path;
  for (const auto& part : render_folder(folder.value(), context)) path += part + "/";
  path += render_file_name(file_name.value(), context);
  path += ".NEF";
  return repair_utf8(path);
}

}  // namespace trovana
