// The ISO base media file format readers: Canon CR3 metadata boxes and the
// Exif item of HEIF images.
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "metadata/header_readers.h"
#include "platform/process.h"

namespace trovana {
namespace {

// Boxes are walked this many per level at most.
constexpr int kMaxBoxesPerLevel = 256;
// The TIFF structures of CR3 boxes and Exif items are a few kilobytes; a
// maker note can make them larger, never this large.
constexpr uint64_t kMaxTiffBytes = 1024 * 1024;
// Item tables: entries beyond these counts are not looked at.
constexpr uint32_t kMaxItems = 4096;
constexpr uint64_t kMaxBoxBytesRead = 1024 * 1024;

struct Box {
  std::array<char, 4> type{};
  uint64_t start = 0;    // of the header
  uint64_t payload = 0;  // first byte after the header
  uint64_t end = 0;      // one past the last byte, within the container
  // The box reaches past its container or the end of the file (a file cut
  // short): what it holds up to there can still be walked, but its payload
  // is not whole.
  bool cut = false;

  bool is(std::string_view name) const { return std::memcmp(type.data(), name.data(), 4) == 0; }
  uint64_t payload_size() const { return end - payload; }
};

// The box at `offset` inside [.., limit), or none when its header cannot be
// read; one that would reach past the limit ends there, marked cut.
std::optional<Box> read_box(ByteSource& source, uint64_t offset, uint64_t limit) {
  uint8_t header[16];
  if (limit < offset || limit - offset < 8 || !source.read_exact(offset, header, 8)) {
    return std::nullopt;
  }
  Box box;
  box.start = offset;
  std::memcpy(box.type.data(), header + 4, 4);
  uint64_t size = load_be32(header);
  box.payload = offset + 8;
  if (size == 1) {
    if (limit - offset < 16 || !source.read_exact(offset + 8, header + 8, 8)) return std::nullopt;
    size = load_be64(header + 8);
    box.payload = offset + 16;
  } else if (size == 0) {
    // The box runs to the end of its container.
    size = limit - offset;
  }
  if (size < box.payload - offset) return std::nullopt;
  if (box.payload > limit) return std::nullopt;
  box.cut = size > limit - offset;
  box.end = box.cut ? limit : offset + size;
  return box;
}

// The first child of type `name` in [begin, end).
std::optional<Box> find_child(ByteSource& source, uint64_t begin, uint64_t end,
                              std::string_view name) {
  uint64_t offset = begin;
  for (int i = 0; i < kMaxBoxesPerLevel; ++i) {
    const auto box = read_box(source, offset, end);
    if (!box) return std::nullopt;
    if (box->is(name)) return box;
    offset = box->end;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_payload(ByteSource& source, uint64_t offset, uint64_t size,
                                                 uint64_t cap) {
  if (size == 0 || size > cap) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  if (!source.read_exact(offset, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

void take_texts(const TiffInfo& tiff, HeaderReading& out) {
  if (tiff.make) out.make = tiff.make;
  if (tiff.model) out.model = tiff.model;
  if (tiff.lens) out.lens = tiff.lens;
}

// ---------------------------------------------------------------------------
// HEIF item tables

// Reads big-endian unsigned numbers of 0, 2, 4 or 8 bytes (the sizes the item
// location box uses) from a buffer; a read past its end marks the cursor bad.
class Cursor {
 public:
  explicit Cursor(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }

  uint64_t number(size_t width) {
    if (width != 0 && width != 2 && width != 4 && width != 8) ok_ = false;
    if (!ok_ || bytes_.size() - pos_ < width) {
      ok_ = false;
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | bytes_[pos_ + i];
    pos_ += width;
    return value;
  }

  void skip(size_t count) {
    if (bytes_.size() - pos_ < count) ok_ = false;
    if (ok_) pos_ += count;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The ID of the first item of type "Exif" in the iinf box.
std::optional<uint32_t> find_exif_item(ByteSource& source, const Box& iinf) {
  uint8_t head[8];
  if (iinf.payload_size() < 6 || !source.read_exact(iinf.payload, head, 6)) return std::nullopt;
  const uint8_t version = head[0];
  if (version != 0 && (iinf.payload_size() < 8 || !source.read_exact(iinf.payload, head, 8))) {
    return std::nullopt;
  }
  uint64_t offset = iinf.payload + (version == 0 ? 6 : 8);
  uint32_t count = version == 0 ? load_be16(head + 4) : load_be32(head + 4);
  count = std::min(count, kMaxItems);
  for (uint32_t i = 0; i < count; ++i) {
    const auto infe = read_box(source, offset, iinf.end);
    if (!infe) return std::nullopt;
    offset = infe->end;
    if (!infe->is("infe") || infe->cut) continue;
    // Versions 2 and 3 name the item type; older ones describe MIME items only.
    uint8_t entry[14];
    const size_t got = source.read_at(infe->payload, entry,
                                      std::min<uint64_t>(sizeof entry, infe->payload_size()));
    if (got < 12) continue;
    const uint8_t infe_version = entry[0];
    if (infe_version == 2) {
      if (std::memcmp(entry + 8, "Exif", 4) == 0) return load_be16(entry + 4);
    } else if (infe_version == 3 && got >= 14) {
      if (std::memcmp(entry + 10, "Exif", 4) == 0) return load_be32(entry + 4);
    }
  }
  return std::nullopt;
}

struct Extent {
  int method = 0;  // 0: offset in the file, 1: offset in the idat box
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Where the item's data lies: its first extent, from the iloc box.
std::optional<Extent> locate_item(ByteSource& source, const Box& iloc, uint32_t item) {
  if (iloc.cut) return std::nullopt;
  const auto bytes = read_payload(source, iloc.payload, iloc.payload_size(), kMaxBoxBytesRead);
  if (!bytes) return std::nullopt;
  Cursor in(*bytes);
  const auto version = static_cast<uint8_t>(in.number(4) >> 24);
  if (version > 2) return std::nullopt;
  const auto sizes = static_cast<uint16_t>(in.number(2));
  const size_t offset_size = sizes >> 12;
  const size_t length_size = (sizes >> 8) & 0xF;
  const size_t base_offset_size = (sizes >> 4) & 0xF;
  const size_t index_size = version >= 1 ? sizes & 0xF : 0;
  const uint64_t count = in.number(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < std::min<uint64_t>(count, kMaxItems) && in.ok(); ++i) {
    const uint64_t id = in.number(version < 2 ? 2 : 4);
    int method = 0;
    if (version >= 1) method = static_cast<int>(in.number(2) & 0xF);
    in.skip(2);  // data reference index
    const uint64_t base = in.number(base_offset_size);
    const uint64_t extents = in.number(2);
    std::optional<Extent> first;
    for (uint64_t e = 0; e < extents && in.ok(); ++e) {
      in.number(index_size);
      const uint64_t offset = in.number(offset_size);
      const uint64_t length = in.number(length_size);
      if (e == 0) first = Extent{method, base + offset, length};
    }
    if (!in.ok()) return std::nullopt;
    if (id == item) return first;
  }
  return std::nullopt;
}

}  // namespace

HeaderReading read_cr3(ByteSource& source) {
  HeaderReading out;
  const uint64_t limit = source.size().value_or(0);
  const auto moov = find_child(source, 0, limit, "moov");
  if (!moov) return out;
  // Canon's metadata box: uuid 85c0b687-820f-11e0-8111-f4ce462b6a48.
  static constexpr uint8_t kCanonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                             0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
  uint64_t offset = moov->payload;
  std::optional<Box> canon;
  for (int i = 0; i < kMaxBoxesPerLevel && !canon; ++i) {
    const auto box = read_box(source, offset, moov->end);
    if (!box) return out;
    offset = box->end;
    uint8_t uuid[16];
    if (box->is("uuid") && box->payload_size() >= 16 && source.read_exact(box->payload, uuid, 16) &&
        std::memcmp(uuid, kCanonUuid, 16) == 0) {
      canon = box;
    }
  }
  if (!canon) return out;
  const uint64_t children = canon->payload + 16;
  std::optional<TiffInfo> ifd0;
  std::optional<TiffInfo> exif;
  if (const auto cmt1 = find_child(source, children, canon->end, "CMT1"); cmt1 && !cmt1->cut) {
    if (const auto bytes =
            read_payload(source, cmt1->payload, cmt1->payload_size(), kMaxTiffBytes)) {
      ifd0 = read_tiff_bytes(*bytes);
    }
  }
  if (const auto cmt2 = find_child(source, children, canon->end, "CMT2"); cmt2 && !cmt2->cut) {
    if (const auto bytes =
            read_payload(source, cmt2->payload, cmt2->payload_size(), kMaxTiffBytes)) {
      exif = read_tiff_bytes(*bytes, TiffRoot::exif);
    }
  }
  // DateTimeOriginal (or DateTimeDigitized) of the Exif IFD, then the IFD0
  // DateTime, as for any other image.
  if (exif && exif->taken) {
    out.taken = exif->taken;
  } else if (ifd0 && ifd0->taken) {
    out.taken = ifd0->taken;
  }
  if (ifd0) take_texts(*ifd0, out);
  if (exif && exif->lens) out.lens = exif->lens;
  return out;
}

HeaderReading read_heif_exif(ByteSource& source) {
  const uint64_t limit = source.size().value_or(0);
  const auto meta = find_child(source, 0, limit, "meta");
  // meta is a full box: 4 bytes of version and flags before its children.
  if (!meta || meta->payload_size() < 4) return {};
  const uint64_t children = meta->payload + 4;
  const auto iinf = find_child(source, children, meta->end, "iinf");
  const auto iloc = find_child(source, children, meta->end, "iloc");
  if (!iinf || !iloc) return {};
  const auto item = find_exif_item(source, *iinf);
  if (!item) return {};
  const auto extent = locate_item(source, *iloc, *item);
  if (!extent || extent->method > 1) return {};
  uint64_t offset = extent->offset;
  if (extent->method == 1) {
    const auto idat = find_child(source, children, meta->end, "idat");
    if (!idat || idat->cut || extent->offset > idat->payload_size()) return {};
    offset += idat->payload;
  }
  const uint64_t length = extent->length != 0 ? extent->length : limit - std::min(limit, offset);
  auto bytes = read_payload(source, offset, std::min(length, kMaxTiffBytes), kMaxTiffBytes);
  if (!bytes || bytes->size() < 4) return {};
  // The item starts with the offset of the TIFF header after these 4 bytes,
  // usually past an "Exif\0\0" prefix. Some writers leave the offset field
  // out, starting the item at that prefix or at the TIFF header itself.
  const auto starts = [&](std::string_view prefix) {
    return bytes->size() >= prefix.size() &&
           std::memcmp(bytes->data(), prefix.data(), prefix.size()) == 0;
  };
  uint64_t tiff_start = 0;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) {
    tiff_start = 0;
  } else if (starts(std::string_view("Exif\0\0", 6))) {
    tiff_start = 6;
  } else {
    tiff_start = uint64_t{4} + load_be32(bytes->data());
  }
  if (tiff_start >= bytes->size()) return {};
  const TiffInfo tiff =
      read_tiff_bytes(std::span<const uint8_t>(*bytes).subspan(static_cast<size_t>(tiff_start)));
  HeaderReading out;
  out.taken = tiff.taken;
  take_texts(tiff, out);
  return out;
}

// ---------------------------------------------------------------------------
// QuickTime and MP4 movie headers

namespace {

bool is_any(const Box& box, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return box.is(name); });
}

// The children of a container, in order; none when one of them cannot be
// walked or reaches past it. Fewer than 8 bytes left at the end (the zero
// that closes a QuickTime user data list) end the walk.
std::optional<std::vector<Box>> children_of(ByteSource& source, const Box& parent) {
  std::vector<Box> boxes;
  uint64_t offset = parent.payload;
  while (parent.end - offset >= 8) {
    if (boxes.size() >= static_cast<size_t>(kMaxBoxesPerLevel)) return std::nullopt;
    const auto box = read_box(source, offset, parent.end);
    if (!box || box->cut) return std::nullopt;
    boxes.push_back(*box);
    offset = box->end;
  }
  return boxes;
}

// A movie or media header's creation time, as FFmpeg writes it into its
// metadata: seconds since 1904 (or since 1970, when smaller than the
// difference), in UTC with microseconds; nothing for 0 or a time it cannot
// write. `known` is false for a header version FFmpeg refuses.
std::optional<std::string> creation_text(ByteSource& source, const Box& header, bool& known) {
  uint8_t bytes[12];
  known = false;
  if (header.payload_size() < 12 || !source.read_exact(header.payload, bytes, 12)) return {};
  int64_t time = 0;
  if (bytes[0] == 0) {
    time = load_be32(bytes + 4);
  } else if (bytes[0] == 1) {
    time = static_cast<int64_t>(load_be64(bytes + 4));
  } else {
    return {};
  }
  known = true;
  if (time == 0) return {};
  constexpr int64_t kEpochSince1904 = 2082844800;
  if (time >= kEpochSince1904) time -= kEpochSince1904;
  if (static_cast<int64_t>(static_cast<uint64_t>(time) * 1000000ULL) / 1000000 != time) return {};
  const auto seconds = static_cast<time_t>(time);
  struct tm parts {};
  if (!utc_calendar(seconds, parts)) return {};
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0) return {};
  std::string out(text);
  if (out.size() + 8 >= sizeof text) return {};
  return out + ".000000Z";
}

// A QuickTime user data text (©mak, ©mod): its length, a language code and
// the bytes. Only ASCII is taken, which reads the same in every encoding the
// language code can name; the value ends at its first NUL.
bool user_data_text(ByteSource& source, const Box& box, std::optional<std::string>& out) {
  const uint64_t size = box.payload_size();
  uint8_t head[4];
  if (size <= 4 || !source.read_exact(box.payload, head, 4)) return false;
  const uint16_t length = load_be16(head);
  if (length > size - 4) return false;
  std::string bytes(length, '\0');
  if (!source.read_exact(box.payload + 4, reinterpret_cast<uint8_t*>(bytes.data()), length)) {
    return false;
  }
  if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; })) {
    return false;
  }
  out = bytes.substr(0, bytes.find('\0'));
  return true;
}

bool is_make_or_model(const Box& box) { return box.is("\xA9mak") || box.is("\xA9mod"); }

// A user data list, of the movie (`texts`) or of a track (nothing): false
// when it holds what this reader does not cover.
bool walk_user_data(ByteSource& source, const Box& udta, MovieHeader* texts) {
  const auto boxes = children_of(source, udta);
  if (!boxes) return false;
  for (const Box& box : *boxes) {
    if (box.is("meta")) return false;
    if (!is_make_or_model(box)) continue;
    if (texts == nullptr) return false;
    // A later text of the same kind replaces an earlier one.
    if (!user_data_text(source, box, box.is("\xA9mak") ? texts->make : texts->model)) return false;
  }
  return true;
}

bool walk_track(ByteSource& source, const Box& trak, MovieHeader& movie) {
  const auto boxes = children_of(source, trak);
  if (!boxes) return false;
  std::optional<std::string> created;
  int headers = 0;
  for (const Box& box : *boxes) {
    if (box.is("meta")) return false;
    if (box.is("udta") && !walk_user_data(source, box, nullptr)) return false;
    if (!box.is("mdia")) continue;
    const auto media = children_of(source, box);
    if (!media) return false;
    for (const Box& inner : *media) {
      if (is_any(inner, {"meta", "udta"})) return false;
      if (!inner.is("mdhd")) continue;
      bool known = false;
      created = creation_text(source, inner, known);
      if (!known || ++headers > 1) return false;
    }
  }
  movie.track_created.push_back(std::move(created));
  return true;
}

}  // namespace

std::optional<MovieHeader> read_movie_header(ByteSource& source) {
  const auto size = source.size();
  if (!size || *size < 8) return std::nullopt;
  // The top level: a movie's first box is one of these, and the movie box
  // comes once. User data or metadata outside it is left to FFmpeg.
  std::optional<Box> moov;
  uint64_t offset = 0;
  for (int i = 0; offset < *size; ++i) {
    if (i >= kMaxBoxesPerLevel) return std::nullopt;
    const auto box = read_box(source, offset, *size);
    if (!box) return std::nullopt;
    if (i == 0 && !is_any(*box, {"ftyp", "moov", "mdat", "free", "skip", "wide"})) {
      return std::nullopt;
    }
    if (is_any(*box, {"udta", "meta"})) return std::nullopt;
    if (box->is("moov")) {
      if (moov || box->cut) return std::nullopt;
      moov = box;
    }
    offset = box->end;
  }
  if (!moov) return std::nullopt;
  const auto boxes = children_of(source, *moov);
  if (!boxes) return std::nullopt;
  MovieHeader movie;
  int headers = 0;
  for (const Box& box : *boxes) {
    if (is_any(box, {"meta", "cmov"})) return std::nullopt;
    if (box.is("mvhd")) {
      bool known = false;
      movie.created = creation_text(source, box, known);
      if (!known || ++headers > 1) return std::nullopt;
    } else if (box.is("trak")) {
      if (!walk_track(source, box, movie)) return std::nullopt;
    } else if (box.is("udta")) {
      if (!walk_user_data(source, box, &movie)) return std::nullopt;
    }
  }
  if (headers == 0) return std::nullopt;
  return movie;
}

}  // namespace trovana
