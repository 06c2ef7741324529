// The dry run's report of an import plan: text for people, or one JSON object
// for programs.
#pragma once

#include <cstdio>
#include <filesystem>

#include "plan/scan.h"

namespace trovana::cli {

// One block per group (destination, kind, capture date, make, model, lens,
// then each member's source and new name), then the ignored and the excluded
// files, then the totals. Source paths are shown relative to `source`.
void write_plan_text(const ImportPlan& plan, const std::filesystem::path& source, std::FILE* out);

// {"groups": [...], "ignored": [...], "excluded": [...], "total_files": n,
// "total_bytes": n} on one line, keys in that order. Written group by group,
// so that a large plan is never held twice in memory.
void write_plan_json(const ImportPlan& plan, std::FILE* out);

}  // namespace trovana::cli
