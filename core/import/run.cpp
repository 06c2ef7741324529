/*
 * Runs an import from its checks to its final event, either on the caller's thread or on a
 * background thread owned by the application state. Both ways share one core that reports
 * scanning, checks the configuration and source, locks the folders, plans, executes with throttled
 * progress and turns the execution report into a summary. That core returns success or failure as
 * a result and leaves the final event to its caller, so the background path can free the
 * one-import slot first. The slot is a shared cancel flag guarded by the state's mutex: a set
 * pointer means busy, and storing true in it asks the run to stop.
 */
#include "import/run.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "plan/scan.h"
#include "transfer/fsops.h"

namespace trovana {
namespace fs = std::filesystem;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(80);

// A failure to deliver an event must not stop the import.
template <typename Send>
void send_quietly(Send&& send) {
  try {
    send();
  } catch (const std::exception&) {
  }
}

// An exception thrown by done() is dropped and does not lead to failed(), so a run never sends two
// final events.
void send_final(EventSink& sink, const Result<ImportSummary>& outcome) {
  send_quietly([&] {
    if (outcome.has_value())
      sink.done(outcome.value());
    else
      sink.failed(outcome.error().message);
  });
}

// There is no default label, so compilers that check enum switches can point out a missing status.
// The return after the switch takes values outside the enumerators and treats them as errors.
RowStatus row_status(FileStatus status) {
  switch (status) {
    case FileStatus::copied:
      return RowStatus::copied;
    case FileStatus::renamed:
      return RowStatus::renamed;
    case FileStatus::overwritten:
      return RowStatus::overwritten;
    case FileStatus::identical:
      return RowStatus::identical;
    case FileStatus::existing:
      return RowStatus::existing;
    case FileStatus::error:
      return RowStatus::error;
  }
  return RowStatus::error;
}

RowStatus row_status(SidecarAction action) {
  switch (action) {
    case SidecarAction::created:
      return RowStatus::xmp_created;
    case SidecarAction::updated:
      return RowStatus::xmp_updated;
    case SidecarAction::skipped:
      return RowStatus::xmp_skipped;
  }
  return RowStatus::xmp_skipped;
}

// The deepest folder holding every destination, kept inside the library.
fs::path folder_to_open(const Config& config, const ExecutionReport& report) {
  const fs::path destination = config.destination.value_or(fs::path());
  std::optional<fs::path> common;
  for (const FileOutcome& outcome : report.files) {
    if (!outcome.destination) continue;
    const fs::path parent = utf8_to_path(*outcome.destination).parent_path();
    if (parent.empty()) continue;
    if (!common) {
      common = parent;
      continue;
    }
    // Climbs from the folder found so far until it also holds this one. With /lib/2024/05-01 found
    // and /lib/2024/05-02 next, one step up gives /lib/2024, which holds both.
    while (!path_is_under(parent, *common)) {
      const fs::path up = common->parent_path();
      // A root is its own parent and a one-part relative path has an empty one. Without this exit
      // the climb would not end for paths that share no folder.
      if (up.empty() || up == *common) {
        common = destination;
        break;
      }
      common = up;
    }
  }
  if (common && path_is_under(*common, destination)) return *common;
  return destination;
}

}  // namespace

std::string_view to_string(RowStatus status) {
  switch (status) {
    case RowStatus::copied:
      return "copied";
    case RowStatus::renamed:
      return "renamed";
    case RowStatus::overwritten:
      return "overwritten";
    case RowStatus::identical:
      return "identical";
    case RowStatus::existing:
      return "existing";
    case RowStatus::error:
      return "error";
    case RowStatus::xmp_created:
      return "xmp_created";
    case RowStatus::xmp_updated:
      return "xmp_updated";
    case RowStatus::xmp_skipped:
      return "xmp_skipped";
    case RowStatus::excluded:
      return "excluded";
    case RowStatus::ignored:
      return "ignored";
  }
  return "";
}

// Starts one second in the past, well over the 80 ms interval, so a first record asked about at
// the same `now` passes.
ProgressThrottle::ProgressThrottle(Clock::time_point now)
    : last_sent_(now - std::chrono::seconds(1)) {}

bool ProgressThrottle::should_send(const ImportProgress& progress, Clock::time_point now) {
  const auto elapsed = now > last_sent_ ? now - last_sent_ : Clock::duration::zero();
  // The last sending time moves only when a record passes. After one sent at 0 ms, a record at 50
  // ms is held back and one at 90 ms passes, as it is measured from 0. A record with every file
  // done skips the wait, so the final count is not lost.
  if (elapsed < kProgressInterval && progress.done_files != progress.total_files) return false;
  last_sent_ = now;
  return true;
}

