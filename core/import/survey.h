// What a card holds, seen before importing it: counts, sizes, the date range,
// its groups by capture day, which of them the library already has (by the
// same duplicate decision the import takes) and where each would go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "metadata/capture.h"
#include "plan/config.h"
#include "plan/scan.h"

namespace trovana {

// One group of the card as the card view shows it: one tile.
struct SurveyGroup {
  // The group's files, full native paths, in group order (RAW first). The
  // first one is the group's id for a Selection.
  std::vector<std::string> members;
  GroupKind kind = GroupKind::photo;
  bool has_raw = false;
  bool has_sidecar = false;
  LocalDateTime taken;
  uint64_t bytes = 0;
  // Where the group would go under the current templates: its first file's
  // new path relative to the destination, "/"-joined.
  std::string destination;
  // The import would copy none of its files: they are in the library already
  // (or, with the skip policy, their names are taken).
  bool present = false;
};

// The groups of one capture day, in capture order.
struct SurveyDay {
  int year = 0;
  int month = 0;
  int day = 0;
  std::vector<size_t> groups;  // positions in Survey::groups
  uint64_t bytes = 0;
  uint64_t present = 0;  // groups already in the library
};

struct Survey {
  uint64_t photos = 0;    // photo groups (a RAW+JPEG pair is one)
  uint64_t videos = 0;    // video groups
  uint64_t sidecars = 0;  // groups of sidecars alone
  uint64_t files = 0;     // every file the import would handle
  uint64_t bytes = 0;
  uint64_t present = 0;   // groups already in the library
  uint64_t fresh = 0;     // groups the import would copy
  uint64_t ignored = 0;   // unsupported files
  uint64_t excluded = 0;  // files left out by the video or pair setting
  std::optional<LocalDateTime> first;
  std::optional<LocalDateTime> last;
  // In the order the import would take them (capture order).
  std::vector<SurveyGroup> groups;
  std::vector<SurveyDay> days;
  // The plan's groups, one for each of `groups` in the same order (not
  // shown: what chosen_destinations names again).
  std::vector<PlannedGroup> planned;
};

struct SurveyProgress {
  uint64_t done = 0;   // groups looked up in the library
  uint64_t total = 0;  // groups planned
};

using SurveyReporter = std::function<void(const SurveyProgress&)>;

// Plans the card under `config` as the import would (the same checks fail it
// with the same messages), then asks the duplicate decision about every group
// without writing anything. `cancel` is read before planning and between the
// groups' decisions (planning itself, a dry run's work, is not interrupted):
// a cancelled survey fails with "cancelled". The reporter is called on the
// calling thread, after each group's decision.
Result<Survey> survey_source(const Config& config, const std::atomic<bool>& cancel,
                             const SurveyReporter& report = {});

// Where the first `count` groups the import would copy go when `selection`
// leaves some of the survey's groups on the card: the survey's plan named
// again for what is chosen, as the import names it ({seq} counts only the
// chosen groups), and decided against the library. `config` is the one the
// survey was made of.
Result<std::vector<std::string>> chosen_destinations(const Config& config, const Survey& survey,
                                                     const Selection& selection, size_t count);

}  // namespace trovana
