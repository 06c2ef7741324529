/*
 * Runs one import from start to finish and reports it as JSON events. The shared path checks the
 * configuration, locks the destination and backup folders, plans, executes with throttled
 * progress, and turns the report into a summary; a failure on the way becomes an "import-failed"
 * result instead. That path hands its final event back rather than sending it, so each entry point
 * decides when it goes out: the blocking one sends it directly, the background one first frees the
 * import slot. The background entry, cancelling and waiting share one state object, whose mutex
 * guards the slot and the thread count.
 */
#include "run.h"

#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "fsops.h"
#include "scan.h"
#include "text.h"

namespace trovana {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(80);

// A failure to deliver an event must not stop the import.
void send_quietly(EventSink& sink, std::string_view event, const json& payload) {
  try {
    sink.send(event, payload);
  } catch (const std::exception&) {
  }
}

std::string_view row_status(SidecarAction action) {
  switch (action) {
    case SidecarAction::created:
      return "xmp_created";
    case SidecarAction::updated:
      return "xmp_updated";
    case SidecarAction::skipped:
      return "xmp_skipped";
  }
  // Reached only by a value outside the enumerators; the row then carries an empty status.
  return "";
}

// Gives every row the same seven keys in the same order, whatever its source, so a reader finds
// null rather than a missing key where a value does not apply.
json make_row(std::string_view status, std::string src, json dst, bool removed, json detail,
              json reason, json wanted) {
  json row = json::object();
  row["status"] = status;
  row["src"] = std::move(src);
  row["dst"] = std::move(dst);
  row["removed"] = removed;
  row["detail"] = std::move(detail);
  row["reason"] = std::move(reason);
  row["wanted"] = std::move(wanted);
  return row;
}

// The deepest folder holding every destination, kept inside the library.
fs::path folder_to_open(const Config& config, const ExecutionReport& report) {
  // With no destination configured this is an empty path, which is also what is returned when no
  // common folder qualifies.
  const fs::path destination = config.destination.value_or(fs::path());
  std::optional<fs::path> common;
  for (const FileOutcome& outcome : report.files) {
    if (!outcome.destination) continue;
    const fs::path parent = fs::path(*outcome.destination).parent_path();
    if (parent.empty()) continue;
    if (!common) {
      common = parent;
      continue;
    }
    // Climbs from the folder found so far until it holds this file's parent. With parents
    // /lib/2024/05 and then /lib/2024/06, the first is not above the second, so common moves up
    // one step to /lib/2024.
    while (!path_is_under(parent, *common)) {
      const fs::path up = common->parent_path();
      // A root is its own parent and a relative path runs out to empty; without this test the
      // climb would never end when the two paths share nothing.
      if (up.empty() || up == *common) {
        common = destination;
        break;
      }
      common = up;
    }
  }
  // Common is unset when no outcome has a usable destination, and may have climbed above the
  // library; both cases give the library folder itself.
  if (common && path_is_under(*common, destination)) return *common;
  return destination;
}

}  // namespace

// Backdating the last send by a second, well over the interval, is what lets the first call
// through.
ProgressThrottle::ProgressThrottle(Clock::time_point now)
    : last_sent_(now - std::chrono::seconds(1)) {}

bool ProgressThrottle::should_send(const ImportProgress& progress, Clock::time_point now) {
  // A time at or before the last send counts as no time elapsed, so the difference never goes
  // negative.
  const auto elapsed = now > last_sent_ ? now - last_sent_ : Clock::duration::zero();
  if (elapsed < kProgressInterval && progress.done_files != progress.total_files) return false;
  // Only a record let through moves the mark. After a send at 0 ms, calls at 30 and 60 ms are
  // refused, one at 90 ms passes, and the next interval runs from 90.
  last_sent_ = now;
  return true;
}

json progress_to_json(const ImportProgress& progress) {
  json payload = json::object();
  payload["done_files"] = progress.done_files;
  payload["total_files"] = progress.total_files;
  payload["done_bytes"] = progress.done_bytes;
  payload["total_bytes"] = progress.total_bytes;
  payload["current"] = path_to_text(progress.current);
  return payload;
}

