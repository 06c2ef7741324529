/*
 * Prints a survey as text or as one line of JSON. The text moves from totals to detail: counts and
 * size, date range, new against present, then capture days and a few sample destinations. Parts
 * with nothing to show, such as the date range, are left out. Flushing and checking the stream are
 * left to the caller.
 */
#include "survey_output.h"

#include <algorithm>
#include <string>

#include "import/survey_json.h"
#include "import_output.h"

namespace trovana::cli {

namespace {

// The first groups' destinations shown, as an example of the templates.
constexpr size_t kFirstShown = 3;

std::string count(uint64_t value, const char* one, const char* many) {
  // Only exactly one takes the singular, so zero reads "0 photos".
  return group_digits(value) + " " + (value == 1 ? one : many);
}

// The first ten characters of an ISO date and time are the date, as in "2024-05-01".
std::string date_only(const LocalDateTime& value) { return format_iso(value).substr(0, 10); }

}  // namespace

void write_survey_text(const Survey& survey, std::FILE* out) {
  std::fprintf(out, "%s, %s, %s: %s, %s\n", count(survey.photos, "photo", "photos").c_str(),
               count(survey.videos, "video", "videos").c_str(),
               count(survey.sidecars, "sidecar alone", "sidecars alone").c_str(),
               count(survey.files, "file", "files").c_str(), format_bytes(survey.bytes).c_str());
  if (survey.first && survey.last) {
    std::fprintf(out, "taken %s to %s\n", date_only(*survey.first).c_str(),
                 date_only(*survey.last).c_str());
  }
  std::fprintf(out, "%s new, %s already in the library\n", group_digits(survey.fresh).c_str(),
               group_digits(survey.present).c_str());
  if (survey.ignored > 0 || survey.excluded > 0) {
    std::fprintf(out, "%s of an unsupported type, %s left out by the settings\n",
                 count(survey.ignored, "file", "files").c_str(),
                 group_digits(survey.excluded).c_str());
  }
  for (const SurveyDay& day : survey.days) {
    const uint64_t groups = day.groups.size();
    // The subtraction is unsigned, so it relies on present not exceeding the day's group count: 12
    // items with 5 present give 7 new.
    std::fprintf(out, "%04d-%02d-%02d  %s  %s  %s new\n", day.year, day.month, day.day,
                 count(groups, "item", "items").c_str(), format_bytes(day.bytes).c_str(),
                 group_digits(groups - day.present).c_str());
  }
  const size_t shown = std::min(kFirstShown, survey.groups.size());
  if (shown > 0) std::fprintf(out, "first destinations:\n");
  for (size_t i = 0; i < shown; ++i) {
    std::fprintf(out, "  %s\n", printable(survey.groups[i].destination).c_str());
  }
}

void write_survey_json(const Survey& survey, std::FILE* out) {
  // An indent of -1 keeps everything on one line, and false leaves non-ASCII text unescaped. The
  // replace handler substitutes invalid UTF-8, where the default handler would throw.
  const std::string text =
      survey_to_json(survey).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace trovana::cli
