#!/usr/bin/env bash
# The card view's benchmark: thumbnails of a card of 2,000 RAW+JPEG pairs whose
# RAWs carry, as cameras write them, a 160x120 JPEG thumbnail in IFD1 and a
# 1620x1080 JPEG preview in IFD2, and whose JPEGs carry the same 160x120
# thumbnail in their Exif segment. They are made as the window makes them
# (bench/thumb_bench: planning, then each group's thumbnail in the view's
# order on 2 threads through the disk cache, from the group's files in the
# window's order and at the size the page asks): at 160 pixels, what a tile
# asks on a standard display, and at 320, what it asks on a 2x display. Side
# by side with exiftool extracting the RAWs' IFD1 thumbnails (-b
# -ThumbnailImage, the 160x120 JPEG, one process for the whole card:
# extraction only, no decoding or scaling), and the frames of real videos
# against ffmpeg's one-frame extraction (one process a video, as a script
# would run it).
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

card=$(bench_thumb_card "$build" "$pairs")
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

# For each size: the first opening (empty cache) and the second opening (the
# cache filled by the first), each the best of BENCH_RUNS runs. The card's
# files are in the page cache after their generation: a card read from a
# slow reader adds its reading time.
declare -A first_of all_of line_of plan_of again_first_of again_all_of
for size in 160 320; do
  best_all=""
  for ((run = 0; run < BENCH_RUNS; run++)); do
    rm -rf "$cache"
    line=$("$build/bench/thumb_bench" "$card" "$library" "$cache" 2 40 "$size")
    all=$(field all "$line")
    if [ -z "$best_all" ] || awk -v a="$all" -v b="$best_all" 'BEGIN { exit !(a < b) }'; then
      best_all=$all
      first_of[$size]=$(field first "$line") line_of[$size]=$line plan_of[$size]=$(field plan "$line")
    fi
  done
  all_of[$size]=$best_all
  [ "$(field none "${line_of[$size]}")" = 0 ] || bench_fail "some RAWs gave no thumbnail: ${line_of[$size]}"
  again_all=""
  for ((run = 0; run < BENCH_RUNS; run++)); do
    line=$("$build/bench/thumb_bench" "$card" "$library" "$cache" 2 40 "$size")
    all=$(field all "$line")
    if [ -z "$again_all" ] || awk -v a="$all" -v b="$again_all" 'BEGIN { exit !(a < b) }'; then
      again_all=$all again_first_of[$size]=$(field first "$line")
    fi
  done
  again_all_of[$size]=$again_all
done

raws="$BENCH_OUT/thumb-raws.txt"
find "$card" -type f ! -name '*.JPG' | sort >"$raws"
with_exiftool() { exiftool -q -b -ThumbnailImage -@ "$raws" >/dev/null; }
exiftool_s=$(bench_best_seconds with_exiftool)

video_cache="$BENCH_OUT/thumb-video-cache"
video_best=""
for ((run = 0; run < BENCH_RUNS; run++)); do
  rm -rf "$video_cache"
  line=$("$build/bench/thumb_bench" "$video_card" "$library" "$video_cache" 2 40 320)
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
    ffmpeg -v error -i "$f" -frames:v 1 -vf scale=320:-1 -y "$frames/$n.jpg"
  done
}
ffmpeg_s=$(bench_best_seconds with_ffmpeg)

for size in 160 320; do
  line=${line_of[$size]}
  awk -v pairs="$pairs" -v size="$size" -v first="${first_of[$size]}" -v all="${all_of[$size]}" \
    -v again_first="${again_first_of[$size]}" -v again_all="${again_all_of[$size]}" \
    -v exiftool="$exiftool_s" -v kib="$(field peak_kib "$line")" -v plan="${plan_of[$size]}" \
    -v cpu="$(field cpu "$line")" 'BEGIN {
    rate = pairs / all; peer = pairs / exiftool
    printf "card of %d RAW+JPEG pairs (160x120 thumbnails, 1620x1080 previews), tiles of %d px, 2 threads:\n", pairs, size
    printf "  first screen (40 thumbnails): %.2f s (goal < 1 s) %s\n", first, (first < 1 ? "ok" : "MISSED")
    printf "  whole card: %.2f s (goal < 10 s) %s, %.0f thumbnails/s\n", all, (all < 10 ? "ok" : "MISSED"), rate
    printf "  exiftool -b -ThumbnailImage of the RAWs (extraction only): %.2f s, %.0f thumbnails/s\n", exiftool, peer
    printf "  thumbnails vs exiftool extraction: %.1fx (goal >= 5x) %s\n", rate / peer, (rate / peer >= 5 ? "ok" : "MISSED")
    printf "  of which planning %.2f s; thumbnails after it: %.0f/s, %.1fx exiftool\n", plan, pairs / (all - plan), pairs / (all - plan) / peer
    printf "  processor time of the run (user+system): %.2f s\n", cpu
    printf "  second opening from the cache: first screen %.2f s, whole card %.2f s (goal < 1 s) %s\n", again_first, again_all, (again_all < 1 ? "ok" : "MISSED")
    printf "  second opening vs first: %.1fx faster\n", all / again_all
    printf "  peak memory of the engine side: %.0f MiB\n", kib / 1024
  }'
done
awk -v videos="$videos" -v video="$video_best" -v ffmpeg="$ffmpeg_s" 'BEGIN {
  printf "video frames, %d h264 1080p videos: %.2f s, ffmpeg -frames:v 1: %.2f s, %.1fx\n", videos, video, ffmpeg, ffmpeg / video
}'
