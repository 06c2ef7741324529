// The built-in TIFF reader (read_tiff_bytes and, on the same bytes as a file,
// read_tiff_file), the EXIF date parser and the ISO date writer.
//
// Properties: the two readers agree; a text found is never empty, holds no
// NUL and neither begins nor ends with white space or NUL; a date found is a
// valid date and time; parse_exif_date_time accepts exactly the texts whose
// first 19 bytes are a valid "YYYY:MM:DD hh:mm:ss" and reads their fields;
// format_iso writes the ISO form of a valid date-time.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"
#include "capture_checks.h"
#include "fuzz_check.h"
#include "metadata/capture.h"

using namespace trovana;

namespace {

using fuzz::check_text;
using fuzz::is_valid_date_time;
using fuzz::show;

// An independent reading of the first 19 bytes as "YYYY:MM:DD hh:mm:ss".
std::optional<LocalDateTime> reference_exif_date(std::string_view text) {
  constexpr std::string_view pattern = "dddd:dd:dd dd:dd:dd";
  if (text.size() < pattern.size()) return std::nullopt;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return std::nullopt;
  }
  const auto number = [&](size_t at, size_t width) {
    int value = 0;
    for (size_t i = at; i < at + width; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  LocalDateTime v;
  v.year = number(0, 4);
  v.month = number(5, 2);
  v.day = number(8, 2);
  v.hour = number(11, 2);
  v.minute = number(14, 2);
  v.second = number(17, 2);
  if (!is_valid_date_time(v)) return std::nullopt;
  return v;
}

void check_tiff(std::span<const uint8_t> bytes) {
  static fuzz::MemoryFile file;
  const TiffInfo info = read_tiff_bytes(bytes);
  check_text(info.make, "make");
  check_text(info.model, "model");
  check_text(info.lens, "lens");
  if (info.taken) FUZZ_CHECK(is_valid_date_time(*info.taken), show(*info.taken));
  const TiffInfo from_file = read_tiff_file(file.hold(bytes));
  FUZZ_CHECK(from_file == info, "read_tiff_file and read_tiff_bytes differ");
}

void check_exif_date(std::string_view text) {
  const auto parsed = parse_exif_date_time(text);
  const auto expected = reference_exif_date(text);
  FUZZ_CHECK(parsed.has_value() == expected.has_value(), fuzz::printable(text.substr(0, 19)));
  if (!parsed) return;
  FUZZ_CHECK(*parsed == *expected, show(*parsed) + " for " + fuzz::printable(text.substr(0, 19)));
  // The ISO form of a valid date-time: the same fields, "-", "T" and ":".
  std::string iso(text.substr(0, 19));
  iso[4] = '-';
  iso[7] = '-';
  iso[10] = 'T';
  FUZZ_CHECK(format_iso(*parsed) == iso, format_iso(*parsed) + " for " + iso);
}

// format_iso on any record: never more than its fields' text; exact for valid values.
void check_format_iso(std::span<const uint8_t> bytes) {
  LocalDateTime value;
  constexpr size_t kSize = 6 * sizeof(int) + sizeof(uint32_t);
  if (bytes.size() < kSize) return;
  int fields[6];
  std::memcpy(fields, bytes.data(), sizeof fields);
  value.year = fields[0];
  value.month = fields[1];
  value.day = fields[2];
  value.hour = fields[3];
  value.minute = fields[4];
  value.second = fields[5];
  std::memcpy(&value.nanosecond, bytes.data() + sizeof fields, sizeof value.nanosecond);
  const std::string iso = format_iso(value);
  if (!is_valid_date_time(value) || value.year > 9999) return;
  char expected[64];
  std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02d", value.year, value.month,
                value.day, value.hour, value.minute, value.second);
  std::string want = expected;
  if (value.nanosecond != 0) {
    std::snprintf(expected, sizeof expected, ".%09u", value.nanosecond);
    std::string fraction = expected;
    while (fraction.back() == '0') fraction.pop_back();
    want += fraction;
  }
  FUZZ_CHECK(iso == want, iso + " for " + show(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  check_tiff(bytes);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_exif_date(text);
  // Dates sit anywhere in a TIFF file: try the text at each of the first offsets too.
  for (size_t at = 1; at < 64 && at < size; ++at) check_exif_date(text.substr(at));
  check_format_iso(bytes);
  return 0;
}