// Rows come out in a fixed order: files, sidecars, excluded, not selected, ignored. Each entry of
// the report gives one row.
ImportSummary build_summary(const Config& config, const ExecutionReport& report) {
  ImportSummary summary;
  summary.rows.reserve(report.files.size() + report.sidecars.size() + report.excluded.size() +
                       report.not_selected.size() + report.ignored.size());
  const auto dst_text = [&](const std::optional<std::string>& path) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    return display_text(*path, config.destination);
  };
  for (const FileOutcome& outcome : report.files) {
    switch (outcome.status) {
      case FileStatus::copied:
        ++summary.copied;
        break;
      case FileStatus::renamed:
        ++summary.renamed;
        break;
      case FileStatus::overwritten:
        ++summary.overwritten;
        break;
      case FileStatus::identical:
        ++summary.skipped_identical;
        break;
      case FileStatus::existing:
        ++summary.skipped_existing;
        break;
      // Errors have no counter of their own; they are told by the lines added to `errors` below.
      case FileStatus::error:
        break;
    }
    // An error, or an original a move left on the card because it changed
    // after its copy was read: the import did not do all it was asked to.
    if (outcome.status == FileStatus::error || !outcome.error.empty()) {
      summary.errors.push_back(repair_utf8(outcome.source) + " \u2014 " +
                               repair_utf8(outcome.error));
    }
    // Counted apart from the status: a copied file whose original was deleted adds one to both
    // `copied` and `removed`.
    if (outcome.removed) ++summary.removed;
    ReportRow row;
    row.status = row_status(outcome.status);
    row.src = display_text(outcome.source, config.source);
    row.dst = dst_text(outcome.destination);
    row.removed = outcome.removed;
    row.date_source = outcome.date_source;
    if (outcome.status == FileStatus::error || !outcome.error.empty()) {
      row.detail = repair_utf8(outcome.error);
    }
    // dst_text gives nothing only for an absent path, and `wanted` is checked here, so its result
    // can be dereferenced.
    if (outcome.reason.has_value() && outcome.wanted.has_value())
      row.wanted = ReportRow::Wanted{*outcome.reason, *dst_text(outcome.wanted)};
    summary.rows.push_back(std::move(row));
  }
  for (const SidecarRecord& sidecar : report.sidecars) {
    ReportRow row;
    row.status = row_status(sidecar.action);
    row.dst = display_text(sidecar.path, config.destination);
    summary.rows.push_back(std::move(row));
  }
  for (const auto& [status, list] : {std::pair{RowStatus::excluded, &report.excluded},
                                     std::pair{RowStatus::ignored, &report.ignored}}) {
    for (const fs::path& path : *list) {
      ReportRow row;
      row.status = status;
      row.src = display_path(path, config.source);
      summary.rows.push_back(std::move(row));
    }
    // Files left out by the selection go right after the excluded ones and before the ignored
    // ones. They share the excluded status and differ by the `not_selected` mark.
    if (status != RowStatus::excluded) continue;
    for (const fs::path& path : report.not_selected) {
      ReportRow row;
      row.status = RowStatus::excluded;
      row.src = display_path(path, config.source);
      row.not_selected = true;
      summary.rows.push_back(std::move(row));
    }
  }
  summary.ignored = report.ignored.size();
  // Matches the number of excluded rows: 3 excluded and 2 not selected give 5.
  summary.excluded = report.excluded.size() + report.not_selected.size();
  summary.keywords_written = report.keywords_written;
  summary.keywords_updated = report.keywords_updated;
  summary.keywords_skipped = report.keywords_skipped;
  summary.cancelled = report.cancelled;
  summary.folder = path_to_text(folder_to_open(config, report));
  summary.part_files_removed = report.part_files_removed;
  return summary;
}

namespace {

// Takes the library's lock, then the backup's. Another import holding the
// folder, one inside it or one around it refuses the import; so does a
// folder that cannot be made or written into, once, before anything is
// copied. A file system that takes no lock is not refused for it.
Result<void> lock_folders(const Config& config, std::vector<FolderLock>& locks) {
  struct Folder {
    const std::optional<fs::path>* path;
    const char* in_use;
    const char* cannot_write;
  };
  const Folder folders[] = {
      {&config.destination, "destination is in use by another import",
       "destination cannot be written: "},
      {&config.backup_destination, "backup is in use by another import",
       "backup cannot be written: "},
  };
  for (const Folder& folder : folders) {
    if (!folder.path->has_value() || (*folder.path)->empty()) continue;
    FolderLock lock;
    std::string failure;
    switch (FolderLock::take(**folder.path, lock, &failure)) {
      case FolderLock::Outcome::locked:
        // The lock moves into the caller's vector, so it outlasts this function, even when the
        // second folder is then refused.
        locks.push_back(std::move(lock));
        break;
      case FolderLock::Outcome::held_elsewhere:
        return Error(folder.in_use);
      case FolderLock::Outcome::cannot_write:
        return Error(folder.cannot_write + failure);
      case FolderLock::Outcome::unavailable:
        break;
    }
  }
  return {};
}

// Everything of a run but its final event.
Result<ImportSummary> perform_run(const Config& config, const CancelFlag& cancel, EventSink& sink,
                                  const Selection& selection = {}) {
  // Sent before the checks, so that a run refused by them still starts with scanning.
  send_quietly([&] { sink.scanning(); });
  try {
    TRY(check_import(config));
    // Before the library is made or locked: a card that is not there is no
    // empty card.
    TRY(check_source(config));
    // Held for the whole run: two imports into one library would take the
    // same names and remove each other's part files.
    std::vector<FolderLock> locks;
    TRY(lock_folders(config, locks));
    ExecutionReport report;
    {
      // The plan goes before the summary is built: the two are the largest
      // things a run holds, and they need not be held together.
      const ImportPlan plan = TRY(plan_import(config, selection));
      ProgressThrottle throttle;
      // `report` is declared outside the block because it must outlive the plan.
      report = execute_plan(config, plan, cancel, [&](const ImportProgress& progress) {
        if (throttle.should_send(progress)) send_quietly([&] { sink.progress(progress); });
      });
    }
    return build_summary(config, report);
  } catch (const std::exception& failure) {
    // Out of memory or a library fault: the page still has to hear that the
    // import is over.
    return Error(repair_utf8(failure.what()));
  }
}

}  // namespace

