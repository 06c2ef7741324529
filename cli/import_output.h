// What trovana-cli shows while it imports: a progress bar on a terminal,
// plain progress lines otherwise, and at the end the summary and the errors.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "run.h"

namespace trovana::cli {

class ProgressDisplay : public EventSink {
 public:
  // `out` receives the progress (stderr); `bar` draws one redrawn line on a
  // terminal of `width` columns instead of printing lines.
  ProgressDisplay(std::FILE* out, bool bar, int width);

  void send(std::string_view event, const nlohmann::ordered_json& payload) override;

  // Removes the bar's line, if one is drawn.
  void finish();

 private:
  void draw(const nlohmann::ordered_json& progress);

  std::mutex mutex_;
  std::FILE* out_;
  bool bar_;
  int width_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_line_;
  bool started_set_ = false;
};

// Text safe to print on a terminal: control characters (a newline, an escape
// sequence) and bidirectional overrides in file names become "?".
std::string printable(const std::string& text);

// "1,234"
std::string group_digits(uint64_t value);
// "0 B", "1023 B", "1.5 KB", "2.0 GB"
std::string format_bytes(uint64_t bytes);

// The summary line of an "import-done" payload, e.g. "12 copied, 1 renamed,
// 3 identical, 2 errors"; counters at zero are left out.
std::string summary_line(const nlohmann::ordered_json& summary);

}  // namespace trovana::cli
