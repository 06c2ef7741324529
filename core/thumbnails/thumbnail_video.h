// The video side of the thumbnails, and the step both sides share. Internal
// to the thumbnail module.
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

// A thumbnail of packed RGB pixels (3 bytes each, rows without padding).
Result<Thumbnail> thumbnail_from_rgb(std::span<const uint8_t> rgb, int width, int height,
                                     int long_side);

}  // namespace trovana
