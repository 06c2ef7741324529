// Checks shared by the fuzz targets of the capture readers: a date is a real
// calendar date and time, a camera text is clean.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "base/text.h"
#include "fuzz_check.h"
#include "metadata/capture.h"

namespace trovana::fuzz {

inline bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

inline int days_in_month(int year, int month) {
  constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[static_cast<size_t>(month - 1)];
}

inline bool is_valid_date_time(const LocalDateTime& v) {
  return v.month >= 1 && v.month <= 12 && v.day >= 1 && v.day <= days_in_month(v.year, v.month) &&
         v.hour >= 0 && v.hour <= 23 && v.minute >= 0 && v.minute <= 59 && v.second >= 0 &&
         v.second <= 59 && v.nanosecond < 1'000'000'000;
}

inline std::string show(const LocalDateTime& v) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%d-%d-%d %d:%d:%d.%u", v.year, v.month, v.day, v.hour,
                v.minute, v.second, v.nanosecond);
  return buffer;
}

// A make, model or lens: never empty, no NUL, valid UTF-8, trimmed.
inline void check_text(const std::optional<std::string>& text, const char* what) {
  if (!text) return;
  const std::string note = std::string(what) + " " + printable(*text);
  FUZZ_CHECK(!text->empty(), note);
  FUZZ_CHECK(text->find('\0') == std::string::npos, note);
  FUZZ_CHECK(is_valid_utf8(*text), note);
  const std::u32string points = to_code_points(*text);
  FUZZ_CHECK(!is_white_space(points.front()) && !is_white_space(points.back()), note);
}

}  // namespace trovana::fuzz
