// The thumbnail maker on outside bytes: a preview decoded at a reduced scale
// (libjpeg-turbo), the previews Exiv2 finds in a photo file, and the picture
// a HEIF file's meta box names for its thumbnail.
//
// Properties: a thumbnail made is never larger than asked on its long side,
// never empty, and its JPEG decodes to the size it states; bytes that do not
// decode give "no preview", never a crash, a leak or a huge allocation; the
// HEIF picture chosen lies inside the file, or inside the meta box's data.
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "thumbnails/heif_items.h"
#include "thumbnails/thumbnail.h"

using namespace trovana;

namespace {

void check(const Result<Thumbnail>& made, int long_side, std::span<const uint8_t> input) {
  if (!made.has_value()) {
    FUZZ_CHECK(made.error().message == "no preview", made.error().message);
    return;
  }
  const Thumbnail& t = made.value();
  FUZZ_CHECK(t.width > 0 && t.height > 0,
             fuzz::printable({reinterpret_cast<const char*>(input.data()), input.size()}));
  FUZZ_CHECK(std::max(t.width, t.height) <= long_side,
             std::to_string(t.width) + "x" + std::to_string(t.height));
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(t.jpeg.data()));
  const int read =
      tjDecompressHeader3(handle, data, t.jpeg.size(), &width, &height, &subsampling, &colorspace);
  tjDestroy(handle);
  FUZZ_CHECK(read == 0 && width == t.width && height == t.height, "the thumbnail does not decode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // The first byte picks the size and the orientation, so that both vary.
  const int long_side = size > 0 ? 16 + data[0] % 241 : 256;
  const int orientation = size > 1 ? data[1] % 10 : 1;
  check(thumbnail_from_jpeg(bytes, long_side, orientation), long_side, bytes);

  // A HEIF file's start: its meta box, after the ftyp box when there is one.
  std::span<const uint8_t> meta = bytes;
  if (size >= 8 && std::string_view(reinterpret_cast<const char*>(data) + 4, 4) == "ftyp") {
    const size_t ftyp =
        size_t{data[0]} << 24 | size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3];
    meta = ftyp <= size ? bytes.subspan(ftyp) : std::span<const uint8_t>();
  }
  // The file is taken to be twice the input, so that offsets past the input
  // can be named too.
  if (const auto choice = choose_heif_picture(meta, 2 * size, long_side)) {
    const uint64_t limit = choice->in_meta ? choice->meta_data.size() : 2 * size;
    uint64_t total = 0;
    for (const auto& [offset, length] : choice->extents) {
      FUZZ_CHECK(length > 0 && offset <= limit && length <= limit - offset, "an extent outside");
      total += length;
    }
    FUZZ_CHECK(total > 0 && !choice->picture.config.empty(), "an empty picture chosen");
    FUZZ_CHECK(choice->picture.width > 0 && choice->picture.height > 0 &&
                   choice->picture.orientation >= 1 && choice->picture.orientation <= 8,
               "a picture without a size or turn");
  }

  // One input in four goes through a file, as a JPEG and as a RAW: Exiv2's
  // preview finder, then the same decode.
  if (size > 2 && data[2] % 4 == 0) {
    static const std::filesystem::path folder = [] {
      auto path = std::filesystem::temp_directory_path() /
                  ("trovana-thumbnail-fuzz-" + std::to_string(::getpid()));
      std::filesystem::create_directories(path);
      return path;
    }();
    for (const char* name : {"input.jpg", "input.nef"}) {
      const auto path = folder / name;
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
      check(make_thumbnail(path, long_side), long_side, bytes);
    }
  }
  return 0;
}
