// What trovana-cli shows while it imports: a progress bar on a terminal,
// plain progress lines otherwise, and at the end the summary and the errors.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "import/run.h"

namespace trovana::cli {

class ProgressDisplay : public EventSink {
 public:
  // `out` receives the progress (stderr); `bar` draws one redrawn line on a
  // terminal of `width` columns instead of printing lines.
  ProgressDisplay(std::FILE* out, bool bar, int width);

  void scanning() override;
  void progress(const ImportProgress& progress) override;
  // The final event is the caller's to show: run_import returns it.
  void done(const ImportSummary&) override {}
  void failed(const std::string&) override {}

  // Removes the bar's line, if one is drawn.
  void finish();

 private:
  void draw(const ImportProgress& progress);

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

// The summary line of an import, e.g. "12 copied, 1 renamed, 3 already in
// the library, 2 errors"; counters at zero are left out, and an import that
// did nothing at all says "nothing to import".
std::string summary_line(const ImportSummary& summary);

}  // namespace trovana::cli
