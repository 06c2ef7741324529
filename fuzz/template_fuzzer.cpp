// The naming templates: parse_template, render_template, render_folder,
// render_file_name, sanitize_component and preview_example.
//
// Input: the template text, then optionally NUL-separated fields of the
// render context: name, extension, make, model, lens (an empty field: the
// value is missing), language, and bytes for the capture date-time fields and
// the counter. Missing fields take the preview's sample values, so that plain
// templates are seeds as they are.
//
// Properties (what template.h and the naming rules promise):
// - parsing: literals are never empty and never hold "{"; {seq} widths are
//   1..9; a parsed template written back as text parses to the same tokens;
// - render_folder is the rendered text split at "/" and "\", each piece
//   sanitized, empty pieces dropped; no folder name is empty, "." or "..";
// - render_file_name is never empty, never "." or "..", holds no "/", "\"
//   or NUL; it is the sanitized rendering (separators made "_") when that is
//   not empty, else the context's name when that is itself a safe name;
// - sanitize_component: no control character, none of < > : " | ? * / \,
//   no white space at either end, no "." at the end, never a reserved device
//   name, and sanitizing again changes nothing;
// - preview_example succeeds exactly when the template parses, and ends in ".NEF".
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_check.h"
#include "plan/template.h"

using namespace trovana;

