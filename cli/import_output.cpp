/*
 * Formats import progress and results for a terminal or a log. scanning, progress and finish each
 * take the mutex, and draw runs with it already held, so draw must not lock it again. draw prints
 * either throttled lines or a bar that overwrites itself, and sets drawn_ so that finish knows
 * there is a line to erase before other text follows. The formatting functions keep no state and
 * also serve the plan and survey reports.
 */
#include "import_output.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <utility>

#include "base/text.h"

namespace trovana::cli {

namespace {

// Shortens text to at most `columns` code points, keeping its end (the file
// name) and marking the cut with "…".
std::string keep_end(const std::string& text, size_t columns) {
  const std::u32string points = to_code_points(text);
  if (points.size() <= columns) return text;
  // Zero has to leave here: columns - 1 below would wrap around and push substr past the end,
  // which throws.
  if (columns == 0) return "";
  // The ellipsis takes one of the columns: "abcdef" cut to 4 becomes "…def".
  return "\u2026" + to_utf8(std::u32string_view(points).substr(points.size() - (columns - 1)));
}

}  // namespace

std::string printable(const std::string& text) {
  std::u32string points = to_code_points(text);
  for (char32_t& point : points) {
    // Besides C0 controls, DEL and C1 controls, this covers direction marks, line and paragraph
    // separators, and bidirectional embeddings and isolates. One code point replaces one, so the
    // length in code points stays the same.
    if (point < 0x20 || (point >= 0x7F && point < 0xA0) || point == 0x061C || point == 0x200E ||
        point == 0x200F || point == 0x2028 || point == 0x2029 ||
        (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069)) {
      point = U'?';
    }
  }
  return to_utf8(points);
}

std::string group_digits(uint64_t value) {
  std::string digits = std::to_string(value);
  // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567 and
  // then 1,234,567.
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::string format_bytes(uint64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits = {"KB", "MB", "GB", "TB", "PB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // The value is already in KB here, and each further step divides by 1024. At the last unit it
  // stops, and the number just grows.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string summary_line(const ImportSummary& summary) {
  // The row order is the order in the printed line. The array size must match the rows: a larger
  // size would leave null entries for the loop to use.
  static constexpr std::array<std::pair<uint64_t ImportSummary::*, const char*>, 11> kParts = {{
      {&ImportSummary::copied, "copied"},
      {&ImportSummary::renamed, "renamed"},
      {&ImportSummary::overwritten, "overwritten"},
      {&ImportSummary::skipped_identical, "already in the library"},
      {&ImportSummary::skipped_existing, "skipped (name exists)"},
      {&ImportSummary::removed, "originals removed"},
      {&ImportSummary::excluded, "excluded"},
      {&ImportSummary::ignored, "ignored (unsupported)"},
      {&ImportSummary::keywords_written, "sidecars created"},
      {&ImportSummary::keywords_updated, "sidecars updated"},
      {&ImportSummary::keywords_skipped, "sidecars skipped"},
  }};
  std::string line;
  for (const auto& [counter, label] : kParts) {
    const uint64_t count = summary.*counter;
    if (count == 0) continue;
    if (!line.empty()) line += ", ";
    line += group_digits(count) + " " + label;
  }
  const size_t error_count = summary.errors.size();
  if (error_count > 0) {
    if (!line.empty()) line += ", ";
    line += group_digits(error_count) + (error_count == 1 ? " error" : " errors");
  }
  if (line.empty()) line = "nothing to import";
  if (summary.cancelled) line = "cancelled: " + line;
  return line;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, bool bar, int width)
    : out_(out), bar_(bar), width_(std::max(width, 20)) {}

void ProgressDisplay::scanning() {
  std::lock_guard lock(mutex_);
  if (!bar_) std::fputs("scanning the source...\n", out_);
}

void ProgressDisplay::progress(const ImportProgress& progress) {
  std::lock_guard lock(mutex_);
  draw(progress);
}

void ProgressDisplay::draw(const ImportProgress& progress) {
  const auto now = std::chrono::steady_clock::now();
  // The clock starts at the first progress event, so scanning time does not lower the rate.
  // Setting last_line_ a second back lets the first log line through the throttle.
  if (!started_set_) {
    started_ = now;
    last_line_ = now - std::chrono::seconds(1);
    started_set_ = true;
  }
  const uint64_t done_files = progress.done_files;
  const uint64_t total_files = progress.total_files;
  const uint64_t done_bytes = progress.done_bytes;
  const uint64_t total_bytes = progress.total_bytes;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  std::string rate;
  // No rate in the first half second, where dividing by a tiny time would give a meaningless
  // figure.
  if (seconds >= 0.5) rate = format_bytes(static_cast<uint64_t>(done_bytes / seconds)) + "/s";

  std::string counts = group_digits(done_files) + "/" + group_digits(total_files) + " files  " +
                       format_bytes(done_bytes) + " of " + format_bytes(total_bytes);
  if (!rate.empty()) counts += "  " + rate;
  const std::string file = printable(path_to_text(progress.current));

  if (!bar_) {
    // A log gets a line a second, and the last one.
    if (done_files != total_files && now - last_line_ < std::chrono::seconds(1)) return;
    last_line_ = now;
    std::fprintf(out_, "%s  %s\n", counts.c_str(), file.c_str());
    std::fflush(out_);
    return;
  }
  constexpr int kBarWidth = 24;
  // Bytes measure progress best; files stand in when the total size is zero, and an empty import
  // counts as complete. With 50 of 200 bytes done, 6 of the 24 cells are filled.
  const double fraction =
      total_bytes > 0   ? static_cast<double>(done_bytes) / static_cast<double>(total_bytes)
      : total_files > 0 ? static_cast<double>(done_files) / static_cast<double>(total_files)
                        : 1.0;
  // The clamp keeps both repeat counts from going negative, which the size_t casts would turn into
  // huge strings.
  const int filled = std::clamp(static_cast<int>(fraction * kBarWidth), 0, kBarWidth);
  std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] " + counts;
  // One column stays free so the line does not wrap, since a carriage return only reaches the
  // start of the last row; two more go to the separator. With width 80 and 60 used, 17 remain. The
  // result may be negative, hence int, and the name is dropped at 8 or less.
  const int room = width_ - 1 - static_cast<int>(to_code_points(line).size()) - 2;
  if (room > 8) line += "  " + keep_end(file, static_cast<size_t>(room));
  std::fprintf(out_, "\r\x1b[K%s", line.c_str());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressDisplay::finish() {
  std::lock_guard lock(mutex_);
  if (bar_ && drawn_) {
    std::fputs("\r\x1b[K", out_);
    std::fflush(out_);
  }
  drawn_ = false;
}

}  // namespace trovana::cli
