#!/usr/bin/env bash
# The planning benchmark: how long trovana-cli takes to plan an import of a
# 20,000-file card (every capture date read, every name given), side by side
# with reading the capture dates of the same card with exiftool and exiv2.
# Usage: bench/plan_bench.sh BUILD_DIR   (BENCH_RUNS=1 for a quicker, rougher run)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=$(cd "${1:?usage: plan_bench.sh BUILD_DIR}" && pwd)
bench_require_built "$build" cli/trovana-cli
bench_require_built "$build" bench/make_card
bench_require_tool exiftool libimage-exiftool-perl
bench_require_tool exiv2 exiv2
[ -x /usr/bin/time ] || bench_fail "/usr/bin/time not found; install the Debian package time"

pairs=9000
videos=500
sidecars=1500
files=$((2 * pairs + videos + sidecars))
# Small files: planning reads headers only, and so do the tools compared.
card=$(bench_card "$build" plan-card --photos "$pairs" --videos "$videos" --sidecars "$sidecars" \
  --jpeg-size 8192 --raw-size 16384 --video-size 32768 --seed 1)

settings="$BENCH_OUT/plan-settings.json"
printf '{"source": "%s", "destination": "%s"}\n' "$card" "$BENCH_OUT/plan-library" >"$settings"

plan() { "$build/cli/trovana-cli" --dry-run --json "$settings" >/dev/null; }
with_exiftool() { exiftool -fast2 -r -DateTimeOriginal "$card" >/dev/null; }
# exiv2 exits with 1 for a file without the tag or of a kind it cannot read
# (videos, sidecars), which xargs reports as 123; anything else is a failure.
with_exiv2() {
  local status=0
  find "$card" -type f -print0 | xargs -0 exiv2 -g Exif.Photo.DateTimeOriginal >/dev/null 2>&1 ||
    status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 123 ] || bench_fail "exiv2 failed (status $status)"
}

# A first run warms the page cache for all three and checks that the plan is
# whole; exiv2 runs once too, to fail early on a broken installation.
output="$BENCH_OUT/plan-output.json"
"$build/cli/trovana-cli" --dry-run --json "$settings" >"$output"
planned=$(grep -o '"total_files":[0-9]*' "$output" | cut -d: -f2)
[ "$planned" = "$files" ] || bench_fail "the plan holds $planned files, the card $files"
with_exiv2

plan_s=$(bench_best_seconds plan)
exiftool_s=$(bench_best_seconds with_exiftool)
exiv2_s=$(bench_best_seconds with_exiv2)
peak_kib=$(bench_peak_kib "$build/cli/trovana-cli" --dry-run --json "$settings")

echo "planning: $files files ($pairs RAW+JPEG pairs, $videos videos, $sidecars sidecars)," \
  "warm cache, best of $BENCH_RUNS"
printf '  %-38s %8.3f s %9s files/s\n' "trovana-cli --dry-run --json" "$plan_s" \
  "$(bench_rate "$files" "$plan_s")"
printf '  %-38s %8.3f s %9s files/s\n' "exiftool -fast2 -r -DateTimeOriginal" "$exiftool_s" \
  "$(bench_rate "$files" "$exiftool_s")"
printf '  %-38s %8.3f s %9s files/s\n' "exiv2 -g Exif.Photo.DateTimeOriginal" "$exiv2_s" \
  "$(bench_rate "$files" "$exiv2_s")"
awk -v p="$plan_s" -v t="$exiftool_s" -v x="$exiv2_s" -v kib="$peak_kib" 'BEGIN {
  faster = t / p; share = p / x; mib = kib / 1024
  printf "planning vs exiftool: %.1fx faster (target >= 40x) %s\n", faster, (faster >= 40 ? "ok" : "MISSED")
  printf "planning vs exiv2: %.2fx the exiv2 time (target <= 1.5x) %s\n", share, (share <= 1.5 ? "ok" : "MISSED")
  printf "peak memory: %.0f MiB (target < 64 MiB) %s\n", mib, (mib < 64 ? "ok" : "MISSED")
}'
