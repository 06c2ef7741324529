// The survey of a card as JSON, for the page and for trovana-cli --survey.
#pragma once

#include <nlohmann/json.hpp>

#include "import/survey.h"

namespace trovana {

// {"photos", "videos", "sidecars", "files", "bytes", "present", "new",
//  "ignored", "excluded", "first", "last" (dates or null), "days": [{"date",
//  "groups", "bytes", "present", "new"}], "groups": [{"files", "kind", "raw",
//  "sidecar", "taken", "day", "bytes", "destination", "present"}]}, keys in
// that order. Paths are text, invalid UTF-8 replaced by U+FFFD.
nlohmann::ordered_json survey_to_json(const Survey& survey);

}  // namespace trovana
