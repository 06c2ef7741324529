// The import run: one background job per press of Import. It announces the
// scan, plans, executes group by group with throttled progress, and ends with
// exactly one final event: done, with the summary, or failed. The records
// here are the engine's; their JSON is built in records_json.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "import/import.h"
#include "plan/config.h"
#include "platform/process.h"

namespace trovana {

// What one line of the import's report is about.
enum class RowStatus {
  copied,
  renamed,
  overwritten,
  identical,
  existing,
  error,
  xmp_created,
  xmp_updated,
  xmp_skipped,
  excluded,
  ignored,
};
std::string_view to_string(RowStatus status);

// One action of the import. Paths are in display form: relative to the
// source (src) or the destination (dst, wanted) when under it.
struct ReportRow {
  // The name a file would have had, and why it did not get it.
  struct Wanted {
    RenameReason reason = RenameReason::different_content;
    std::string path;
  };

  RowStatus status = RowStatus::copied;
  std::string src;  // empty for keyword sidecars
  std::optional<std::string> dst;
  bool removed = false;               // the source original was deleted
  std::optional<std::string> detail;  // the error text of an error row
  std::optional<Wanted> wanted;
  // Where the date that named the file came from; none for sidecar,
  // excluded and ignored rows.
  std::optional<DateSource> date_source;
  // An excluded row for a file the photographer chose to leave on the card.
  bool not_selected = false;
};

// What an import did, as the page and trovana-cli show it.
struct ImportSummary {
  uint64_t copied = 0;
  uint64_t renamed = 0;
  uint64_t overwritten = 0;
  uint64_t skipped_identical = 0;
  uint64_t skipped_existing = 0;
  uint64_t removed = 0;  // originals deleted
  uint64_t ignored = 0;
  uint64_t excluded = 0;
  uint64_t keywords_written = 0;
  uint64_t keywords_updated = 0;
  uint64_t keywords_skipped = 0;
  bool cancelled = false;
  // One line per failed file: its full source path, " — " and the reason.
  std::vector<std::string> errors;
  // The folder to show after the import: the deepest one holding every
  // destination, inside the library.
  std::string folder;
  std::vector<ReportRow> rows;
  // Part files of an interrupted import removed from the folders written to.
  uint64_t part_files_removed = 0;
};

// Where the run's events go: the desktop program forwards them to its window
// (as JSON, through JsonEventSink), the command-line program draws a progress
// bar. Called from the thread that runs the import; an implementation must be
// safe to call from any thread. A run calls scanning() first, then
// progress() any number of times, and ends with exactly one of done() and
// failed().
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void scanning() = 0;
  virtual void progress(const ImportProgress& progress) = 0;
  virtual void done(const ImportSummary& summary) = 0;
  // The import checks failed (or the run itself did): nothing was imported.
  virtual void failed(const std::string& message) = 0;
};

// on_main_thread() (platform/process.h) tells the process's main thread,
// where the window's event loop and the command handlers run.
// Stops a debug build that makes a main-thread-only call from another thread.
#define TROVANA_ASSERT_MAIN_THREAD() \
  assert(::trovana::on_main_thread() && "called from another thread than the main thread")

// Owns the import threads of one AppState: each is joined, by join_all() or
// by the destructor, never detached. Main thread only.
class ImportThreads {
 public:
  ImportThreads() = default;
  ImportThreads(const ImportThreads&) = delete;
  ImportThreads& operator=(const ImportThreads&) = delete;
  // Waits for every thread.
  ~ImportThreads();

  // Runs `work` on a new thread, after joining the threads that have ended.
  // Throws std::system_error when no thread can be started.
  void start(std::function<void()> work);

  // Waits for every thread.
  void join_all();

  // The threads started and not joined yet.
  size_t count() const { return threads_.size(); }

 private:
  struct Thread {
    std::thread thread;
    // Set by the thread as its last step: joining it then takes no time.
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Thread> threads_;
};

using CancelFlag = std::atomic<bool>;

// At most one import at a time. Holds the running import's cancel flag and
// owns the import threads. Created, used and destroyed on the main thread.
struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Asks the running import to stop after its current group and waits for
  // every import thread, so that no thread outlives the state it uses.
  ~AppState();

  std::mutex mutex;
  std::shared_ptr<CancelFlag> running_import;  // null while idle
  ImportThreads threads;
};

// A look at the card on the import's thread before anything of it is read:
// a text ends the run at once with that error.
using CardCheck = std::function<std::optional<std::string>(const Config&)>;

// Starts an import on its own thread, owned by `state`, and returns at once.
// Fails with "busy" while another import runs (nothing else happens then).
// The thread keeps `sink` alive until it has sent the final event; the
// one-import slot is free before that event is sent. Main thread only.
Result<void> start_import(AppState& state, Config config, std::shared_ptr<EventSink> sink,
                          Selection selection = {}, CardCheck check = {});

// Asks the running import, if any, to stop after its current group.
void cancel_import(AppState& state);

// Blocks until every import thread has ended. A program that is closing calls
// it after cancel_import: the import then stops after its current group, and
// no part file is left behind. Main thread only.
void wait_for_import_threads(AppState& state);

// The run on the calling thread, without the one-import slot: scanning event,
// planning, execution with progress, and the final event. Returns the summary
// sent with done(), or the message sent with failed(). The command-line
// program uses this one.
Result<ImportSummary> run_import(const Config& config, const CancelFlag& cancel, EventSink& sink,
                                 const Selection& selection = {});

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

// The summary of an execution report.
ImportSummary build_summary(const Config& config, const ExecutionReport& report);

}  // namespace trovana
