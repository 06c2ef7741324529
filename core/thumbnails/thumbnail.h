// Thumbnails of a card's files, made from the previews the files carry: the
// EXIF thumbnail or a larger embedded JPEG of JPEG and RAW files, the
// thumbnail picture of a HEIF file (HEVC or AV1), or a frame of a video. A
// JPEG preview is decoded at a reduced scale (libjpeg-turbo), the others by
// FFmpeg, and scaled to the thumbnail's size; the thumbnail is JPEG bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace trovana {

// The long side of a thumbnail when the caller names none.
inline constexpr int kThumbnailSize = 256;

// The long sides the card view asks for: its tile's width in device pixels
// rounded up to one of these, so that the disk cache holds few sizes of a
// file. 160 covers a tile on a standard display (an EXIF thumbnail does),
// 320 and 480 the same tile on a 2x and 3x one.
inline constexpr int kThumbnailSteps[] = {160, 320, 480};
// What a request without a usable size gets: sharp on a 2x display.
inline constexpr int kDefaultThumbnailStep = 320;
// Requests above this are not a tile's size: the default instead.
inline constexpr int kMaxAskedThumbnailSize = 8192;

// The step that covers `wanted` device pixels: the smallest at least as
// large, the largest when none is. A size of 0 or less, or above
// kMaxAskedThumbnailSize, gives kDefaultThumbnailStep.
int thumbnail_step(int wanted);

// The files of a group its thumbnail may come from, cheapest first: RAW
// photos (their embedded previews, found by a short walk of their
// directories), then JPEG files (their EXIF thumbnail, or the whole picture
// decoded when it is too small), then other photos, then videos (a frame
// decoded). Sidecars and files of no known kind are left out. The caller
// tries them in turn until one gives a thumbnail: a RAW without a preview
// falls back to its JPEG.
std::vector<std::string> thumbnail_candidates(const std::vector<std::string>& members);

struct Thumbnail {
  std::string jpeg;  // a baseline JPEG, upright (the file's orientation applied)
  int width = 0;
  int height = 0;
  // The long side of the preview decoded for it (before the file's
  // orientation); 0 when it came from the disk cache.
  int source_side = 0;
};

// The thumbnail of a photo or video file, at most `long_side` pixels on its
// long side (smaller only when the preview is smaller), from the smallest
// preview the file carries whose long side covers `long_side` (the EXIF
// thumbnail included); a larger one is decoded only when no smaller one
// covers it. Black bands a camera put around a small preview are cut off.
// Fails with "no preview" when the file carries no preview that decodes:
// the card view shows a placeholder tile. Safe to call from several threads
// at once.
Result<Thumbnail> make_thumbnail(const std::filesystem::path& file, int long_side = kThumbnailSize);

// A thumbnail of the JPEG `bytes`, turned by the EXIF `orientation` (1-8;
// other values leave it as it is). Fails with "no preview" when the bytes do
// not decode, or decode only in part (a truncated preview).
Result<Thumbnail> thumbnail_from_jpeg(std::span<const uint8_t> bytes, int long_side,
                                      int orientation = 1);

}  // namespace trovana