json build_summary(const Config& config, const ExecutionReport& report) {
  uint64_t copied = 0, renamed = 0, overwritten = 0, identical = 0, existing = 0, removed = 0;
  json errors = json::array();
  json rows = json::array();
  const auto dst_text = [&](const std::optional<std::string>& path) {
    return path ? json(display_path(*path, config.destination)) : json(nullptr);
  };
  for (const FileOutcome& outcome : report.files) {
    switch (outcome.status) {
      case FileStatus::copied:
        ++copied;
        break;
      case FileStatus::renamed:
        ++renamed;
        break;
      case FileStatus::overwritten:
        ++overwritten;
        break;
      case FileStatus::identical:
        ++identical;
        break;
      case FileStatus::existing:
        ++existing;
        break;
      case FileStatus::error:
        // A failed file is reported twice: as a line of text here, and as a row below with the
        // bare error in its detail.
        errors.push_back(path_to_text(outcome.source) + " \u2014 " + repair_utf8(outcome.error));
        break;
    }
    if (outcome.removed) ++removed;
    const bool failed = outcome.status == FileStatus::error;
    // The reason and the wanted name are given together or not at all; one without the other
    // leaves both null.
    const bool has_reason = outcome.reason.has_value() && outcome.wanted.has_value();
    rows.push_back(make_row(to_string(outcome.status), display_path(outcome.source, config.source),
                            dst_text(outcome.destination), outcome.removed,
                            failed ? json(repair_utf8(outcome.error)) : json(nullptr),
                            has_reason ? json(to_string(*outcome.reason)) : json(nullptr),
                            has_reason ? dst_text(outcome.wanted) : json(nullptr)));
  }
  // Sidecars have no source of their own, so src is an empty string. Their rows follow the files'
  // rows and precede the excluded and ignored ones.
  for (const SidecarRecord& sidecar : report.sidecars) {
    rows.push_back(make_row(row_status(sidecar.action), "", dst_text(sidecar.path), false, nullptr,
                            nullptr, nullptr));
  }
  for (const auto& [status, list] :
       {std::pair{"excluded", &report.excluded}, std::pair{"ignored", &report.ignored}}) {
    for (const fs::path& path : *list) {
      rows.push_back(make_row(status, display_path(path, config.source), nullptr, false, nullptr,
                              nullptr, nullptr));
    }
  }

  json summary = json::object();
  summary["copied"] = copied;
  summary["renamed"] = renamed;
  summary["overwritten"] = overwritten;
  summary["skipped_identical"] = identical;
  summary["skipped_existing"] = existing;
  summary["removed"] = removed;
  summary["ignored"] = report.ignored.size();
  summary["excluded"] = report.excluded.size();
  summary["keywords_written"] = report.keywords_written;
  summary["keywords_updated"] = report.keywords_updated;
  summary["keywords_skipped"] = report.keywords_skipped;
  summary["cancelled"] = report.cancelled;
  summary["errors"] = std::move(errors);
  summary["folder"] = path_to_text(folder_to_open(config, report));
  summary["rows"] = std::move(rows);
  summary["part_files_removed"] = report.part_files_removed;
  return summary;
}

