#include "plan_output.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "import_output.h"
#include "text.h"

namespace trovana::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string_view kind_name(GroupKind kind) {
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

std::string join_folder(const std::vector<std::string>& folder) {
  std::string joined;
  for (const std::string& name : folder) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

Json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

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

Json group_json(const PlannedGroup& entry) {
  Json members = Json::array();
  for (const GroupMember& member : entry.group.members) {
    Json item = Json::object();
    item["source"] = path_to_text(member.path);
    item["name"] = entry.base_name + member.suffix;
    item["size"] = member.size;
    members.push_back(std::move(item));
  }
  Json group = Json::object();
  group["folder"] = join_folder(entry.folder);
  group["base_name"] = entry.base_name;
  group["kind"] = kind_name(entry.group.kind);
  group["taken"] = format_iso(entry.capture.taken);
  group["make"] = optional_text(entry.capture.make);
  group["model"] = optional_text(entry.capture.model);
  group["lens"] = optional_text(entry.capture.lens);
  group["members"] = std::move(members);
  return group;
}

void put(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

std::string text_or_dash(const std::optional<std::string>& text) {
  return text ? repair_utf8(*text) : "-";
}

// "12.3 MiB" and the like, for the totals line.
std::string human_size(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buffer[32];
  if (unit == 0)
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 " bytes", bytes);
  else
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
  return buffer;
}

void write_path_list(std::string_view title, const std::vector<fs::path>& paths,
                     const fs::path& source, std::FILE* out) {
  if (paths.empty()) return;
  std::string text = "\n" + std::string(title) + " (" + std::to_string(paths.size()) + "):\n";
  for (const fs::path& path : paths) text += "  " + printable(display_path(path, source)) + "\n";
  put(out, text);
}

}  // namespace

void write_plan_text(const ImportPlan& plan, const fs::path& source, std::FILE* out) {
  for (const PlannedGroup& entry : plan.groups) {
    std::string folder = join_folder(entry.folder);
    std::string prefix = folder.empty() ? std::string() : folder + "/";
    // One line per group and per file: names and camera texts go to a
    // terminal, so their control characters are shown as "?".
    std::string text =
        printable(prefix + entry.base_name + "  " + std::string(kind_name(entry.group.kind)) +
                  "  " + format_iso(entry.capture.taken) + "  " + text_or_dash(entry.capture.make) +
                  " | " + text_or_dash(entry.capture.model) + " | " +
                  text_or_dash(entry.capture.lens)) +
        "\n";
    for (const GroupMember& member : entry.group.members) {
      text += "    " +
              printable(display_path(member.path, source) + " -> " + prefix + entry.base_name +
                        member.suffix) +
              "\n";
    }
    put(out, text);
  }
  write_path_list("Ignored, unsupported", plan.ignored, source, out);
  write_path_list("Excluded, left on the source", plan.excluded, source, out);
  char totals[256];
  std::snprintf(totals, sizeof totals,
                "\n%zu groups, %" PRIu64 " files, %s to import; %zu ignored, %zu excluded\n",
                plan.groups.size(), plan.total_files, human_size(plan.total_bytes).c_str(),
                plan.ignored.size(), plan.excluded.size());
  put(out, totals);
}

void write_plan_json(const ImportPlan& plan, std::FILE* out) {
  put(out, "{\"groups\":[");
  bool first = true;
  for (const PlannedGroup& entry : plan.groups) {
    if (!first) put(out, ",");
    first = false;
    put(out, dump(group_json(entry)));
  }
  put(out, "],\"ignored\":");
  put(out, dump(paths_json(plan.ignored)));
  put(out, ",\"excluded\":");
  put(out, dump(paths_json(plan.excluded)));
  put(out, ",\"total_files\":" + std::to_string(plan.total_files) +
               ",\"total_bytes\":" + std::to_string(plan.total_bytes) + "}\n");
}

}  // namespace trovana::cli
