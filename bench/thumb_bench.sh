#!/usr/bin/env bash
# The card view's benchmark: thumbnails of a card of 2,000 RAW+JPEG pairs whose
# RAWs carry a 1620x1080 JPEG preview (as cameras embed one), made as the
# window makes them (bench/thumb_bench: planning, then the thumbnails in the
# view's order on 2 threads through the disk cache), side by side with
# extracting the same previews with exiftool (-b -ThumbnailImage, one process
# for the whole card: extraction only, no decoding or scaling), and the frames
# of real videos against ffmpeg's one-frame extraction (one process a video,
# as a script would run it).
# Usage: bench/thumb_bench.sh BUILD_DIR   (BENCH_RUNS=1 for a quicker, rougher run)
# The cache is keyed by the path as given: the card is always named by its
# absolute path here, as the window names it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=$(cd "${1:?usage: thumb_bench.sh BUILD_DIR}" && pwd)
bench_require_built "$build" bench/thumb_bench
bench_require_built "$build" bench/make_card
bench_require_tool exiftool libimage-exiftool-perl
bench_require_tool ffmpeg ffmpeg
bench_require_tool convert imagemagick

pairs=2000
videos=20
mkdir -p "$BENCH_OUT"

# One preview for every RAW, made once: a fractal picture, which compresses
# like a photograph rather than like a flat colour.
preview="$BENCH_OUT/thumb-preview.jpg"
[ -s "$preview" ] || convert -size 1620x1080 -seed 7 plasma:fractal -quality 85 "$preview"
card=$(bench_card "$build" thumb-card --photos "$pairs" --videos 0 --sidecars 0 \
  --raw-size 262144 --jpeg-size 65536 --seed 4 --preview "$preview")
library="$BENCH_OUT/thumb-library"
cache="$BENCH_OUT/thumb-cache"

# Real videos (h264, 1920x1080, 2 s), made once.
video_card="$BENCH_OUT/thumb-videos"
if [ ! -f "$video_card/.done" ]; then
  rm -rf "$video_card"
  mkdir -p "$video_card/DCIM/100CANON"
  for ((i = 1; i <= videos; i++)); do
    ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=2" -c:v libx264 \
      -preset veryfast -pix_fmt yuv420p "$video_card/DCIM/100CANON/MVI_$(printf %04d "$i").MP4"
  done
  touch "$video_card/.done"
fi

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

# First opening (empty cache) and second opening (the cache filled by the
# first), each the best of BENCH_RUNS runs. The card's files are in the page
# cache after their generation: a card read from a slow reader adds its
# reading time.
best_first="" best_all="" best_line="" best_plan=""
for ((run = 0; run < BENCH_RUNS; run++)); do
  rm -rf "$cache"
  line=$("$build/bench/thumb_bench" "$card" "$library" "$cache" 2)
  all=$(field all "$line")
  if [ -z "$best_all" ] || awk -v a="$all" -v b="$best_all" 'BEGIN { exit !(a < b) }'; then
    best_all=$all best_first=$(field first "$line") best_line=$line best_plan=$(field plan "$line")
  fi
done
[ "$(field none "$best_line")" = 0 ] || bench_fail "some RAWs gave no thumbnail: $best_line"
peak_kib=$(field peak_kib "$best_line")
cpu_s=$(field cpu "$best_line")
again_first="" again_all=""
for ((run = 0; run < BENCH_RUNS; run++)); do
  line=$("$build/bench/thumb_bench" "$card" "$library" "$cache" 2)
  all=$(field all "$line")
  if [ -z "$again_all" ] || awk -v a="$all" -v b="$again_all" 'BEGIN { exit !(a < b) }'; then
    again_all=$all again_first=$(field first "$line")
  fi
done

raws="$BENCH_OUT/thumb-raws.txt"
find "$card" -type f ! -name '*.JPG' | sort >"$raws"
with_exiftool() { exiftool -q -b -ThumbnailImage -@ "$raws" >/dev/null; }
exiftool_s=$(bench_best_seconds with_exiftool)

video_cache="$BENCH_OUT/thumb-video-cache"
video_best=""
for ((run = 0; run < BENCH_RUNS; run++)); do
  rm -rf "$video_cache"
  line=$("$build/bench/thumb_bench" "$video_card" "$library" "$video_cache" 2)
  [ "$(field made "$line")" = "$videos" ] || bench_fail "some videos gave no thumbnail: $line"
  all=$(field all "$line")
  if [ -z "$video_best" ] || awk -v a="$all" -v b="$video_best" 'BEGIN { exit !(a < b) }'; then
    video_best=$all
  fi
done
frames="$BENCH_OUT/thumb-frames"
with_ffmpeg() {
  rm -rf "$frames"
  mkdir -p "$frames"
  local f n=0
  for f in "$video_card"/DCIM/100CANON/*.MP4; do
    n=$((n + 1))
    ffmpeg -v error -i "$f" -frames:v 1 -vf scale=256:-1 -y "$frames/$n.jpg"
  done
}
ffmpeg_s=$(bench_best_seconds with_ffmpeg)

awk -v pairs="$pairs" -v first="$best_first" -v all="$best_all" -v again_first="$again_first" \
  -v again_all="$again_all" -v exiftool="$exiftool_s" -v kib="$peak_kib" -v videos="$videos" \
  -v video="$video_best" -v ffmpeg="$ffmpeg_s" -v plan="$best_plan" -v cpu="$cpu_s" 'BEGIN {
  rate = pairs / all; peer = pairs / exiftool
  printf "card of %d RAW+JPEG pairs (1620x1080 previews), 2 threads:\n", pairs
  printf "  first screen (40 thumbnails): %.2f s (goal < 1 s) %s\n", first, (first < 1 ? "ok" : "MISSED")
  printf "  whole card: %.2f s (goal < 10 s) %s, %.0f thumbnails/s\n", all, (all < 10 ? "ok" : "MISSED"), rate
  printf "  exiftool -b -ThumbnailImage (extraction only): %.2f s, %.0f previews/s\n", exiftool, peer
  printf "  thumbnails vs exiftool extraction: %.1fx (goal >= 5x) %s\n", rate / peer, (rate / peer >= 5 ? "ok" : "MISSED")
  printf "  of which planning %.2f s; thumbnails after it: %.0f/s, %.1fx exiftool\n", plan, pairs / (all - plan), pairs / (all - plan) / peer
  printf "  processor time of the run (user+system): %.2f s\n", cpu
  printf "  second opening from the cache: first screen %.2f s, whole card %.2f s (goal < 1 s) %s\n", again_first, again_all, (again_all < 1 ? "ok" : "MISSED")
  printf "  second opening vs first: %.1fx faster\n", all / again_all
  printf "  peak memory of the engine side: %.0f MiB\n", kib / 1024
  printf "video frames, %d h264 1080p videos: %.2f s, ffmpeg -frames:v 1: %.2f s, %.1fx\n", videos, video, ffmpeg, ffmpeg / video
}'
