#!/usr/bin/env bash
# The import benchmark, on two cards: one of about 1 GB (large RAW+JPEG pairs
# and videos) and one of 20,000 small files (10,000 RAW+JPEG pairs of 16 KB +
# 8 KB). Each card is imported into a new library on the same disk (every
# copy flushed, read back from the device and verified), side by side with
# `cp -r` + `sync`; then imported again (everything already there), side by
# side with `xxhsum -H3` over card and library. The peak memory of the small
# card's first import is measured too.
# Usage: bench/import_bench.sh BUILD_DIR
#   BENCH_RUNS=1        one timed run per command instead of the best of 3
#   BENCH_LARGE=0       skip the 1 GB card
#   BENCH_SMALL_PAIRS=N pairs on the small card (10000 by default; the goals
#                       hold for the default)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=$(cd "${1:?usage: import_bench.sh BUILD_DIR}" && pwd)
bench_require_built "$build" cli/trovana-cli
bench_require_built "$build" bench/make_card
bench_require_tool xxhsum xxhash
[ -x /usr/bin/time ] || bench_fail "/usr/bin/time not found; install the Debian package time"

large=${BENCH_LARGE:-1}
small_pairs=${BENCH_SMALL_PAIRS:-10000}

# Each timed run starts from an empty target, removed and synced outside the
# timing; the card itself is read from the page cache by both.
best_of() {
  local prepare=$1 run=$2 best="" i start end
  for ((i = 0; i < BENCH_RUNS; i++)); do
    "$prepare"
    sync
    start=$(date +%s%N)
    "$run"
    end=$(date +%s%N)
    if [ -z "$best" ] || [ $((end - start)) -lt "$best" ]; then best=$((end - start)); fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

# The card under test: set by measure_card.
card="" library="" copy="" settings=""
clear_library() { rm -rf "$library"; }
clear_copy() { rm -rf "$copy"; }
nothing() { :; }
import() {
  local status=0
  "$build/cli/trovana-cli" "$settings" >/dev/null 2>"$BENCH_OUT/import-stderr" || status=$?
  [ "$status" -eq 0 ] || bench_fail "trovana-cli failed (status $status): $(tail -3 "$BENCH_OUT/import-stderr")"
}
cp_sync() { cp -r "$card" "$copy" && sync; }
hash_both() { find "$card" "$library" -type f -print0 | xargs -0 xxhsum -q -H3 >/dev/null; }

# measure_card NAME: times import, cp -r + sync, import again and xxhsum on
# $card; sets import_s, cp_s, again_s, hash_s.
measure_card() {
  local name=$1
  library="$BENCH_OUT/$name-library"
  copy="$BENCH_OUT/$name-cp"
  settings="$BENCH_OUT/$name-settings.json"
  printf '{"source": "%s", "destination": "%s"}\n' "$card" "$library" >"$settings"
  find "$card" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache for the first runs
  import_s=$(best_of clear_library import)
  cp_s=$(best_of clear_copy cp_sync)
  clear_copy
  # The library now holds the whole card: importing again finds every file.
  again_s=$(best_of nothing import)
  grep -q " copied" "$BENCH_OUT/import-stderr" && bench_fail "the second import copied files"
  hash_s=$(best_of nothing hash_both)
}

print_times() {
  local title=$1 bytes=$2
  echo "$title, $(awk -v b="$bytes" 'BEGIN { printf "%.2f GB", b / 1e9 }'), best of $BENCH_RUNS"
  rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.2f GB/s", (s > 0 ? b / s / 1e9 : 0) }'; }
  printf '  %-40s %8.3f s  %s\n' "trovana-cli (new library)" "$import_s" "$(rate "$import_s")"
  printf '  %-40s %8.3f s  %s\n' "cp -r + sync" "$cp_s" "$(rate "$cp_s")"
  printf '  %-40s %8.3f s\n' "trovana-cli again (all identical)" "$again_s"
  printf '  %-40s %8.3f s\n' "xxhsum -H3 over card and library" "$hash_s"
}

# ratio LABEL MEASURED PEER PEER_NAME GOAL
ratio() {
  awk -v label="$1" -v m="$2" -v p="$3" -v peer="$4" -v goal="$5" 'BEGIN {
    r = (p > 0 ? m / p : 0)
    printf "%s: %.2fx %s (goal <= %.2fx) %s\n", label, r, peer, goal, (r <= goal ? "ok" : "MISSED")
  }'
}

ratios=()
if [ "$large" != 0 ]; then
  card=$(bench_card "$build" import-card --photos 36 --videos 4 --sidecars 10 \
    --raw-size 20000000 --jpeg-size 5000000 --video-size 25000000 --seed 2)
  measure_card import
  rm -rf "$library"
  print_times "1 GB card: 36 RAW+JPEG pairs, 4 videos, 10 sidecars" "$(du -sb "$card" | cut -f1)"
  ratios+=("$(ratio "1 GB card, import" "$import_s" "$cp_s" "cp -r + sync" 1.15)")
  ratios+=("$(ratio "1 GB card, imported again" "$again_s" "$hash_s" "xxhsum -H3" 1.05)")
fi

card=$(bench_card "$build" small-card-$small_pairs --photos "$small_pairs" --videos 0 --sidecars 0 \
  --raw-size 16384 --jpeg-size 8192 --seed 1)
measure_card small
print_times "small card: $small_pairs RAW+JPEG pairs of 16 KB + 8 KB" "$(du -sb "$card" | cut -f1)"
ratios+=("$(ratio "small card, import" "$import_s" "$cp_s" "cp -r + sync" 2.0)")
ratios+=("$(ratio "small card, imported again" "$again_s" "$hash_s" "xxhsum -H3" 1.5)")

# Peak memory of a first import of the small card. exec keeps the measured
# process trovana-cli itself; its progress lines go.
rm -rf "$library"
sync
peak_kib=$(bench_peak_kib bash -c 'exec "$0" "$1" 2>/dev/null' "$build/cli/trovana-cli" "$settings")
rm -rf "$library"

for line in "${ratios[@]}"; do echo "$line"; done
awk -v kib="$peak_kib" -v files=$((small_pairs * 2)) 'BEGIN {
  mib = kib / 1024
  printf "peak memory, %d files: %.0f MiB (goal < 64 MiB) %s\n", files, mib, (mib < 64 ? "ok" : "MISSED")
}'
