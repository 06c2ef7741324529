// The import run: one background job per press of Import. It announces the
// scan, plans, executes group by group with throttled progress, and ends with
// exactly one final event, "import-done" or "import-failed".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.h"
#include "import.h"
#include "result.h"

namespace trovana {

// Where the run's events go: the desktop program forwards them to its window,
// the command-line program draws a progress bar. Called from the import
// thread; an implementation must be safe to call from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // event: "import-scanning", "import-progress", "import-done" or
  // "import-failed"; payload: the event's JSON value.
  virtual void send(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

using CancelFlag = std::atomic<bool>;

// At most one import at a time. Holds the running import's cancel flag.
struct AppState {
  std::mutex mutex;
  std::shared_ptr<CancelFlag> running_import;  // null while idle
  // Import threads that have not ended yet, so that the program can wait for
  // them before it ends (a thread ends a moment after it empties the slot).
  int threads = 0;
  std::condition_variable thread_ended;
};

// Starts an import on its own detached thread and returns at once. Fails with
// "busy" while another import runs (nothing else happens then). The thread
// keeps `sink` alive until it has sent the final event.
Result<void> start_import(AppState& state, Config config, std::shared_ptr<EventSink> sink);

// Asks the running import, if any, to stop after its current group.
void cancel_import(AppState& state);

// Blocks until every import thread has ended. A program that is closing calls
// it (after cancel_import) before `state` goes away: the import then stops
// after its current group, and no part file is left behind.
void wait_for_import_threads(AppState& state);

// The run on the calling thread, without the one-import slot: scanning event,
// planning, execution with progress, and the final event. Returns the final
// event's name and payload as sent. The command-line program uses this one.
struct FinalEvent {
  std::string name;  // "import-done" or "import-failed"
  nlohmann::ordered_json payload;
};
FinalEvent run_import(const Config& config, const CancelFlag& cancel, EventSink& sink);

// The pieces of the run, exposed for tests.

// Lets a progress record through at most once per 80 ms while files remain,
// and always once every file is done. The first call always passes.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressThrottle(Clock::time_point now = Clock::now());
  bool should_send(const ImportProgress& progress, Clock::time_point now = Clock::now());

 private:
  Clock::time_point last_sent_;
};

nlohmann::ordered_json progress_to_json(const ImportProgress& progress);

// The "import-done" payload built from an execution report.
nlohmann::ordered_json build_summary(const Config& config, const ExecutionReport& report);

}  // namespace trovana
