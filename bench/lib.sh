# Helpers shared by the benchmark scripts; sourced, never run.
# Every script gets the build folder as its first argument and keeps what it
# generates under bench/out (ignored by git).

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_OUT=${BENCH_OUT:-$BENCH_DIR/out}
# How many timed runs each command gets; the best one counts.
BENCH_RUNS=${BENCH_RUNS:-3}

bench_fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# bench_require_tool COMMAND DEBIAN_PACKAGE
bench_require_tool() {
  command -v "$1" >/dev/null 2>&1 ||
    bench_fail "$1 not found; install the Debian package $2 (scripts/install-deps does)"
}

# bench_require_built BUILD_DIR RELATIVE_PATH: a program of this project.
bench_require_built() {
  [ -x "$1/$2" ] || bench_fail "$1/$2 not found; build first (make build, or make bench)"
}

# bench_card BUILD_DIR NAME MAKE_CARD_ARGUMENTS...: prints the path of a card
# generated once with these arguments and kept under bench/out. A card is
# made again when the arguments or the generator's source change, or when an
# earlier generation did not finish.
bench_card() {
  local build=$1 name=$2
  shift 2
  local card="$BENCH_OUT/$name"
  local stamp="$BENCH_OUT/$name.stamp"
  local wanted
  wanted="$* $(sha256sum "$BENCH_DIR/make_card.cpp" | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && [ -d "$card" ]; then
    echo "$card"
    return
  fi
  rm -rf "$card" "$stamp"
  mkdir -p "$BENCH_OUT"
  echo "generating $card ..." >&2
  "$build/bench/make_card" "$card" "$@" >&2
  echo "$wanted" >"$stamp"
  echo "$card"
}

# bench_best_seconds COMMAND...: runs the command BENCH_RUNS times and prints
# the shortest wall-clock time in seconds. The command's own output is the
# caller's business (redirect it inside COMMAND).
bench_best_seconds() {
  local best="" run start end
  for ((run = 0; run < BENCH_RUNS; run++)); do
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    if [ -z "$best" ] || [ $((end - start)) -lt "$best" ]; then best=$((end - start)); fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

# bench_peak_kib COMMAND...: runs the command once under /usr/bin/time -v,
# its output discarded, and prints its "Maximum resident set size" in KiB.
bench_peak_kib() {
  local report
  report=$(mktemp)
  /usr/bin/time -v -o "$report" "$@" >/dev/null
  local kib
  kib=$(awk -F': *' '/Maximum resident set size/ { print $2 }' "$report")
  rm -f "$report"
  [ -n "$kib" ] || bench_fail "/usr/bin/time reported no peak memory"
  echo "$kib"
}

# bench_rate FILES SECONDS: files per second, whole.
bench_rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'; }

# bench_thumb_card BUILD_DIR PAIRS: prints the path of the card of the
# thumbnail and window benchmarks, PAIRS RAW+JPEG pairs whose RAWs carry a
# camera's 160x120 thumbnail and a 1620x1080 preview (needs convert).
bench_thumb_card() {
  local build=$1 pairs=$2
  mkdir -p "$BENCH_OUT"
  # One preview for every RAW, made once: a fractal picture, which compresses
  # like a photograph rather than like a flat colour.
  local preview="$BENCH_OUT/thumb-preview.jpg"
  [ -s "$preview" ] || convert -size 1620x1080 -seed 7 plasma:fractal -quality 85 "$preview"
  # The camera's thumbnail: the same picture at 160x120, letterboxed as
  # cameras fit a 3:2 picture into it.
  local thumbnail="$BENCH_OUT/thumb-thumbnail.jpg"
  [ -s "$thumbnail" ] || convert "$preview" -resize 160x120 -background black -gravity center \
    -extent 160x120 -quality 85 "$thumbnail"
  bench_card "$build" thumb-card --photos "$pairs" --videos 0 --sidecars 0 \
    --raw-size 262144 --jpeg-size 65536 --seed 4 --preview "$preview" --thumbnail "$thumbnail"
}
