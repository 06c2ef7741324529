#include "thumbnails/thumbnail.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "metadata/capture.h"
#include "plan/scan.h"
#include "platform/file.h"
#include "thumbnails/thumbnail_video.h"

namespace trovana {

namespace fs = std::filesystem;

namespace {

// A JPEG file decoded itself (when it carries no large enough preview) is
// read whole; no camera writes one near this size.
constexpr uint64_t kMaxJpegFileBytes = 64ull << 20;
// What a decode may allocate, whatever the header claims: a preview scaled
// down by libjpeg-turbo to at most this many pixels.
constexpr uint64_t kMaxDecodedPixels = 16ull << 20;
constexpr int kQuality = 85;

Error no_preview() { return Error("no preview"); }

struct TurboHandle {
  explicit TurboHandle(tjhandle handle) : handle(handle) {}
  TurboHandle(const TurboHandle&) = delete;
  TurboHandle& operator=(const TurboHandle&) = delete;
  ~TurboHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
  tjhandle handle;
};

// Each thread keeps one decoder and one encoder: making them for every
// thumbnail costs their allocations each time. A handle is reset by each
// call that uses it, so one failed decode does not spoil the next.
tjhandle thread_decoder() {
  static thread_local const TurboHandle decoder(tjInitDecompress());
  return decoder.handle;
}

tjhandle thread_encoder() {
  static thread_local const TurboHandle encoder(tjInitCompress());
  return encoder.handle;
}

// Packed RGB pixels (3 bytes each, rows without padding), in one of the
// calling thread's scratch buffers.
struct Pixels {
  int width = 0;
  int height = 0;
  uint8_t* rgb = nullptr;
  size_t bytes() const { return static_cast<size_t>(width) * static_cast<size_t>(height) * 3; }
};

// The buffers one thumbnail passes through, kept by each thread between
// thumbnails: a fresh large buffer each time cost more in zero-filling and
// page faults than the scaling itself. Buffers beyond kKeptScratch are let
// go after each thumbnail, so a huge preview does not stay in memory.
enum class Scratch { file, decoded, shrunk, oriented, count };
constexpr size_t kKeptScratch = 4u << 20;

std::vector<uint8_t>& scratch(Scratch role) {
  static thread_local std::array<std::vector<uint8_t>, static_cast<size_t>(Scratch::count)> buffers;
  return buffers[static_cast<size_t>(role)];
}

uint8_t* scratch_of_size(Scratch role, size_t size) {
  std::vector<uint8_t>& buffer = scratch(role);
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

void release_large_scratch() {
  for (size_t i = 0; i < static_cast<size_t>(Scratch::count); ++i) {
    std::vector<uint8_t>& buffer = scratch(static_cast<Scratch>(i));
    if (buffer.capacity() > kKeptScratch) std::vector<uint8_t>().swap(buffer);
  }
}

// The smallest of libjpeg-turbo's scaling factors that still gives at least
// `long_side` pixels on the long side; the largest reduction otherwise.
tjscalingfactor scale_for(int width, int height, int long_side) {
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor best{1, 1};
  int best_side = std::max(width, height);
  for (int i = 0; i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    const int side = TJSCALED(std::max(width, height), f);
    if (side >= long_side && side < best_side) {
      best = f;
      best_side = side;
    }
  }
  return best;
}

std::optional<Pixels> decode_scaled(std::span<const uint8_t> bytes, int long_side,
                                    int& source_side) {
  if (bytes.size() < 4 || bytes.size() > kMaxJpegFileBytes) return std::nullopt;
  const tjhandle decoder = thread_decoder();
  if (decoder == nullptr) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(decoder, data, size, &width, &height, &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  source_side = std::max(width, height);
  const tjscalingfactor f = scale_for(width, height, long_side);
  Pixels pixels;
  pixels.width = TJSCALED(width, f);
  pixels.height = TJSCALED(height, f);
  if (static_cast<uint64_t>(pixels.width) * static_cast<uint64_t>(pixels.height) >
      kMaxDecodedPixels) {
    return std::nullopt;
  }
  pixels.rgb = scratch_of_size(Scratch::decoded, pixels.bytes());
  // A warning (a truncated or damaged stream) fails the decode too: half a
  // picture is worse than the placeholder.
  if (tjDecompress2(decoder, data, size, pixels.rgb, pixels.width, 0, pixels.height, TJPF_RGB,
                    TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) != 0) {
    return std::nullopt;
  }
  return pixels;
}

// Averages the source pixels each target pixel covers (a box filter): what
// the scaled decode leaves to reduce is at most a factor of two. Each target
// column's span of source columns is worked out once, and the rows' sums are
// gathered column by column, so the inner loop only adds.
Pixels shrink(const Pixels& source, int long_side) {
  const int side = std::max(source.width, source.height);
  if (side <= long_side) return source;
  Pixels out;
  out.width = std::max(1, static_cast<int>(int64_t{source.width} * long_side / side));
  out.height = std::max(1, static_cast<int>(int64_t{source.height} * long_side / side));
  out.rgb = scratch_of_size(Scratch::shrunk, out.bytes());
  const auto span_start = [](int i, int from, int to) {
    return static_cast<int>(int64_t{i} * from / to);
  };
  std::vector<int> x0(static_cast<size_t>(out.width) + 1);
  for (int x = 0; x <= out.width; ++x) x0[x] = span_start(x, source.width, out.width);
  std::vector<uint32_t> sums(static_cast<size_t>(out.width) * 3);
  const size_t row_bytes = static_cast<size_t>(source.width) * 3;
  for (int y = 0; y < out.height; ++y) {
    const int y0 = span_start(y, source.height, out.height);
    const int y1 = std::max(y0 + 1, span_start(y + 1, source.height, out.height));
    std::fill(sums.begin(), sums.end(), 0u);
    for (int sy = y0; sy < y1; ++sy) {
      const uint8_t* row = source.rgb + static_cast<size_t>(sy) * row_bytes;
      uint32_t* sum = sums.data();
      for (int x = 0; x < out.width; ++x, sum += 3) {
        const uint8_t* p = row + static_cast<size_t>(x0[x]) * 3;
        const uint8_t* end = row + static_cast<size_t>(std::max(x0[x] + 1, x0[x + 1])) * 3;
        for (; p < end; p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
    }
    uint8_t* target = out.rgb + static_cast<size_t>(y) * out.width * 3;
    const uint32_t rows = static_cast<uint32_t>(y1 - y0);
    for (int x = 0; x < out.width; ++x) {
      const uint32_t n = rows * static_cast<uint32_t>(std::max(1, x0[x + 1] - x0[x]));
      for (int c = 0; c < 3; ++c) {
        const uint32_t sum = sums[static_cast<size_t>(x) * 3 + c];
        target[x * 3 + c] = static_cast<uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

// Cameras fit a 3:2 picture into their 160x120 EXIF thumbnail with black
// bands above and below it; in a 4:3 tile those bands would show. Equal
// bands of black rows are cut off a small preview (a larger one is the
// picture's own shape), unless they leave less than half of it: a dark
// picture stays whole.
Pixels trim_bands(const Pixels& source) {
  constexpr int kMaxSideTrimmed = 320;
  constexpr uint8_t kBlack = 24;  // what JPEG coding leaves of black
  const int w = source.width, h = source.height;
  if (std::max(w, h) > kMaxSideTrimmed || h < 8) return source;
  const size_t row_bytes = static_cast<size_t>(w) * 3;
  const auto black_row = [&](int y) {
    const uint8_t* row = source.rgb + static_cast<size_t>(y) * row_bytes;
    return std::all_of(row, row + row_bytes, [](uint8_t v) { return v <= kBlack; });
  };
  int top = 0;
  while (top < h && black_row(top)) ++top;
  if (top == h) return source;
  int bottom = 0;
  while (black_row(h - 1 - bottom)) ++bottom;
  const int rest = h - top - bottom;
  if (top < 2 || bottom < 2 || std::abs(top - bottom) > 2 || rest < h / 2) return source;
  Pixels out = source;
  out.rgb += static_cast<size_t>(top) * row_bytes;
  out.height = rest;
  return out;
}

// Applies an EXIF orientation: the pixel shown at (x, y) of the upright
// picture is taken from where the stored picture holds it.
Pixels orient(const Pixels& source, int orientation) {
  if (orientation < 2 || orientation > 8) return source;
  const bool swap = orientation >= 5;
  Pixels out;
  out.width = swap ? source.height : source.width;
  out.height = swap ? source.width : source.height;
  out.rgb = scratch_of_size(Scratch::oriented, out.bytes());
  const int w = source.width, h = source.height;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
      }
      std::copy_n(&source.rgb[(static_cast<size_t>(sy) * w + sx) * 3], 3,
                  &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3]);
    }
  }
  return out;
}

// The encoder writes into a buffer each thread keeps, as large as a
// thumbnail of the card view's largest step can need: a buffer the library
// allocates itself for each thumbnail is mapped and unmapped each time, page
// faults included. A larger thumbnail gets a buffer of its own.
std::optional<std::string> encode(const Pixels& pixels) {
  const tjhandle encoder = thread_encoder();
  if (encoder == nullptr) return std::nullopt;
  struct Buffer {
    unsigned char* data = nullptr;
    unsigned long size = 0;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { tjFree(data); }
  };
  static thread_local Buffer kept;
  const unsigned long needed = tjBufSize(pixels.width, pixels.height, TJSAMP_420);
  if (kept.data == nullptr) {
    constexpr int kLargestStep =
        std::max({kThumbnailSteps[0], kThumbnailSteps[1], kThumbnailSteps[2], kThumbnailSize});
    kept.size = tjBufSize(kLargestStep, kLargestStep, TJSAMP_420);
    kept.data = tjAlloc(static_cast<int>(kept.size));
    if (kept.data == nullptr) kept.size = 0;
  }
  const bool reuse =
      kept.data != nullptr && needed != static_cast<unsigned long>(-1) && needed <= kept.size;
  unsigned char* out = reuse ? kept.data : nullptr;
  unsigned long size = reuse ? kept.size : 0;
  if (tjCompress2(encoder, pixels.rgb, pixels.width, 0, pixels.height, TJPF_RGB, &out, &size,
                  TJSAMP_420, kQuality, TJFLAG_FASTDCT | (reuse ? TJFLAG_NOREALLOC : 0)) != 0) {
    if (!reuse) tjFree(out);
    return std::nullopt;
  }
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  if (!reuse) tjFree(out);
  return jpeg;
}

Result<std::string> read_jpeg_file(const fs::path& path) {
  auto opened = File::open_for_reading(path);
  if (!opened.has_value()) return no_preview();
  File& file = opened.value();
  const auto info = file.info();
  if (!info.has_value()) return no_preview();
  const uint64_t size = info.value().size;
  if (size == 0 || size > kMaxJpegFileBytes) return no_preview();
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto read = file.read(bytes.data() + got, bytes.size() - got);
    if (!read.has_value() || read.value() == 0) return no_preview();
    got += read.value();
  }
  return bytes;
}

// The previews Exiv2 finds in a photo (EXIF thumbnail, embedded JPEGs of a
// RAW), the file's orientation, and whether the file is a JPEG itself.
struct Previews {
  std::vector<std::string> jpegs;  // each preview's bytes, smallest first
  std::vector<int> long_sides;
  int orientation = 1;
  bool file_is_jpeg = false;
};

// Exiv2 0.27 hands its objects over in std::auto_ptr (its AutoPtr types), which
// C++11 deprecated; clang warns where they are named, g++ does not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Previews find_previews(const fs::path& path) {
  // The metadata reader sets Exiv2 up once for the process (quiet, BMFF
  // files on, the XMP toolkit made thread-safe): making one does that.
  [[maybe_unused]] static const bool ready = [] {
    const MetadataReader reader;
    return true;
  }();
  Previews found;
  try {
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path.string()));
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
    if (image.get() == nullptr) return found;
    found.file_is_jpeg = image->imageType() == Exiv2::ImageType::jpeg;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (orientation != exif.end() && orientation->count() > 0) {
      found.orientation = static_cast<int>(orientation->toLong());
    }
    Exiv2::PreviewManager manager(*image);
    // Smallest first: the first one at least `long_side` wide is the
    // cheapest to decode.
    for (const Exiv2::PreviewProperties& properties : manager.getPreviewProperties()) {
      if (properties.mimeType_ != "image/jpeg") continue;
      // A preview larger than a camera's own JPEG is a damaged size field.
      if (properties.size_ == 0 || properties.size_ > kMaxJpegFileBytes) continue;
      const Exiv2::PreviewImage preview = manager.getPreviewImage(properties);
      found.jpegs.emplace_back(reinterpret_cast<const char*>(preview.pData()), preview.size());
      found.long_sides.push_back(static_cast<int>(std::max(properties.width_, properties.height_)));
    }
  } catch (const std::exception&) {
    // Exiv2 gives up on damaged files with an exception: what was found
    // before it is kept.
  }
  return found;
}
#pragma GCC diagnostic pop

std::span<const uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// ---------------------------------------------------------------------------
// The previews a TIFF-structured RAW names itself, found without Exiv2: the
// JPEGInterchangeFormat and its length in IFD0, the next IFDs and the
// SubIFDs, where cameras keep their thumbnail and larger previews. Exiv2
// parses the whole metadata, maker notes included, which costs more than the
// decode of the preview; this reads a few directories. Bounded: at most
// kMaxDirectories directories of at most 512 entries, each read once.

constexpr int kMaxDirectories = 16;
constexpr uint16_t kMaxEntries = 512;

struct TiffWalk {
  const File* file = nullptr;
  bool big_endian = false;
  uint64_t file_size = 0;
  std::vector<std::pair<uint64_t, uint64_t>> previews;  // offset, length
  int orientation = 1;
  std::vector<uint32_t> seen;

