// Thumbnails of a card's files, made from the previews the files carry: the
// EXIF thumbnail or a larger embedded JPEG of JPEG and RAW files, or a frame
// of a video. The preview is decoded at a reduced scale (libjpeg-turbo) and
// scaled to the thumbnail's size; the thumbnail is JPEG bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/result.h"

namespace trovana {

// The long side of the card view's tiles, twice their size on the page so
// that a HiDPI screen shows them sharp.
inline constexpr int kThumbnailSize = 256;

struct Thumbnail {
  std::string jpeg;  // a baseline JPEG, upright (the file's orientation applied)
  int width = 0;
  int height = 0;
};

// The thumbnail of a photo or video file, at most `long_side` pixels on its
// long side (smaller only when the preview is smaller). Fails with "no
// preview" when the file carries no preview that decodes: the card view
// shows a placeholder tile. Safe to call from several threads at once.
Result<Thumbnail> make_thumbnail(const std::filesystem::path& file, int long_side = kThumbnailSize);

// A thumbnail of the JPEG `bytes`, turned by the EXIF `orientation` (1-8;
// other values leave it as it is). Fails with "no preview" when the bytes do
// not decode, or decode only in part (a truncated preview).
Result<Thumbnail> thumbnail_from_jpeg(std::span<const uint8_t> bytes, int long_side,
                                      int orientation = 1);

}  // namespace trovana
