/*
 * Builds one JSON object from a finished survey: the card's totals, then its days, then its
 * groups, with key order following insertion order. A day carries only the number of its groups,
 * not their positions, so a reader joins the two lists by date text: a group's "day" and a day's
 * "date" come from the same helper.
 */
#include "import/survey_json.h"

#include <cstdio>

#include "base/text.h"
#include "import/records_json.h"

namespace trovana {

namespace {

using Json = nlohmann::ordered_json;

// Zero-padded, so 2024, 3, 7 gives "2024-03-07" and four-digit years sort as text in date order.
std::string day_text(int year, int month, int day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

// An absent date becomes null, so the key is still written.
Json optional_date(const std::optional<LocalDateTime>& value) {
  return value ? Json(format_iso(*value)) : Json(nullptr);
}

}  // namespace

Json survey_to_json(const Survey& survey) {
  Json object = Json::object();
  object["photos"] = survey.photos;
  object["videos"] = survey.videos;
  object["sidecars"] = survey.sidecars;
  object["files"] = survey.files;
  object["bytes"] = survey.bytes;
  object["present"] = survey.present;
  object["new"] = survey.fresh;
  object["ignored"] = survey.ignored;
  object["excluded"] = survey.excluded;
  object["first"] = optional_date(survey.first);
  object["last"] = optional_date(survey.last);
  Json days = Json::array();
  for (const SurveyDay& day : survey.days) {
    Json entry = Json::object();
    entry["date"] = day_text(day.year, day.month, day.day);
    entry["groups"] = day.groups.size();
    entry["bytes"] = day.bytes;
    entry["present"] = day.present;
    // Unsigned: present must not exceed the group count or this wraps. 12 groups with 5 present
    // give 7.
    entry["new"] = day.groups.size() - day.present;
    days.push_back(std::move(entry));
  }
  object["days"] = std::move(days);
  Json groups = Json::array();
  for (const SurveyGroup& group : survey.groups) {
    Json entry = Json::object();
    Json files = Json::array();
    // The JSON library's dump throws on invalid UTF-8 by default, and native paths may contain it.
    for (const std::string& path : group.members) files.push_back(repair_utf8(path));
    entry["files"] = std::move(files);
    entry["kind"] = to_string(group.kind);
    entry["raw"] = group.has_raw;
    entry["sidecar"] = group.has_sidecar;
    entry["taken"] = format_iso(group.taken);
    entry["day"] = day_text(group.taken.year, group.taken.month, group.taken.day);
    entry["bytes"] = group.bytes;
    entry["destination"] = repair_utf8(group.destination);
    entry["present"] = group.present;
    groups.push_back(std::move(entry));
  }
  object["groups"] = std::move(groups);
  return object;
}

}  // namespace trovana
