// The FFmpeg side of the thumbnails (a video's frame, a HEIF file's coded
// thumbnail), and the step both sides share. Internal to the thumbnail module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.h"
#include "thumbnails/thumbnail.h"

namespace trovana {

// The first picture of the video's main track, decoded by FFmpeg (loaded on
// first use). Fails with "no preview" when FFmpeg is missing or the track
// does not decode.
Result<Thumbnail> video_thumbnail(const std::filesystem::path& file, int long_side);

// The thumbnail picture a HEIF file (HEIC, HIF, AVIF) carries for its
// primary picture, decoded by FFmpeg: the smallest that covers `long_side`.
// Fails with "no preview" when there is none or it does not decode.
Result<Thumbnail> heif_thumbnail(const std::filesystem::path& file, int long_side);

// A thumbnail of packed RGB pixels (3 bytes each, rows without padding),
// turned by the EXIF `orientation`.
Result<Thumbnail> thumbnail_from_rgb(std::span<const uint8_t> rgb, int width, int height,
                                     int long_side, int orientation = 1);

}  // namespace trovana