Result<ImportSummary> run_import(const Config& config, const CancelFlag& cancel, EventSink& sink,
                                 const Selection& selection) {
  Result<ImportSummary> outcome = perform_run(config, cancel, sink, selection);
  // perform_run has returned, so its folder locks are already gone when the final event is sent.
  send_final(sink, outcome);
  return outcome;
}

ImportThreads::~ImportThreads() { join_all(); }

void ImportThreads::start(std::function<void()> work) {
  TROVANA_ASSERT_MAIN_THREAD();
  std::erase_if(threads_, [](Thread& entry) {
    if (!entry.ended->load(std::memory_order_acquire)) return false;
    // The join must come before the erase: destroying a std::thread that is still joinable ends
    // the program.
    entry.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), ended]() mutable {
    work();
    // Destroys what the work captured, such as the sink, on this thread and before `ended` is set.
    // The release store pairs with the acquire load in start().
    work = nullptr;
    ended->store(true, std::memory_order_release);
  });
  threads_.push_back({std::move(thread), std::move(ended)});
}

void ImportThreads::join_all() {
  TROVANA_ASSERT_MAIN_THREAD();
  for (Thread& entry : threads_) entry.thread.join();
  // Leaves nothing to join, so a second call, as from the destructor after ~AppState, does
  // nothing.
  threads_.clear();
}

AppState::~AppState() {
  // The cancel comes first, or the join would wait for the whole import. cancel_import has let go
  // of the mutex on return, which the import thread needs to free the slot.
  cancel_import(*this);
  threads.join_all();
}

Result<void> start_import(AppState& state, Config config, std::shared_ptr<EventSink> sink,
                          Selection selection, CardCheck check) {
  TROVANA_ASSERT_MAIN_THREAD();
  // Held until `running_import` is set at the end. The new thread takes the same mutex to clear
  // the slot, so even an import that fails at once cannot clear it before it is set, which would
  // leave it busy for good.
  std::lock_guard lock(state.mutex);
  if (state.running_import) return Error("busy");
  // Shared by the state and the thread, so the flag the run reads stays alive after the slot is
  // reset.
  auto cancel = std::make_shared<CancelFlag>(false);
  try {
    state.threads.start([&state, config = std::move(config), selection = std::move(selection),
                         check = std::move(check), cancel, sink = std::move(sink)] {
      const Result<ImportSummary> outcome = [&]() -> Result<ImportSummary> {
        if (check) {
          if (std::optional<std::string> refused = check(config)) {
            // perform_run is not reached on this path, so scanning is sent here to keep the order
            // of events.
            send_quietly([&] { sink->scanning(); });
            return Error(std::move(*refused));
          }
        }
        return perform_run(config, *cancel, *sink, selection);
      }();
      {
        std::lock_guard lock(state.mutex);
        state.running_import.reset();
      }
      send_final(*sink, outcome);
    });
  } catch (const std::system_error& failure) {
    // No thread was started, so no event is sent and the slot stays free; the caller learns of it
    // from this error alone.
    return Error(failure.what());
  }
  state.running_import = std::move(cancel);
  return {};
}

void cancel_import(AppState& state) {
  std::lock_guard lock(state.mutex);
  // Only the request is stored; the slot stays taken, and start_import answers "busy", until the
  // thread clears it. Relaxed order is enough because the flag carries no other data with it.
  if (state.running_import) state.running_import->store(true, std::memory_order_relaxed);
}

// Must not be called with the state's mutex held, since a running import needs it before its
// thread can end.
void wait_for_import_threads(AppState& state) { state.threads.join_all(); }

}  // namespace trovana
