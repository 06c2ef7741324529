// The JPEG segment walker: jpeg_image_offset on a file and jpeg_image_offset_in
// on the same bytes in memory, and the image-data comparison built on it.
//
// Properties: both entry points agree with an independent walk of the
// segment headers; an offset found points at an FF DA marker whose 4-byte
// header lies inside the data; with one more metadata segment inserted after
// the start-of-image marker the offset moves by that segment's size, and
// (for one input in sixteen: they hash files) the two files hold the same
// image for same_jpeg_image and same_content.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "transfer/fsops.h"

using namespace trovana;

namespace {

std::optional<uint64_t> reference_offset(std::span<const uint8_t> b) {
  if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  uint64_t position = 2;
  while (position + 4 <= b.size()) {
    if (b[position] != 0xFF) return std::nullopt;
    if (b[position + 1] == 0xDA) return position;
    position += 2 + (static_cast<uint64_t>(b[position + 2]) << 8 | b[position + 3]);
  }
  return std::nullopt;
}

std::string show(const std::optional<uint64_t>& offset) {
  return offset ? std::to_string(*offset) : "none";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file;
  static fuzz::MemoryFile edited;
  const std::span<const uint8_t> bytes(data, size);

  const auto expected = reference_offset(bytes);
  const auto in_memory = jpeg_image_offset_in(bytes);
  const std::string path = file.hold(bytes);
  const auto on_disk = jpeg_image_offset(path);
  FUZZ_CHECK(in_memory == expected,
             "in memory " + show(in_memory) + ", expected " + show(expected));
  FUZZ_CHECK(on_disk == expected, "file " + show(on_disk) + ", expected " + show(expected));
  if (!expected) return 0;
  FUZZ_CHECK(*expected + 4 <= size && data[*expected] == 0xFF && data[*expected + 1] == 0xDA,
             "offset " + show(expected));

  // Another program rewrote the metadata: a comment segment added up front.
  // The segment length comes from the input, so that short and long segments occur.
  const size_t body = size >= 3 ? data[2] % 64 : 0;
  std::vector<uint8_t> rewritten = {0xFF, 0xD8, 0xFF, 0xFE, 0, static_cast<uint8_t>(body + 2)};
  rewritten.insert(rewritten.end(), body, 'c');
  rewritten.insert(rewritten.end(), bytes.begin() + 2, bytes.end());
  const auto moved = jpeg_image_offset_in(rewritten);
  FUZZ_CHECK(moved == *expected + 4 + body,
             "rewritten " + show(moved) + ", original " + show(expected));

  // The comparisons hash whole files through 1 MiB buffers, which costs a
  // hundred times the walk: only one input in sixteen (chosen by its bytes,
  // so that a failure replays) goes through them.
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i) sum += data[i];
  if (sum % 16 != 0) return 0;
  const std::string edited_path = edited.hold(rewritten);
  FUZZ_CHECK(same_jpeg_image(path, edited_path), "same_jpeg_image after a metadata edit");
  FUZZ_CHECK(same_content(path, edited_path), "same_content after a metadata edit");
  return 0;
}
