#!/usr/bin/env bash
# The import benchmark: trovana-cli importing a card of about 1 GB into a new
# library on the same disk (every copy flushed, read back from the device and
# verified), side by side with `cp -r` + `sync`; importing the same card again
# (everything already there) side by side with `xxhsum -H3` over card and
# library; and the peak memory of importing a 20,000-file card.
# Usage: bench/import_bench.sh BUILD_DIR   (BENCH_RUNS=1 for a quicker, rougher run)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=$(cd "${1:?usage: import_bench.sh BUILD_DIR}" && pwd)
bench_require_built "$build" cli/trovana-cli
bench_require_built "$build" bench/make_card
bench_require_tool xxhsum xxhash
[ -x /usr/bin/time ] || bench_fail "/usr/bin/time not found; install the Debian package time"

pairs=36
videos=4
card=$(bench_card "$build" import-card --photos "$pairs" --videos "$videos" --sidecars 10 \
  --raw-size 20000000 --jpeg-size 5000000 --video-size 25000000 --seed 2)
card_bytes=$(du -sb "$card" | cut -f1)
library="$BENCH_OUT/import-library"
copy="$BENCH_OUT/import-cp"
settings="$BENCH_OUT/import-settings.json"
printf '{"source": "%s", "destination": "%s"}\n' "$card" "$library" >"$settings"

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

cat "$card"/*/*/* >/dev/null 2>&1 || true  # warm the cache for the first runs
import_s=$(best_of clear_library import)
cp_s=$(best_of clear_copy cp_sync)
clear_copy
# The library now holds the whole card: importing again finds every file.
again_s=$(best_of nothing import)
grep -q " copied" "$BENCH_OUT/import-stderr" && bench_fail "the second import copied files"
hash_s=$(best_of nothing hash_both)

# Peak memory over 20,000 small files (the planning benchmark's card).
many=$(bench_card "$build" plan-card --photos 9000 --videos 500 --sidecars 1500 \
  --jpeg-size 8192 --raw-size 16384 --video-size 32768 --seed 1)
many_settings="$BENCH_OUT/import-many-settings.json"
printf '{"source": "%s", "destination": "%s"}\n' "$many" "$BENCH_OUT/import-many-library" >"$many_settings"
rm -rf "$BENCH_OUT/import-many-library"
many_start=$(date +%s%N)
# exec keeps the measured process trovana-cli itself; its progress lines go.
peak_kib=$(bench_peak_kib bash -c 'exec "$0" "$1" 2>/dev/null' "$build/cli/trovana-cli" "$many_settings")
many_end=$(date +%s%N)
rm -rf "$BENCH_OUT/import-many-library" "$library"

echo "import: $pairs RAW+JPEG pairs, $videos videos, 10 sidecars," \
  "$(awk -v b="$card_bytes" 'BEGIN { printf "%.2f GB", b / 1e9 }'), best of $BENCH_RUNS"
rate() { awk -v b="$card_bytes" -v s="$1" 'BEGIN { printf "%.2f GB/s", (s > 0 ? b / s / 1e9 : 0) }'; }
printf '  %-40s %8.3f s  %s\n' "trovana-cli (new library)" "$import_s" "$(rate "$import_s")"
printf '  %-40s %8.3f s  %s\n' "cp -r + sync" "$cp_s" "$(rate "$cp_s")"
printf '  %-40s %8.3f s\n' "trovana-cli again (all identical)" "$again_s"
printf '  %-40s %8.3f s\n' "xxhsum -H3 over card and library" "$hash_s"
printf '  %-40s %8.3f s  (20,000 files, once)\n' "trovana-cli, 20,000 small files" \
  "$(awk -v a="$many_start" -v b="$many_end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
awk -v i="$import_s" -v c="$cp_s" -v a="$again_s" -v h="$hash_s" -v kib="$peak_kib" 'BEGIN {
  r = i / c; s = a / h; mib = kib / 1024
  printf "import vs cp+sync: %.2fx the cp+sync time (target <= 1.3x) %s\n", r, (r <= 1.3 ? "ok" : "MISSED")
  printf "import again vs xxhsum: %.2fx the xxhsum time (target <= 1.5x) %s\n", s, (s <= 1.5 ? "ok" : "MISSED")
  printf "peak memory, 20,000 files: %.0f MiB (target < 64 MiB) %s\n", mib, (mib < 64 ? "ok" : "MISSED")
}'
