#include "import/survey.h"

#include <algorithm>

#include "base/text.h"
#include "import/import.h"
#include "import/records_json.h"

namespace trovana {

namespace fs = std::filesystem;

namespace {

bool is_sidecar_suffix(const std::string& suffix) {
  return classify_file(fs::path("x" + suffix)) == FileKind::sidecar;
}

bool is_raw_member(const GroupMember& member) {
  const fs::path path = member.file();
  if (classify_file(path) != FileKind::photo) return false;
  return !is_rendered(extension_of(path_to_text(path.filename())));
}

// The decision copies nothing: the library has every file already (or the
// policy skips the group).
bool copies_nothing(const Decision& decision) {
  if (decision.skip) return true;
  return std::all_of(
      decision.members.begin(), decision.members.end(),
      [](const MemberDecision& member) { return member.match != MemberMatch::none; });
}

// Where a group goes: its first file's new path relative to the destination.
std::string destination_text(const PlannedGroup& planned, const Decision& decision) {
  const std::string shown = folder_text(planned.folder);
  return (shown.empty() ? "" : shown + "/") + decision.name + planned.group.members.front().suffix;
}

}  // namespace

Result<Survey> survey_source(const Config& config, const std::atomic<bool>& cancel,
                             const SurveyReporter& report) {
  if (cancel.load(std::memory_order_relaxed)) return Error("cancelled");
  ImportPlan plan = TRY(plan_import(config));
  Survey survey;
  survey.ignored = plan.ignored.size();
  survey.excluded = plan.excluded.size();
  survey.groups.reserve(plan.groups.size());

  // The decisions are asked in the import's order, each group's names
  // claimed after it as execution claims them, so that two groups planned
  // under one name are seen as the import would see them.
  ClaimedNames claimed;
  FolderIndexCache cache;
  SurveyProgress progress{0, plan.groups.size()};
  for (const PlannedGroup& planned : plan.groups) {
    if (cancel.load(std::memory_order_relaxed)) return Error("cancelled");
    const fs::path folder = group_folder(*config.destination, planned.folder);
    const Decision decision = decide_group(config.duplicates, planned, folder, claimed, cache);
    for (const MemberDecision& member : decision.members) claimed.claim(member.destination);

    SurveyGroup group;
    group.kind = planned.group.kind;
    group.taken = planned.capture.taken;
    group.present = copies_nothing(decision);
    group.destination = destination_text(planned, decision);
    for (const GroupMember& member : planned.group.members) {
      group.members.push_back(member.path);
      group.bytes += member.size;
      group.has_raw = group.has_raw || is_raw_member(member);
      group.has_sidecar = group.has_sidecar || is_sidecar_suffix(member.suffix);
    }
    switch (group.kind) {
      case GroupKind::photo:
        ++survey.photos;
        break;
      case GroupKind::video:
        ++survey.videos;
        break;
      case GroupKind::sidecar:
        ++survey.sidecars;
        break;
    }
    survey.files += group.members.size();
    survey.bytes += group.bytes;
    ++(group.present ? survey.present : survey.fresh);
    if (!survey.first || group.taken < *survey.first) survey.first = group.taken;
    if (!survey.last || *survey.last < group.taken) survey.last = group.taken;

    // The groups come in capture order, so one day's groups are together.
    const LocalDateTime& t = group.taken;
    if (survey.days.empty() || survey.days.back().year != t.year ||
        survey.days.back().month != t.month || survey.days.back().day != t.day) {
      survey.days.push_back(SurveyDay{t.year, t.month, t.day, {}, 0, 0});
    }
    SurveyDay& day = survey.days.back();
    day.groups.push_back(survey.groups.size());
    day.bytes += group.bytes;
    if (group.present) ++day.present;
    survey.groups.push_back(std::move(group));

    ++progress.done;
    if (report) report(progress);
  }
  survey.planned = std::move(plan.groups);
  return survey;
}

Result<std::vector<std::string>> chosen_destinations(const Config& config, const Survey& survey,
                                                     const Selection& selection, size_t count) {
  if (!config.destination || survey.planned.size() != survey.groups.size())
    return Error("no survey");
  // The chosen groups up to the count-th one the import would copy: a
  // group's name depends only on the groups before it.
  std::vector<PlannedGroup> chosen;
  std::vector<bool> present;
  size_t fresh = 0;
  for (size_t i = 0; i < survey.planned.size() && fresh < count; ++i) {
    const PlannedGroup& planned = survey.planned[i];
    if (selection.leaves_out(planned.group)) continue;
    chosen.push_back(planned);
    present.push_back(survey.groups[i].present);
    if (!survey.groups[i].present) ++fresh;
  }
  TRY(name_groups(config, chosen));
  // Decided as the import decides them, each new group's names claimed
  // after it. A group the survey found in the library is passed over: it
  // copies nothing.
  std::vector<std::string> out;
  ClaimedNames claimed;
  FolderIndexCache cache;
  for (size_t k = 0; k < chosen.size(); ++k) {
    if (present[k]) continue;
    const fs::path folder = group_folder(*config.destination, chosen[k].folder);
    const Decision decision = decide_group(config.duplicates, chosen[k], folder, claimed, cache);
    for (const MemberDecision& member : decision.members) claimed.claim(member.destination);
    out.push_back(destination_text(chosen[k], decision));
  }
  return out;
}

}  // namespace trovana
