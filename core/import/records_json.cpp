/*
 * Turns import progress, report rows, summaries and plans into JSON. Small helpers convert texts
 * and paths, the row converter feeds the summary converter, and the event sink wraps the results
 * in named events passed to its send method. Plans take another route: they are written piece by
 * piece through a callback, one group at a time. Objects are ordered_json, so keys come out in the
 * order in which they are assigned.
 */
#include "import/records_json.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/text.h"
#include "metadata/capture.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// An unset text becomes null instead of dropping the key, so readers can tell it from a text that
// is set but empty, which stays "".
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Starting from Json::array() makes an empty list come out as [] and not as null.
Json paths_json(const std::vector<fs::path>& paths) {
  Json list = Json::array();
  for (const fs::path& path : paths) list.push_back(path_to_text(path));
  return list;
}

// Every text is already repaired or plain UTF-8; the replace handler only
// guarantees that a stray byte from a camera's EXIF can never stop the output.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json progress_to_json(const ImportProgress& progress) {
  Json payload = Json::object();
  payload["done_files"] = progress.done_files;
  payload["total_files"] = progress.total_files;
  payload["done_bytes"] = progress.done_bytes;
  payload["total_bytes"] = progress.total_bytes;
  payload["current"] = path_to_text(progress.current);
  return payload;
}

Json report_row_to_json(const ReportRow& row) {
  Json object = Json::object();
  object["status"] = to_string(row.status);
  object["src"] = row.src;
  object["dst"] = optional_text(row.dst);
  object["removed"] = row.removed;
  object["detail"] = optional_text(row.detail);
  // One key serves two cases, and a rename reason wins: "not_selected" appears only when the row
  // has no wanted entry.
  object["reason"] = row.wanted         ? Json(to_string(row.wanted->reason))
                     : row.not_selected ? Json("not_selected")
                                        : Json(nullptr);
  object["wanted"] = row.wanted ? Json(row.wanted->path) : Json(nullptr);
  object["date_source"] = row.date_source ? Json(to_string(*row.date_source)) : Json(nullptr);
  return object;
}

Json summary_to_json(const ImportSummary& summary) {
  Json rows = Json::array();
  for (const ReportRow& row : summary.rows) rows.push_back(report_row_to_json(row));
  Json object = Json::object();
  object["copied"] = summary.copied;
  object["renamed"] = summary.renamed;
  object["overwritten"] = summary.overwritten;
  object["skipped_identical"] = summary.skipped_identical;
  object["skipped_existing"] = summary.skipped_existing;
  object["removed"] = summary.removed;
  object["ignored"] = summary.ignored;
  object["excluded"] = summary.excluded;
  object["keywords_written"] = summary.keywords_written;
  object["keywords_updated"] = summary.keywords_updated;
  object["keywords_skipped"] = summary.keywords_skipped;
  object["cancelled"] = summary.cancelled;
  object["errors"] = summary.errors;
  object["folder"] = summary.folder;
  object["rows"] = std::move(rows);
  object["part_files_removed"] = summary.part_files_removed;
  return object;
}

// There is no default case, so compilers that check enum switches can point out a kind added
// later; the last return covers values outside the enumerators.
std::string_view to_string(GroupKind kind) {
  switch (kind) {
    case GroupKind::photo:
      return "photo";
    case GroupKind::video:
      return "video";
    case GroupKind::sidecar:
      return "sidecar";
  }
  return "photo";
}

// Joins the components with "/" on every platform: {"2024", "05"} gives "2024/05", and an empty
// list gives "".
std::string folder_text(const std::vector<std::string>& folder) {
  std::string joined;
  for (const std::string& name : folder) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

Json planned_group_to_json(const PlannedGroup& entry) {
  Json members = Json::array();
  for (const GroupMember& member : entry.group.members) {
    Json item = Json::object();
    item["source"] = path_to_text(member.file());
    // The name as planned, before decide_group may choose another: base name "IMG_1" with suffix
    // ".jpg" gives "IMG_1.jpg".
    item["name"] = entry.base_name + member.suffix;
    item["size"] = member.size;
    members.push_back(std::move(item));
  }
  Json group = Json::object();
  group["folder"] = folder_text(entry.folder);
  group["base_name"] = entry.base_name;
  group["kind"] = to_string(entry.group.kind);
  group["taken"] = format_iso(entry.capture.taken);
  group["make"] = optional_text(entry.capture.make);
  group["model"] = optional_text(entry.capture.model);
  group["lens"] = optional_text(entry.capture.lens);
  group["date_source"] = to_string(entry.capture.date_source);
  group["members"] = std::move(members);
  return group;
}

// Only one group's JSON is held at a time, so a large plan needs no complete tree in memory. The
// pieces are valid JSON only once joined in order, and an exception midway leaves the text cut
// off.
void write_plan_json(const ImportPlan& plan, const std::function<void(std::string_view)>& write) {
  write("{\"groups\":[");
  bool first = true;
  for (const PlannedGroup& entry : plan.groups) {
    // The comma goes before each group but the first, so two groups give [A,B] and none give [].
    if (!first) write(",");
    first = false;
    write(dump(planned_group_to_json(entry)));
  }
  write("],\"ignored\":");
  write(dump(paths_json(plan.ignored)));
  write(",\"excluded\":");
  write(dump(paths_json(plan.excluded)));
  write(",\"total_files\":" + std::to_string(plan.total_files) +
        ",\"total_bytes\":" + std::to_string(plan.total_bytes) + "}");
}

void JsonEventSink::scanning() { send("import-scanning", nullptr); }

void JsonEventSink::progress(const ImportProgress& progress) {
  send("import-progress", progress_to_json(progress));
}

// The final send stands outside the try: if it throws, the exception reaches the caller and no
// "import-failed" follows for an import that finished.
void JsonEventSink::done(const ImportSummary& summary) {
  Json payload;
  try {
    payload = summary_to_json(summary);
  } catch (const std::exception& failure) {
    // Out of memory for the JSON of a large summary: the page still has to
    // hear that the import is over.
    send("import-failed", repair_utf8(failure.what()));
    return;
  }
  send("import-done", payload);
}

void JsonEventSink::failed(const std::string& message) { send("import-failed", message); }

}  // namespace trovana