namespace {

constexpr std::array<std::string_view, 14> kNames = {"YYYY", "YY",   "MM",  "MMMM", "DD",
                                                     "hh",   "mm",   "ss",  "Make", "Model",
                                                     "Lens", "Name", "Ext", "seq"};

constexpr std::array<std::string_view, 22> kReserved = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

std::string text_of(const Template& tpl) {
  std::string out;
  for (const auto& token : tpl.tokens) {
    if (!token.is_variable) {
      out += token.literal;
    } else if (token.variable == Variable::seq) {
      out += "{seq:" + std::to_string(token.width) + "}";
    } else {
      out += "{" + std::string(kNames[static_cast<size_t>(token.variable)]) + "}";
    }
  }
  return out;
}

void check_parsed(const Template& tpl, std::string_view text) {
  for (const auto& token : tpl.tokens) {
    if (token.is_variable) {
      if (token.variable == Variable::seq)
        FUZZ_CHECK(token.width >= 1 && token.width <= 9, std::to_string(token.width));
    } else {
      FUZZ_CHECK(!token.literal.empty() && token.literal.find('{') == std::string::npos,
                 fuzz::printable(token.literal));
    }
  }
  const std::string written = text_of(tpl);
  const auto again = parse_template(written);
  FUZZ_CHECK(again.has_value() && again.value() == tpl,
             fuzz::printable(text) + " written back as " + fuzz::printable(written));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_forbidden(char32_t c) {
  return std::u32string_view(U"<>:\"|?*/\\").find(c) != std::u32string_view::npos;
}

// The promises of sanitize_component about its result.
void check_sanitized(std::string_view input, const std::string& out) {
  const std::string note = fuzz::printable(input) + " gives " + fuzz::printable(out);
  if (!out.empty()) {
    const std::u32string points = to_code_points(out);
    for (const char32_t c : points) FUZZ_CHECK(!is_control(c) && !is_forbidden(c), note);
    FUZZ_CHECK(!is_white_space(points.front()), note);
    FUZZ_CHECK(points.back() != U'.' && !is_white_space(points.back()), note);
    FUZZ_CHECK(std::find(kReserved.begin(), kReserved.end(), ascii_lower(out)) == kReserved.end(),
               note);
  }
  FUZZ_CHECK(sanitize_component(out) == out,
             note + ", and again " + fuzz::printable(sanitize_component(out)));
}

std::string sanitize_checked(std::string_view input) {
  std::string out = sanitize_component(input);
  check_sanitized(input, out);
  return out;
}

// A name usable alone as a path component.
bool is_safe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void check_rendering(const Template& tpl, const RenderContext& context) {
  const std::string rendered = render_template(tpl, context);

  const std::vector<std::string> folders = render_folder(tpl, context);
  std::vector<std::string> expected;
  size_t start = 0;
  for (;;) {
    const size_t end = rendered.find_first_of("/\\", start);
    const std::string piece = sanitize_checked(
        std::string_view(rendered).substr(start, end == std::string::npos ? end : end - start));
    if (!piece.empty()) expected.push_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  FUZZ_CHECK(folders == expected, "render_folder of " + fuzz::printable(rendered));
  for (const auto& folder : folders) FUZZ_CHECK(is_safe_name(folder), fuzz::printable(folder));

  const std::string file_name = render_file_name(tpl, context);
  FUZZ_CHECK(is_safe_name(file_name), fuzz::printable(file_name));
  std::string flat = rendered;
  std::replace(flat.begin(), flat.end(), '/', '_');
  std::replace(flat.begin(), flat.end(), '\\', '_');
  const std::string sanitized = sanitize_checked(flat);
  if (!sanitized.empty()) {
    FUZZ_CHECK(file_name == sanitized,
               fuzz::printable(file_name) + " for " + fuzz::printable(rendered));
  } else if (is_safe_name(context.name)) {
    FUZZ_CHECK(file_name == context.name, fuzz::printable(file_name) + " instead of the name " +
                                              fuzz::printable(context.name));
  }
}

RenderContext sample_context() {
  RenderContext context;
  context.capture.taken = LocalDateTime{2024, 7, 14, 18, 32, 5, 0};
  context.capture.make = "Nikon";
  context.capture.model = "Z 6II";
  context.capture.lens = "NIKKOR Z 24-70mm f/4 S";
  context.name = "DSC_0042";
  context.ext = "NEF";
  context.language = "fr";
  context.counter = 1;
  return context;
}

std::optional<std::string> present(std::string_view field) {
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (std::string_view rest = input;;) {
    const size_t end = rest.find('\0');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos || fields.size() == 8) {
      if (end != std::string_view::npos) fields.back() = rest;  // the numbers may hold NULs
      break;
    }
    rest.remove_prefix(end + 1);
  }
  const std::string_view text = fields[0];
  RenderContext context = sample_context();
  if (fields.size() > 1) context.name = std::string(fields[1]);
  if (fields.size() > 2) context.ext = std::string(fields[2]);
  if (fields.size() > 3) context.capture.make = present(fields[3]);
  if (fields.size() > 4) context.capture.model = present(fields[4]);
  if (fields.size() > 5) context.capture.lens = present(fields[5]);
  if (fields.size() > 6) context.language = std::string(fields[6]);
  if (fields.size() > 7) {
    // Any values, valid dates or not: rendering never fails.
    std::array<int32_t, 8> numbers{};
    std::memcpy(numbers.data(), fields[7].data(), std::min(fields[7].size(), sizeof numbers));
    LocalDateTime& taken = context.capture.taken;
    taken.year = numbers[0];
    taken.month = numbers[1];
    taken.day = numbers[2];
    taken.hour = numbers[3];
    taken.minute = numbers[4];
    taken.second = numbers[5];
    taken.nanosecond = static_cast<uint32_t>(numbers[6]);
    context.counter = static_cast<uint32_t>(numbers[7]);
  }

  for (const auto field : fields) sanitize_checked(field);

  const auto parsed = parse_template(text);
  const auto preview = preview_example(text, text, context.language);
  FUZZ_CHECK(preview.has_value() == parsed.has_value(), fuzz::printable(text));
  if (!parsed.has_value()) {
    FUZZ_CHECK(preview.error().message == parsed.error().message(), preview.error().message);
    return 0;
  }
  FUZZ_CHECK(preview.value().ends_with(".NEF"), fuzz::printable(preview.value()));
  check_parsed(parsed.value(), text);
  check_rendering(parsed.value(), context);
  return 0;
}
