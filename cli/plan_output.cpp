/*
 * Prints an import plan to a stdio stream as text or JSON. The text report builds each group's
 * block in memory and hands it to put in one piece, then adds the lists of files left out and the
 * totals. The JSON report passes put to the engine's writer as its output callback. Write results
 * are not examined here; they stay in the stream's error flag for the caller.
 */
#include "plan_output.h"

#include <cinttypes>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "import/records_json.h"
#include "import_output.h"
#include "metadata/capture.h"

namespace trovana::cli {
namespace {

namespace fs = std::filesystem;

void put(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// An absent text shows as a dash, so make, model and lens keep their places between the bars.
std::string text_or_dash(const std::optional<std::string>& text) {
  return text ? repair_utf8(*text) : "-";
}

// "12.3 MiB" and the like, for the totals line.
std::string human_size(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Steps of 1024, starting from plain bytes: 1000 stays "1000 bytes", while 1536 becomes "1.5
  // KiB".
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
  // printable is applied to each path, not to the whole text, because it would turn the line
  // breaks into "?" too.
  for (const fs::path& path : paths) text += "  " + printable(display_path(path, source)) + "\n";
  put(out, text);
}

}  // namespace

void write_plan_text(const ImportPlan& plan, const fs::path& source, std::FILE* out) {
  for (const PlannedGroup& entry : plan.groups) {
    std::string folder = folder_text(entry.folder);
    // The slash is added only after a non-empty folder, so a group placed at the library's root
    // gets no leading slash.
    std::string prefix = folder.empty() ? std::string() : folder + "/";
    // One line per group and per file: names and camera texts go to a
    // terminal, so their control characters are shown as "?".
    std::string text =
        printable(prefix + entry.base_name + "  " + std::string(to_string(entry.group.kind)) +
                  "  " + format_iso(entry.capture.taken) + "  " + text_or_dash(entry.capture.make) +
                  " | " + text_or_dash(entry.capture.model) + " | " +
                  text_or_dash(entry.capture.lens)) +
        "\n";
    // Members share the folder and base name and differ by suffix: base "a" with suffix ".jpg" in
    // folder "b" gives "b/a.jpg".
    for (const GroupMember& member : entry.group.members) {
      text += "    " +
              printable(display_text(member.path, source) + " -> " + prefix + entry.base_name +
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
  // This calls the overload in the outer namespace, which takes a callback instead of a stream.
  trovana::write_plan_json(plan, [out](std::string_view text) { put(out, text); });
  put(out, "\n");
}

}  // namespace trovana::cli
