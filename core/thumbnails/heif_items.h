// The coded pictures a HEIF file (HEIC, HIF, AVIF) holds for a thumbnail:
// the thumbnail items of its primary picture, found in its meta box. Internal
// to the thumbnail module; the decoding is FFmpeg's (thumbnail_video.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace trovana {

struct HeifPicture {
  enum class Codec { hevc, av1 };
  Codec codec = Codec::hevc;
  std::vector<uint8_t> config;  // the hvcC or av1C record: the decoder's setup
  std::vector<uint8_t> data;    // the coded picture (length-prefixed NAL units, or OBUs)
  int width = 0;                // as coded (ispe), before the turn
  int height = 0;
  int orientation = 1;  // the item's turn and mirror (irot, imir) as an EXIF orientation
};

// The picture to draw a `long_side` thumbnail from, parsed from the meta box
// `meta` (its whole bytes, header included) of a file of `file_size` bytes:
// the smallest thumbnail item that covers `long_side`, else the largest one;
// the primary picture itself only when it has no thumbnail and is one coded
// picture (not a grid of tiles). The picture's bytes are left empty: their
// place is in `extents` (offset in the file, length), or in the meta box's
// own data (idat) when `in_meta` is set, where the offsets count from the
// start of that data. None when the file holds no such picture.
struct HeifChoice {
  HeifPicture picture;
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  bool in_meta = false;
  std::span<const uint8_t> meta_data;  // the idat payload within `meta`, when in_meta
};
std::optional<HeifChoice> choose_heif_picture(std::span<const uint8_t> meta, uint64_t file_size,
                                              int long_side);

// The chosen picture of the HEIF file `path`, its bytes read. None when the
// file is no HEIF file or holds no picture to draw from.
std::optional<HeifPicture> read_heif_picture(const std::filesystem::path& path, int long_side);

}  // namespace trovana