namespace {

// Takes the library's lock, then the backup's. A folder that cannot be made
// or locked is not refused here: the import's first write there fails, file
// by file, with the system's reason.
Result<void> lock_folders(const Config& config, std::vector<FolderLock>& locks) {
  const std::pair<const std::optional<fs::path>*, const char*> folders[] = {
      {&config.destination, "destination is in use by another import"},
      {&config.backup_destination, "backup is in use by another import"},
  };
  for (const auto& [folder, refusal] : folders) {
    // An unset or empty folder needs no lock, and the import goes on without one.
    if (!folder->has_value() || (*folder)->empty()) continue;
    FolderLock lock;
    switch (FolderLock::take(**folder, lock)) {
      case FolderLock::Outcome::locked:
        locks.push_back(std::move(lock));
        break;
      case FolderLock::Outcome::held_elsewhere:
        // Locks already taken stay in the caller's vector, so a library lock is let go when the
        // caller returns its failure.
        return Error(refusal);
      case FolderLock::Outcome::unavailable:
        break;
    }
  }
  return {};
}

// Everything of a run but its final event.
FinalEvent perform_run(const Config& config, const CancelFlag& cancel, EventSink& sink) {
  send_quietly(sink, "import-scanning", nullptr);
  try {
    if (auto checked = check_import(config); !checked.has_value()) {
      return {"import-failed", json(checked.error().message)};
    }
    // Held for the whole run: two imports into one library would take the
    // same names and remove each other's part files.
    std::vector<FolderLock> locks;
    // The vector is destroyed as this function returns, so the folders' locks are gone before
    // either caller sends the final event.
    if (auto locked = lock_folders(config, locks); !locked.has_value()) {
      return {"import-failed", json(locked.error().message)};
    }
    ExecutionReport report;
    {
      // The plan goes before the summary is built: the two are the largest
      // things a run holds, and they need not be held together.
      auto plan = plan_import(config);
      if (!plan.has_value()) return {"import-failed", json(plan.error().message)};
      ProgressThrottle throttle;
      report = execute_plan(config, plan.value(), cancel, [&](const ImportProgress& progress) {
        if (throttle.should_send(progress)) {
          send_quietly(sink, "import-progress", progress_to_json(progress));
        }
      });
    }
    return {"import-done", build_summary(config, report)};
  } catch (const std::exception& failure) {
    // Out of memory or a library fault: the page still has to hear that the
    // import is over.
    return {"import-failed", json(repair_utf8(failure.what()))};
  }
}

}  // namespace

FinalEvent run_import(const Config& config, const CancelFlag& cancel, EventSink& sink) {
  FinalEvent final_event = perform_run(config, cancel, sink);
  send_quietly(sink, final_event.name, final_event.payload);
  return final_event;
}

Result<void> start_import(AppState& state, Config config, std::shared_ptr<EventSink> sink) {
  // Held until this function returns. The new thread needs the same mutex before it can lower the
  // count, so even an import that fails at once cannot decrement before the increment below.
  std::lock_guard lock(state.mutex);
  if (state.running_import) return Error("busy");
  auto cancel = std::make_shared<CancelFlag>(false);
  state.running_import = cancel;
  try {
    std::thread([&state, config = std::move(config), cancel, sink = std::move(sink)]() mutable {
      const FinalEvent final_event = perform_run(config, *cancel, *sink);
      {
        std::lock_guard lock(state.mutex);
        // Emptied before the final event is sent, so a listener that reacts to it by starting
        // another import is not told "busy".
        state.running_import.reset();
      }
      send_quietly(*sink, final_event.name, final_event.payload);
      // Nothing of the run outlives the count below: once it drops, the
      // program may end.
      sink.reset();
      cancel.reset();
      config = Config();
      // Notified under the lock: the waiter cannot go on (and destroy the
      // state) before this thread has let go of it.
      std::lock_guard lock(state.mutex);
      --state.threads;
      state.thread_ended.notify_all();
    }).detach();
  } catch (const std::system_error& failure) {
    // No thread exists to empty the slot, so it is undone here; otherwise every later start would
    // be refused. The count has not been raised yet.
    state.running_import.reset();
    return Error(failure.what());
  }
  ++state.threads;
  return {};
}

void cancel_import(AppState& state) {
  std::lock_guard lock(state.mutex);
  // Relaxed order is enough because the flag publishes no other data; the run only needs to see it
  // turn true eventually.
  if (state.running_import) state.running_import->store(true, std::memory_order_relaxed);
}

void wait_for_import_threads(AppState& state) {
  std::unique_lock lock(state.mutex);
  // Waits on the count, not the slot: the slot is already empty while the thread still has its
  // final event to send.
  state.thread_ended.wait(lock, [&] { return state.threads == 0; });
}

}  // namespace trovana
