// Capture dates that a JPEG keeps outside a readable EXIF block: an EXIF
// block whose byte-order mark is damaged, Canon's CIFF heap (APP0 of
// PowerShot JPEGs), Casio's QVCI block (APP1), the "picture info" text of
// older Olympus, Agfa and Polaroid cameras (APP12) and the date in Reconyx'
// maker note.
//
// Only the metadata segments before the image data are walked, each at most
// 64 KiB as the format's 16-bit length says, and at most kMaxSegments of them.
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "metadata/capture.h"
#include "metadata/header_readers.h"

namespace trovana {
namespace {

constexpr int kMaxSegments = 64;
constexpr size_t kMaxIfdEntries = 512;

struct Tiff {
  std::span<const uint8_t> bytes;
  bool little = true;

  bool has(uint64_t offset, uint64_t size) const {
    return offset <= bytes.size() && size <= bytes.size() - offset;
  }
  uint16_t u16(uint64_t at) const {
    return little ? load_le16(bytes.data() + at) : load_be16(bytes.data() + at);
  }
  uint32_t u32(uint64_t at) const {
    return little ? load_le32(bytes.data() + at) : load_be32(bytes.data() + at);
  }

  // The value field of the first entry with `tag` in the directory at
  // `offset`, as (count, offset of its value); the value lies inline when it
  // takes 4 bytes or fewer.
  struct Entry {
    uint32_t count = 0;
    uint64_t value_at = 0;
  };
  std::optional<Entry> find(uint64_t offset, uint16_t tag, uint32_t unit) const {
    if (!has(offset, 2)) return std::nullopt;
    const size_t count = std::min<size_t>(u16(offset), kMaxIfdEntries);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t entry = offset + 2 + 12 * i;
      if (!has(entry, 12)) return std::nullopt;
      if (u16(entry) != tag) continue;
      Entry out;
      out.count = u32(entry + 4);
      out.value_at = uint64_t{out.count} * unit <= 4 ? entry + 8 : u32(entry + 8);
      return out;
    }
    return std::nullopt;
  }
};

// The byte order an EXIF block's directory reads in when its mark is
// damaged: the one whose first directory lies inside the block and holds a
// plausible number of entries.
std::optional<bool> guess_little_endian(std::span<const uint8_t> tiff) {
  if (tiff.size() < 8) return std::nullopt;
  for (const bool little : {true, false}) {
    const Tiff t{tiff, little};
    const uint32_t first = t.u32(4);
    if (first < 8 || !t.has(first, 2)) continue;
    const uint16_t count = t.u16(first);
    if (count == 0 || count > kMaxIfdEntries || !t.has(first + 2, uint64_t{count} * 12)) continue;
    return little;
  }
  return std::nullopt;
}

// A year of four digits, as the blocks' own forms hold.
bool valid(const LocalDateTime& v) { return v.year >= 1 && v.year <= 9999 && is_real_date_time(v); }

// Reconyx trail cameras keep the capture time in their maker note only, as
// six numbers (HyperFire) or seven bytes (UltraFire), seconds first.
std::optional<LocalDateTime> reconyx_date(std::span<const uint8_t> note) {
  const auto has = [&](size_t at, size_t size) { return at + size <= note.size(); };
  LocalDateTime v;
  if (has(0, 4) && note[0] == 0x01 && note[1] == 0xF1 && has(0x16, 12)) {
    std::array<int, 6> a{};
    for (size_t i = 0; i < 6; ++i) a[i] = load_le16(note.data() + 0x16 + 2 * i);
    // Some write these numbers big-endian in an otherwise little-endian note.
    if ((a[0] & 0xFF00) != 0 && (a[0] & 0xFF) == 0) {
      for (int& n : a) n = ((n >> 8) | (n << 8)) & 0xFFFF;
    }
    v = LocalDateTime{a[5], a[3], a[4], a[2], a[1], a[0], 0};
  } else if (has(0, 10) && std::memcmp(note.data(), "RECONYXUF\0", 10) == 0 && has(0x3B, 7)) {
    const uint8_t* p = note.data() + 0x3B;
    v = LocalDateTime{p[5] + p[6] * 256, p[4], p[3], p[2], p[1], p[0], 0};
  } else if (has(0, 10) && std::memcmp(note.data(), "RECONYXH2\0", 10) == 0 && has(0x3E, 12)) {
    const uint8_t* p = note.data() + 0x3E;
    v = LocalDateTime{load_le16(p + 10),
                      load_le16(p + 8),
                      load_le16(p + 6),
                      load_le16(p + 4),
                      load_le16(p + 2),
                      load_le16(p),
                      0};
  } else {
    return std::nullopt;
  }
  if (!valid(v)) return std::nullopt;
  return v;
}

// An APP1 EXIF block (after "Exif\0\0"): a damaged byte-order mark is read
// in the order its directory makes sense in; the date comes as the TIFF
// reader gives it, else from a Reconyx maker note.
void read_exif_block(std::span<const uint8_t> tiff, HeaderReading& out) {
  if (tiff.size() < 8) return;
  const bool marked = (tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M');
  bool little = tiff[0] == 'I';
  if (!marked) {
    const auto guessed = guess_little_endian(tiff);
    if (!guessed) return;
    little = *guessed;
    std::vector<uint8_t> repaired(tiff.begin(), tiff.end());
    repaired[0] = repaired[1] = little ? 'I' : 'M';
    const TiffInfo info = read_tiff_bytes(repaired);
    if (info.taken) {
      out.taken = info.taken;
      out.make = info.make;
      out.model = info.model;
      out.lens = info.lens;
      return;
    }
  }
  const Tiff t{tiff, little};
  const auto exif = t.find(t.u32(4), 0x8769, 4);
  if (!exif || !t.has(exif->value_at, 4)) return;
  const auto note = t.find(t.u32(exif->value_at), 0x927C, 1);
  if (!note || !t.has(note->value_at, note->count)) return;
  if (auto date = reconyx_date(tiff.subspan(note->value_at, note->count))) out.taken = date;
}

// Casio QVCI: "1999.07.21 11:02:15" (or with a "." before the time) at 0x4D.
void read_qvci(std::span<const uint8_t> block, HeaderReading& out) {
  if (block.size() < 0x4D + 19) return;
  std::string text(reinterpret_cast<const char*>(block.data()) + 0x4D, 19);
  for (char& c : text) {
    if (c == '.') c = ':';
  }
  if (text[10] == ':') text[10] = ' ';
  out.taken = parse_exif_date_time(text);
}

// APP12 picture info: "name=value" lines; TimeDate holds the camera's
// wall-clock time counted in seconds as if it were UTC.
void read_picture_info(std::span<const uint8_t> block, HeaderReading& out) {
  const std::string_view text(reinterpret_cast<const char*>(block.data()), block.size());
  constexpr std::string_view kKey = "TimeDate=";
  for (size_t at = text.find(kKey); at != std::string_view::npos;
       at = text.find(kKey, at + kKey.size())) {
    // A key begins the text or follows a separator.
    if (at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r' && text[at - 1] != ' ' &&
        text[at - 1] != '\0' && text[at - 1] != ']') {
      continue;
    }
    int64_t seconds = 0;
    size_t digits = 0;
    for (size_t i = at + kKey.size(); i < text.size() && digits < 11; ++i, ++digits) {
      if (text[i] < '0' || text[i] > '9') break;
      seconds = seconds * 10 + (text[i] - '0');
    }
    if (digits == 0 || digits > 10 || seconds <= 0 || seconds > 0xFFFFFFFF) continue;
    out.taken = calendar_from_unix_seconds(seconds);
    return;
  }
}

bool begins(std::span<const uint8_t> bytes, std::string_view prefix, size_t at = 0) {
  return bytes.size() >= at + prefix.size() &&
         std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

}  // namespace

HeaderReading read_jpeg_blocks(ByteSource& source) {
  HeaderReading out;
  uint8_t head[2];
  if (!source.read_exact(0, head, 2) || head[0] != 0xFF || head[1] != 0xD8) return out;
  uint64_t offset = 2;
  std::vector<uint8_t> block;
  for (int i = 0; i < kMaxSegments && !out.taken; ++i) {
    uint8_t marker[4];
    if (!source.read_exact(offset, marker, 4) || marker[0] != 0xFF) return out;
    const uint8_t type = marker[1];
    // Start of scan or end of image: the metadata is over.
    if (type == 0xDA || type == 0xD9) break;
    const uint16_t length = load_be16(marker + 2);
    if (length < 2) return out;
    block.resize(length - 2);
    if (!source.read_exact(offset + 4, block.data(), block.size())) return out;
    offset += 2 + uint64_t{length};
    const std::span<const uint8_t> data(block);
    if (type == 0xE1 && begins(data, std::string_view("Exif\0", 5)) && data.size() > 6) {
      read_exif_block(data.subspan(6), out);
    } else if (type == 0xE1 && begins(data, std::string_view("QVCI\0", 5))) {
      read_qvci(data, out);
    } else if (type == 0xE0 && data.size() >= 14 && begins(data, "HEAPJPGM", 6) &&
               (begins(data, "II") || begins(data, "MM"))) {
      MemorySource heap(data);
      const HeaderReading ciff = read_ciff(heap);
      if (ciff.taken) out = ciff;
    } else if (type == 0xEC && !begins(data, "Ducky")) {
      read_picture_info(data, out);
    }
  }
  if (!out.taken) return {};
  return out;
}

}  // namespace trovana
