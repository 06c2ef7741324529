// trovana-cli --survey: what a card holds, before importing it.
#pragma once

#include <cstdio>

#include "import/survey.h"

namespace trovana::cli {

// Counts and sizes, the date range, new against already in the library, one
// line per capture day, and where the first photos would go.
void write_survey_text(const Survey& survey, std::FILE* out);

// survey_to_json on one line.
void write_survey_json(const Survey& survey, std::FILE* out);

}  // namespace trovana::cli
