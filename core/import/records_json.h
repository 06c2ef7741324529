// The JSON form of the engine's records, built here and nowhere else: the
// page's events (through the bridge), trovana-cli's --json output and the
// tests all get the same keys, in the same order, with the same values.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "import/import.h"
#include "import/run.h"
#include "plan/scan.h"

namespace trovana {

// {"done_files", "total_files", "done_bytes", "total_bytes", "current"}
nlohmann::ordered_json progress_to_json(const ImportProgress& progress);

// {"status", "src", "dst", "removed", "detail", "reason", "wanted"}; absent
// values are null.
nlohmann::ordered_json report_row_to_json(const ReportRow& row);

// {"copied", "renamed", "overwritten", "skipped_identical",
// "skipped_existing", "removed", "ignored", "excluded", "keywords_written",
// "keywords_updated", "keywords_skipped", "cancelled", "errors", "folder",
// "rows", "part_files_removed"}
nlohmann::ordered_json summary_to_json(const ImportSummary& summary);

// The JSON value of a group's kind: "photo", "video" or "sidecar".
std::string_view to_string(GroupKind kind);

// A planned group's folder as text, joined with "/"; "" for the library's root.
std::string folder_text(const std::vector<std::string>& folder);

// {"folder", "base_name", "kind", "taken", "make", "model", "lens",
// "members": [{"source", "name", "size"}]}
nlohmann::ordered_json planned_group_to_json(const PlannedGroup& group);

// The plan as JSON text on one line (without its end), {"groups": [...], "ignored": [...],
// "excluded": [...], "total_files": n, "total_bytes": n}, handed to `write`
// piece by piece (a group at a time), so that a large plan is never held
// twice in memory. Bytes that are not UTF-8 are replaced, never refused.
void write_plan_json(const ImportPlan& plan, const std::function<void(std::string_view)>& write);

// An event sink for the page's bridge and for tests: each event becomes its
// name ("import-scanning", "import-progress", "import-done",
// "import-failed") and its JSON payload (null, the progress, the summary, the
// failure message).
class JsonEventSink : public EventSink {
 public:
  virtual void send(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  void scanning() final;
  void progress(const ImportProgress& progress) final;
  void done(const ImportSummary& summary) final;
  void failed(const std::string& message) final;
};

}  // namespace trovana
