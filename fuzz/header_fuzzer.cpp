// The built-in readers of camera formats (Sigma X3F, Canon CRW and CR3, the
// HEIF Exif item, AVCHD stream metadata, the maker's blocks and damaged EXIF
// of JPEG files, QuickTime and MP4 movie headers) and
// the XMP date parser.
//
// Properties: every reader gives texts that are never empty, hold no NUL and
// neither begin nor end with white space; a date found is a valid date and
// time, and an offset lies within a day; the reader chosen by the first bytes
// gives what that reader gives on its own; the file and in-memory sources
// agree; no reader reads more than a bounded number of bytes, whatever the
// input claims. parse_xmp_date gives valid dates only, agrees with
// parse_exif_date_time where that accepts the text, and keeps the day it
// reads.
#include <algorithm>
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
#include "metadata/header_readers.h"

using namespace trovana;

namespace {

using fuzz::check_text;
using fuzz::is_valid_date_time;
using fuzz::show;

// The in-memory source, counting what is read through it.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::span<const uint8_t> bytes) : inner_(bytes) {}
  size_t read_at(uint64_t offset, uint8_t* out, size_t size) override {
    requested_ += size;
    return inner_.read_at(offset, out, size);
  }
  std::optional<uint64_t> size() override { return inner_.size(); }
  uint64_t requested() const { return requested_; }

 private:
  MemorySource inner_;
  uint64_t requested_ = 0;
};

// The most any reader may ask for: the largest single structure it reads
// (1 MiB), a few times over, or the 4 MiB start of a video stream.
constexpr uint64_t kReadLimit = 8 * 1024 * 1024;

HeaderReading check_reader(std::span<const uint8_t> bytes, HeaderReading (*reader)(ByteSource&),
                           const char* name) {
  CountingSource source(bytes);
  const HeaderReading reading = reader(source);
  FUZZ_CHECK(source.requested() <= kReadLimit,
             std::string(name) + " read " + std::to_string(source.requested()) + " bytes");
  check_text(reading.make, "make");
  check_text(reading.model, "model");
  check_text(reading.lens, "lens");
  if (reading.taken) FUZZ_CHECK(is_valid_date_time(*reading.taken), show(*reading.taken));
  if (reading.offset_seconds) {
    FUZZ_CHECK(reading.taken.has_value(), std::string(name) + ": an offset without a date");
    FUZZ_CHECK(*reading.offset_seconds > -86400 && *reading.offset_seconds < 86400,
               std::to_string(*reading.offset_seconds));
  }
  return reading;
}

void check_readers(std::span<const uint8_t> bytes) {
  static fuzz::MemoryFile file;
  const HeaderReading x3f = check_reader(bytes, read_x3f, "x3f");
  const HeaderReading crw = check_reader(bytes, read_crw, "crw");
  const HeaderReading cr3 = check_reader(bytes, read_cr3, "cr3");
  const HeaderReading heif = check_reader(bytes, read_heif_exif, "heif");
  const HeaderReading avchd = check_reader(bytes, read_avchd, "avchd");
  const HeaderReading jpeg = check_reader(bytes, read_jpeg_blocks, "jpeg");
  check_reader(bytes, read_ciff, "ciff");
  const HeaderReading chosen = check_reader(bytes, read_camera_header, "dispatch");
  const HeaderReading none;
  FUZZ_CHECK(chosen == none || chosen == x3f || chosen == crw || chosen == cr3 || chosen == heif ||
                 chosen == avchd || chosen == jpeg,
             "the chosen reader's result is no reader's");
  FileSource from_file(file.hold(bytes));
  FUZZ_CHECK(read_camera_header(from_file) == chosen, "file and memory sources differ");

  CountingSource movie_source(bytes);
  const std::optional<MovieHeader> movie = read_movie_header(movie_source);
  FUZZ_CHECK(movie_source.requested() <= kReadLimit,
             "movie read " + std::to_string(movie_source.requested()) + " bytes");
  FileSource movie_file(file.hold(bytes));
  FUZZ_CHECK(read_movie_header(movie_file) == movie, "movie: file and memory sources differ");
  if (movie) {
    // Times as FFmpeg writes them (a year of any length, before year 1 a
    // negative one, then "-MM-DDTHH:MM:SS.000000Z"), texts as C strings.
    const auto check_time = [](const std::optional<std::string>& text) {
      if (!text) return;
      constexpr std::string_view kShape = "-00-00T00:00:00.000000Z";
      const size_t digits = text->size() - std::min(text->size(), kShape.size());
      const std::string_view year = std::string_view(*text).substr(0, digits);
      const std::string_view rest = std::string_view(*text).substr(digits);
      const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
      bool fits = !year.empty() && rest.size() == kShape.size() && rest.ends_with(".000000Z") &&
                  std::all_of(year.begin() + (year.front() == '-' ? 1 : 0), year.end(), is_digit);
      for (size_t i = 0; fits && i < kShape.size(); ++i) {
        fits = kShape[i] == '0' ? is_digit(rest[i]) : rest[i] == kShape[i];
      }
      FUZZ_CHECK(fits && year != "-", fuzz::printable(*text));
    };
    check_time(movie->created);
    for (const auto& created : movie->track_created) check_time(created);
    for (const auto* text : {&movie->make, &movie->model}) {
      if (*text) FUZZ_CHECK((*text)->find('\0') == std::string::npos, "a NUL in a movie text");
    }
  }
}

void check_xmp_date(std::string_view text) {
  const auto date = parse_xmp_date(text);
  if (const auto exif = parse_exif_date_time(text)) {
    FUZZ_CHECK(date == exif, fuzz::printable(text));
  }
  if (!date) return;
  FUZZ_CHECK(is_valid_date_time(*date), show(*date) + " for " + fuzz::printable(text));
  // The day read is the one written, in either form.
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", date->year, date->month, date->day);
  std::string written(text.substr(0, 10));
  if (written.size() == 10 && written[4] == ':') {
    written[4] = '-';
    written[7] = '-';
  }
  FUZZ_CHECK(written == day, std::string(day) + " for " + fuzz::printable(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  check_readers(bytes);
  check_xmp_date(std::string_view(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64)));
  return 0;
}