  bool read_at(uint64_t offset, void* buffer, size_t size) const {
    if (offset > file_size || size > file_size - offset) return false;
    size_t got = 0;
    while (got < size) {
      const auto n = file->read_at(static_cast<char*>(buffer) + got, size - got, offset + got);
      if (!n.has_value() || n.value() == 0) return false;
      got += n.value();
    }
    return true;
  }
  uint16_t u16(const uint8_t* p) const {
    return big_endian ? static_cast<uint16_t>(p[0] << 8 | p[1])
                      : static_cast<uint16_t>(p[1] << 8 | p[0]);
  }
  uint32_t u32(const uint8_t* p) const {
    return big_endian ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                      : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  // A SHORT or LONG value held in the entry's value field.
  std::optional<uint32_t> number(const uint8_t* entry) const {
    const uint16_t type = u16(entry + 2);
    if (type == 3) return u16(entry + 8);
    if (type == 4 || type == 13) return u32(entry + 8);
    return std::nullopt;
  }

  void add_preview(std::optional<uint32_t> start, std::optional<uint32_t> length) {
    if (!start || !length || *length == 0 || *length > kMaxJpegFileBytes) return;
    for (const auto& known : previews)
      if (known.first == *start) return;
    previews.emplace_back(*start, *length);
  }

  void directory(uint32_t offset, bool first) {
    if (offset == 0 || seen.size() >= kMaxDirectories ||
        std::find(seen.begin(), seen.end(), offset) != seen.end()) {
      return;
    }
    seen.push_back(offset);
    uint8_t count_bytes[2];
    if (!read_at(offset, count_bytes, 2)) return;
    const uint16_t count = std::min(u16(count_bytes), kMaxEntries);
    std::vector<uint8_t> entries(size_t{count} * 12 + 4);
    if (!read_at(offset + 2, entries.data(), entries.size())) return;
    std::optional<uint32_t> start, length, compression, strip, strip_length;
    std::vector<uint32_t> children;
    for (uint16_t i = 0; i < count; ++i) {
      const uint8_t* entry = &entries[size_t{i} * 12];
      const uint16_t tag = u16(entry);
      if (tag == 0x0201) start = number(entry);
      if (tag == 0x0202) length = number(entry);
      if (tag == 0x0103) compression = number(entry);
      // A picture kept in one strip (StripOffsets, StripByteCounts).
      if (tag == 0x0111 && u32(entry + 4) == 1) strip = number(entry);
      if (tag == 0x0117 && u32(entry + 4) == 1) strip_length = number(entry);
      if (tag == 0x0112 && first) orientation = number(entry).value_or(1);
      if (tag == 0x014A) {
        const uint32_t n = std::min<uint32_t>(u32(entry + 4), 8);
        if (n == 1) {
          if (auto child = number(entry)) children.push_back(*child);
        } else if (n > 1) {
          uint8_t list[32];
          if (read_at(u32(entry + 8), list, n * 4))
            for (uint32_t k = 0; k < n; ++k) children.push_back(u32(list + 4 * k));
        }
      }
    }
    add_preview(start, length);
    // A JPEG-compressed directory in one strip: the large preview of some
    // cameras (in IFD0 or a SubIFD), or their RAW data as lossless JPEG,
    // which jpeg_size turns away.
    if (compression == 6u || compression == 7u) add_preview(strip, strip_length);
    for (uint32_t child : children) directory(child, false);
    directory(u32(&entries[size_t{count} * 12]), false);
  }

  // The width and height in the frame header of the JPEG stored at
  // `offset`, found by walking its segments' markers; nothing when it is
  // not a JPEG, or its markers run out of its `length` before the frame.
  std::optional<std::pair<int, int>> jpeg_size(uint64_t offset, uint64_t length) const {
    constexpr int kMaxSegments = 64;
    uint8_t soi[2];
    if (length < 4 || !read_at(offset, soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8)
      return std::nullopt;
    uint64_t at = 2;
    for (int segment = 0; segment < kMaxSegments && at + 4 <= length; ++segment) {
      uint8_t marker[4];
      if (!read_at(offset + at, marker, 4) || marker[0] != 0xFF) return std::nullopt;
      const uint8_t kind = marker[1];
      if (kind == 0xFF) {  // fill byte
        at += 1;
        continue;
      }
      if (kind == 0x01 || (kind >= 0xD0 && kind <= 0xD7)) {  // no length
        at += 2;
        continue;
      }
      if (kind == 0xDA || kind == 0xD9) return std::nullopt;  // scan or end before a frame
      const bool frame =
          kind >= 0xC0 && kind <= 0xCF && kind != 0xC4 && kind != 0xC8 && kind != 0xCC;
      if (frame) {
        // Only the frames libjpeg-turbo decodes: baseline, extended and
        // progressive, Huffman or arithmetic coded; not lossless.
        if (kind == 0xC3 || kind == 0xC5 || kind == 0xC6 || kind == 0xC7 || kind == 0xCB ||
            kind == 0xCD || kind == 0xCE || kind == 0xCF) {
          return std::nullopt;
        }
        uint8_t header[5];
        if (at + 9 > length || !read_at(offset + at + 4, header, 5)) return std::nullopt;
        const int height = header[1] << 8 | header[2];
        const int width = header[3] << 8 | header[4];
        if (width == 0 || height == 0) return std::nullopt;
        return std::pair{width, height};
      }
      at += 2 + (uint64_t{marker[2]} << 8 | marker[3]);
    }
    return std::nullopt;
  }
};

// The thumbnail from the smallest preview of a TIFF-structured file that is
// large enough and decodes; nothing when there is none (Exiv2 then looks).
std::optional<Thumbnail> tiff_preview_thumbnail(const fs::path& path, int long_side) {
  auto opened = File::open_for_reading(path);
  if (!opened.has_value()) return std::nullopt;
  const File& file = opened.value();
  const auto info = file.info();
  if (!info.has_value() || info.value().size < 8) return std::nullopt;
  TiffWalk walk;
  walk.file = &file;
  walk.file_size = info.value().size;
  uint8_t header[8];
  if (!walk.read_at(0, header, 8)) return std::nullopt;
  if (header[0] == 'M' && header[1] == 'M') {
    walk.big_endian = true;
  } else if (header[0] != 'I' || header[1] != 'I') {
    return std::nullopt;
  }
  walk.directory(walk.u32(header + 4), true);

  // Each preview's size from its header; the smallest large enough first.
  // Only the markers before the frame header are read, not the previews.
  struct Candidate {
    uint64_t offset = 0;
    uint64_t length = 0;
    int side = 0;
  };
  std::vector<Candidate> candidates;
  for (const auto& [offset, length] : walk.previews) {
    const auto size = walk.jpeg_size(offset, length);
    if (!size) continue;
    const int side = std::max(size->first, size->second);
    if (side >= long_side) candidates.push_back(Candidate{offset, length, side});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.side < b.side; });
  for (const Candidate& candidate : candidates) {
    uint8_t* bytes = scratch_of_size(Scratch::file, candidate.length);
    if (!walk.read_at(candidate.offset, bytes, candidate.length)) continue;
    auto made = thumbnail_from_jpeg({bytes, candidate.length}, long_side, walk.orientation);
    if (made.has_value()) return std::move(made).value();
  }
  return std::nullopt;
}

bool is_heif(const fs::path& path) {
  const std::string extension = extension_of(path_to_utf8(path.filename()));
  return extension == "heic" || extension == "heif" || extension == "hif" || extension == "avif";
}

Result<Thumbnail> photo_thumbnail(const fs::path& path, int long_side) {
  if (auto quick = tiff_preview_thumbnail(path, long_side)) return std::move(*quick);
  const Previews previews = find_previews(path);
  // Previews at least as large as wanted, smallest first; then the JPEG file
  // itself; then the smaller previews, largest first.
  std::vector<size_t> large, small;
  for (size_t i = 0; i < previews.jpegs.size(); ++i) {
    // Exiv2 gives no size for some previews: decoding tells.
    (previews.long_sides[i] == 0 || previews.long_sides[i] >= long_side ? large : small)
        .push_back(i);
  }
  std::reverse(small.begin(), small.end());
  for (size_t i : large) {
    auto made = thumbnail_from_jpeg(as_bytes(previews.jpegs[i]), long_side, previews.orientation);
    if (made.has_value()) return made;
  }
  if (previews.file_is_jpeg) {
    if (auto bytes = read_jpeg_file(path); bytes.has_value()) {
      auto made = thumbnail_from_jpeg(as_bytes(bytes.value()), long_side, previews.orientation);
      if (made.has_value()) return made;
    }
  }
  for (size_t i : small) {
    auto made = thumbnail_from_jpeg(as_bytes(previews.jpegs[i]), long_side, previews.orientation);
    if (made.has_value()) return made;
  }
  return no_preview();
}

}  // namespace

Result<Thumbnail> thumbnail_from_jpeg(std::span<const uint8_t> bytes, int long_side,
                                      int orientation) {
  if (long_side <= 0) return no_preview();
  int source_side = 0;
  const auto decoded = decode_scaled(bytes, long_side, source_side);
  if (!decoded) return no_preview();
  const Pixels pixels = orient(shrink(trim_bands(*decoded), long_side), orientation);
  auto jpeg = encode(pixels);
  release_large_scratch();
  if (!jpeg) return no_preview();
  return Thumbnail{std::move(*jpeg), pixels.width, pixels.height, source_side};
}

Result<Thumbnail> thumbnail_from_rgb(std::span<const uint8_t> rgb, int width, int height,
                                     int long_side, int orientation) {
  if (width <= 0 || height <= 0 ||
      rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) {
    return no_preview();
  }
  const Pixels source{width, height, const_cast<uint8_t*>(rgb.data())};
  const Pixels pixels = orient(shrink(source, long_side), orientation);
  auto jpeg = encode(pixels);
  release_large_scratch();
  if (!jpeg) return no_preview();
  return Thumbnail{std::move(*jpeg), pixels.width, pixels.height, std::max(width, height)};
}

int thumbnail_step(int wanted) {
  if (wanted <= 0 || wanted > kMaxAskedThumbnailSize) return kDefaultThumbnailStep;
  for (const int step : kThumbnailSteps)
    if (step >= wanted) return step;
  return std::end(kThumbnailSteps)[-1];
}

std::vector<std::string> thumbnail_candidates(const std::vector<std::string>& members) {
  // The cost of drawing a tile from a file of each kind, cheapest first.
  enum Rank { raw, jpeg, other_photo, video, none };
  const auto rank_of = [](const std::string& member) {
    const fs::path path = utf8_to_path(member);
    const std::string extension = extension_of(path_to_utf8(path.filename()));
    switch (classify_file(path)) {
      case FileKind::photo:
        if (!is_rendered(extension)) return raw;
        return extension == "jpg" || extension == "jpeg" ? jpeg : other_photo;
      case FileKind::video:
        return video;
      case FileKind::sidecar:
      case FileKind::unsupported:
        break;
    }
    return none;
  };
  std::vector<std::pair<Rank, const std::string*>> ranked;
  for (const std::string& member : members) {
    const Rank rank = rank_of(member);
    if (rank != none) ranked.emplace_back(rank, &member);
  }
  // Stable: files of one kind keep the group's order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> candidates;
  candidates.reserve(ranked.size());
  for (const auto& [rank, member] : ranked) candidates.push_back(*member);
  return candidates;
}

Result<Thumbnail> make_thumbnail(const fs::path& file, int long_side) {
  if (long_side <= 0) return no_preview();
  try {
    switch (classify_file(file)) {
      case FileKind::photo:
        // A HEIF file's thumbnail is a coded picture of its own; failing
        // that, what Exiv2 finds.
        if (is_heif(file)) {
          if (auto made = heif_thumbnail(file, long_side); made.has_value()) return made;
        }
        return photo_thumbnail(file, long_side);
      case FileKind::video:
        return video_thumbnail(file, long_side);
      case FileKind::sidecar:
      case FileKind::unsupported:
        return no_preview();
    }
  } catch (const std::bad_alloc&) {
    // A damaged header that asks for more than there is: one tile's loss.
  }
  return no_preview();
}

}  // namespace trovana
