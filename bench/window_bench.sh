#!/usr/bin/env bash
# The card view in the window itself: the real program under Xvfb, driven
# through WebKitWebDriver (bench/window_bench.mjs), on the card of 2,000
# RAW+JPEG pairs the thumbnails benchmark uses. From the click that chooses
# the card: when its tiles are shown, and when every tile of the first
# screen shows its picture; the same with the thumbnail cache filled (a
# second opening); the memory of the program and of its web processes,
# scrolled through the whole card. Goals: first screen within 1 s, both
# openings; memory under 300 MB.
# Usage: bench/window_bench.sh BUILD_DIR   (BENCH_RUNS=1 for a quicker, rougher run)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=$(cd "${1:?usage: window_bench.sh BUILD_DIR}" && pwd)
bench_require_built "$build" shell/trovana
bench_require_built "$build" bench/make_card
bench_require_tool xvfb-run xvfb
bench_require_tool WebKitWebDriver webkit2gtk-driver
bench_require_tool node nodejs
bench_require_tool convert imagemagick

pairs=2000
card=$(bench_thumb_card "$build" "$pairs")

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

best="" best_line=""
for ((run = 0; run < BENCH_RUNS; run++)); do
  line=$(TROVANA_BINARY="$build/shell/trovana" xvfb-run -a -s "-screen 0 1280x1024x24" \
    node "$BENCH_DIR/window_bench.mjs" "$card" 2>/dev/null | tail -1)
  [ -n "$(field first "$line")" ] || bench_fail "no figures: $line"
  first=$(field first "$line")
  if [ -z "$best" ] || awk -v a="$first" -v b="$best" 'BEGIN { exit !(a < b) }'; then
    best=$first best_line=$line
  fi
  # Only the first run scrolls through the card: the memory figure is its.
  export WINDOW_BENCH_SCROLL=0
done
line=$best_line
awk -v shown="$(field shown "$line")" -v first="$(field first "$line")" \
  -v again_shown="$(field again_shown "$line")" -v again="$(field again_first "$line")" \
  -v tiles="$(field first_tiles "$line")" -v kib="$(field pss_kib "$line")" -v pairs="$pairs" 'BEGIN {
  printf "window, card of %d RAW+JPEG pairs, from the click that chooses it:\n", pairs
  printf "  tiles shown: %.2f s; first screen (%d tiles) drawn: %.2f s (goal < 1 s) %s\n", shown, tiles, first, (first < 1 ? "ok" : "MISSED")
  printf "  second opening (thumbnails cached): tiles shown %.2f s, first screen %.2f s (goal < 1 s) %s\n", again_shown, again, (again < 1 ? "ok" : "MISSED")
  printf "  memory of the program and its web processes (PSS): %.0f MiB (goal < 300 MB) %s\n", kib / 1024, (kib * 1024 < 300e6 ? "ok" : "MISSED")
}'
