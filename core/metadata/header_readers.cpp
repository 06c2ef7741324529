/*
 * Picks a reader by the file's first bytes and itself reads two formats, X3F property lists and
 * CIFF heaps, for date, make and model. Both start from the end: the last 4 bytes lead to a
 * directory, whose entries lead to the values. Sizes taken from the file are capped or checked
 * against the enclosing length before memory is set aside for them. A check that fails ends or
 * skips that step, and values found before it stay in the reading. Texts pass through the cleaning
 * functions and times through calendar_from_unix_seconds before they are stored.
 */
#include "metadata/header_readers.h"

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace trovana {
namespace {

// ---------------------------------------------------------------------------
// Sigma X3F

// A property list larger than this is not a camera's.
constexpr uint32_t kMaxX3fProperties = 1024;
// Counts 16-bit units, not bytes: with a full table of 1024 entries the body is at most 8192 +
// 131072 = 139264 bytes.
constexpr uint32_t kMaxX3fCharacters = 64 * 1024;
// A longer directory is cut to this many sections, not refused as an oversized property list is.
constexpr uint32_t kMaxX3fSections = 64;

// The NUL-terminated UTF-16 text at character `start`, as UTF-8; unpaired
// surrogates become U+FFFD.
std::string utf16_text(const std::vector<uint16_t>& chars, size_t start) {
  std::u32string points;
  for (size_t i = start; i < chars.size() && chars[i] != 0; ++i) {
    const char32_t unit = chars[i];
    // The bound on i + 1 must come before the look at the next unit, since a text without a NUL
    // runs to the end of `chars`.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < chars.size() && chars[i + 1] >= 0xDC00 &&
        chars[i + 1] <= 0xDFFF) {
      // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step of `i` then
      // passes over the second half.
      points.push_back(0x10000 + ((unit - 0xD800) << 10) + (chars[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      points.push_back(0xFFFD);
    } else {
      points.push_back(unit);
    }
  }
  return to_utf8(points);
}

// The seconds of an X3F TIME property: decimal digits only.
std::optional<int64_t> decimal_seconds(std::string_view text) {
  // The camera counts in 32 bits.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Ten digits can reach 9999999999, which fits the 64-bit sum but not the camera's counter:
  // 4294967295 passes, 4294967296 does not.
  if (value > 0xFFFFFFFF) return std::nullopt;
  return value;
}

void read_x3f_properties(ByteSource& source, uint64_t offset, uint64_t length, HeaderReading& out) {
  uint8_t header[24];
  if (length < sizeof header || !source.read_exact(offset, header, sizeof header) ||
      std::memcmp(header, "SECp", 4) != 0) {
    return;
  }
  const uint32_t entries = load_le32(header + 8);
  const uint32_t format = load_le32(header + 12);
  const uint32_t characters = load_le32(header + 20);
  // Format 0 is UTF-16, the only one cameras write.
  if (format != 0 || entries > kMaxX3fProperties || characters > kMaxX3fCharacters) return;
  const uint64_t table_size = uint64_t{entries} * 8;
  const uint64_t body_size = table_size + uint64_t{characters} * 2;
  // Checked before the allocation: 3 entries and 40 characters need 24 + 24 + 80 = 128 bytes of
  // section.
  if (sizeof header + body_size > length) return;
  std::vector<uint8_t> body(body_size);
  if (!source.read_exact(offset + sizeof header, body.data(), body.size())) return;
  std::vector<uint16_t> chars(characters);
  for (size_t i = 0; i < chars.size(); ++i) chars[i] = load_le16(body.data() + table_size + 2 * i);

  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t name_at = load_le32(body.data() + 8 * i);
    const uint32_t value_at = load_le32(body.data() + 8 * i + 4);
    // Positions count characters from the end of the table, not bytes. One outside the text ends
    // the list, but properties already stored remain.
    if (name_at >= chars.size() || value_at >= chars.size()) return;
    const std::string name = utf16_text(chars, name_at);
    const std::string value = utf16_text(chars, value_at);
    if (name == "CAMMANUF") {
      // A repeated name replaces the earlier value, and a blank one clears it; a TIME that does
      // not parse leaves the earlier date alone.
      out.make = clean_metadata_text(value);
    } else if (name == "CAMMODEL") {
      out.model = clean_metadata_text(value);
    } else if (name == "TIME") {
      // The camera's wall-clock time counted as if it were UTC.
      if (const auto seconds = decimal_seconds(value); seconds && *seconds > 0) {
        out.taken = calendar_from_unix_seconds(*seconds);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Canon CRW (CIFF)

constexpr int kMaxCiffDepth = 6;
constexpr size_t kMaxCiffEntries = 1024;
constexpr size_t kCiffEntrySize = 10;
constexpr uint32_t kMaxCiffText = 256;

// One object carries the byte order, the remaining budget and the result through the whole
// recursion. read_ciff fills the members by position, so their order matters.
struct CiffReader {
  ByteSource& source;
  bool little;
  // Every entry read, over all heaps: a bound on loops and deep nesting.
  size_t budget = 4 * kMaxCiffEntries;
  HeaderReading out;

  uint16_t get16(const uint8_t* p) const { return little ? load_le16(p) : load_be16(p); }
  uint32_t get32(const uint8_t* p) const { return little ? load_le32(p) : load_be32(p); }

  // The heap [start, start + length): its last 4 bytes hold the offset of its
  // record table, relative to its start.
  void read_heap(uint64_t start, uint64_t length, int depth) {
    // Six bytes hold the table offset and the record count; the test also keeps the unsigned
    // `length - 4` below from wrapping. The outermost heap has depth 0.
    if (depth > kMaxCiffDepth || length < 6) return;
    uint8_t bytes[4];
    if (!source.read_exact(start + length - 4, bytes, 4)) return;
    const uint64_t table = get32(bytes);
    if (table + 2 > length - 4) return;
    uint8_t count_bytes[2];
    if (!source.read_exact(start + table, count_bytes, 2)) return;
    size_t count = std::min<size_t>(get16(count_bytes), kMaxCiffEntries);
    // Only whole records before the trailing offset count: with length 100 and table 60, (100 - 4
    // - 60 - 2) / 10 = 3.
    count = std::min<size_t>(count, (length - 4 - table - 2) / kCiffEntrySize);
    count = std::min(count, budget);
    // Charged before any nested heap is read, so heaps that point back to themselves use up the
    // same budget.
    budget -= count;
    if (count == 0) return;
    std::vector<uint8_t> records(count * kCiffEntrySize);
    if (!source.read_exact(start + table + 2, records.data(), records.size())) return;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* record = records.data() + i * kCiffEntrySize;
      const uint16_t tag = get16(record);
      // Ends this heap only; the caller goes on with its own next record.
      if ((tag & 0x8000) != 0) return;
      const uint16_t id = tag & 0x3FFF;
      const bool in_record = (tag & 0x4000) != 0;
      const uint32_t size = get32(record + 2);
      const uint32_t offset = get32(record + 6);
      // In-record values are the 8 bytes of the size and offset fields.
      const bool fits = in_record || (uint64_t{offset} + size <= length);
      // Offsets are relative to this heap's start. A record reaching past the heap is skipped
      // while the others are still read; the 64-bit sum in the test cannot wrap.
      if (!fits) continue;
      // Bits 11 to 13 of the tag: 0x2807 gives 0x28 and 0x300A gives 0x30, both nested heaps,
      // while 0x080A gives 0x08, a plain value.
      const uint16_t type = (tag >> 8) & 0x38;
      if ((type == 0x28 || type == 0x30) && !in_record) {
        read_heap(start + offset, size, depth + 1);
      } else if (id == 0x080A) {
        read_make_model(start, in_record, record, size, offset);
      } else if (id == 0x180E && !in_record && size >= 4) {
        uint8_t seconds[4];
        if (!source.read_exact(start + offset, seconds, 4)) continue;
        // The camera's wall-clock time counted as if it were UTC.
        const uint32_t value = get32(seconds);
        // Zero counts as no date, and a later record with a nonzero time replaces an earlier one.
        if (value != 0) out.taken = calendar_from_unix_seconds(value);
      }
    }
  }

  // "Canon\0Canon EOS DIGITAL REBEL\0": the make, then the model.
  void read_make_model(uint64_t start, bool in_record, const uint8_t* record, uint32_t size,
                       uint32_t offset) {
    std::string text;
    if (in_record) {
      text.assign(reinterpret_cast<const char*>(record + 2), 8);
    } else {
      // The second resize cuts the text to the bytes really read, so a short read leaves no zero
      // filling behind.
      text.resize(std::min(size, kMaxCiffText));
      text.resize(
          source.read_at(start + offset, reinterpret_cast<uint8_t*>(text.data()), text.size()));
    }
    const size_t end = text.find('\0');
    out.make = clean_terminated_text(text.substr(0, end));
    // Without a NUL the whole text is the make, and the model keeps what it had.
    if (end != std::string::npos) out.model = clean_terminated_text(text.substr(end + 1));
  }
};

// ---------------------------------------------------------------------------
// Signatures

bool starts_with(const uint8_t* bytes, size_t size, std::string_view prefix, size_t at = 0) {
  return size >= at + prefix.size() && std::memcmp(bytes + at, prefix.data(), prefix.size()) == 0;
}

}  // namespace

// Removing white space can uncover NULs and the reverse, so both are repeated until a pass removes
// nothing: "\0 \0Canon" becomes "\0Canon", then "Canon". NULs inside the text stay.
std::optional<std::string> clean_metadata_text(std::string_view raw) {
  std::string text = repair_utf8(raw);
  for (;;) {
    const size_t first = text.find_first_not_of('\0');
    if (first == std::string::npos) return std::nullopt;
    const size_t last = text.find_last_not_of('\0');
    std::string trimmed = trim_white_space(std::string_view(text).substr(first, last - first + 1));
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.size() == text.size()) return text;
    text = std::move(trimmed);
  }
}

// Several cameras (GoPro, Polaroid) leave stale bytes after the terminator,
// which must not reach a file name.
std::optional<std::string> clean_terminated_text(std::string_view raw) {
  // Cleaning first keeps a leading NUL from ending the text at once: "\0Canon \0old" becomes
  // "Canon \0old", is cut to "Canon ", and the second cleaning drops the space.
  const auto text = clean_metadata_text(raw);
  if (!text) return std::nullopt;
  const size_t end = text->find('\0');
  if (end == std::string::npos) return text;
  return clean_metadata_text(std::string_view(*text).substr(0, end));
}

LocalDateTime calendar_from_unix_seconds(int64_t seconds, uint32_t nanosecond) {
  namespace chrono = std::chrono;
  const chrono::sys_seconds instant{chrono::seconds{seconds}};
  // Rounds down, not toward zero, so the time of day is never negative: -1 second gives 1969-12-31
  // 23:59:59.
  const auto day = chrono::floor<chrono::days>(instant);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{instant - day};
  LocalDateTime out;
  out.year = static_cast<int>(date.year());
  out.month = static_cast<int>(static_cast<unsigned>(date.month()));
  out.day = static_cast<int>(static_cast<unsigned>(date.day()));
  out.hour = static_cast<int>(time.hours().count());
  out.minute = static_cast<int>(time.minutes().count());
  out.second = static_cast<int>(time.seconds().count());
  out.nanosecond = nanosecond;
  return out;
}

HeaderReading read_x3f(ByteSource& source) {
  HeaderReading out;
  uint8_t magic[4];
  if (!source.read_exact(0, magic, 4) || std::memcmp(magic, "FOVb", 4) != 0) return out;
  const auto size = source.size();
  if (!size || *size < 8) return out;
  // The last 4 bytes give the offset of the section directory.
  uint8_t bytes[12];
  if (!source.read_exact(*size - 4, bytes, 4)) return out;
  const uint64_t directory = load_le32(bytes);
  if (!source.read_exact(directory, bytes, 12) || std::memcmp(bytes, "SECd", 4) != 0) return out;
  const uint32_t sections = std::min(load_le32(bytes + 8), kMaxX3fSections);
  std::vector<uint8_t> table(size_t{sections} * 12);
  // A short read is accepted; the division drops an entry that was only partly read.
  const size_t complete = source.read_at(directory + 12, table.data(), table.size()) / 12;
  for (size_t i = 0; i < complete; ++i) {
    const uint8_t* entry = table.data() + i * 12;
    if (std::memcmp(entry + 8, "PROP", 4) != 0) continue;
    // An entry holds offset, length and type, 4 bytes each. Only the first property section is
    // read, even if it yields nothing.
    read_x3f_properties(source, load_le32(entry), load_le32(entry + 4), out);
    break;
  }
  return out;
}

HeaderReading read_crw(ByteSource& source) {
  uint8_t header[14];
  if (!source.read_exact(0, header, sizeof header) || std::memcmp(header + 6, "HEAPCCDR", 8) != 0) {
    return {};
  }
  return read_ciff(source);
}

HeaderReading read_ciff(ByteSource& source) {
  uint8_t header[14];
  if (!source.read_exact(0, header, sizeof header)) return {};
  const bool little = std::memcmp(header, "II", 2) == 0;
  if (!little && std::memcmp(header, "MM", 2) != 0) return {};
  CiffReader reader{source, little, 4 * kMaxCiffEntries, {}};
  const uint64_t start = reader.get32(header + 2);
  const auto size = source.size();
  // A start at or past the end is refused, which also keeps the subtraction below from wrapping.
  // The outermost heap runs to the end of the source.
  if (!size || start >= *size) return {};
  reader.read_heap(start, *size - start, 0);
  return reader.out;
}

HeaderReading read_camera_header(ByteSource& source) {
  std::array<uint8_t, 16> head{};
  const size_t got = source.read_at(0, head.data(), head.size());
  const uint8_t* bytes = head.data();
  if (starts_with(bytes, got, "FOVb")) return read_x3f(source);
  if (starts_with(bytes, got, "HEAPCCDR", 6)) return read_crw(source);
  // Must stand before the plain "ftyp" test, which these files would match too.
  if (starts_with(bytes, got, "ftypcrx ", 4)) return read_cr3(source);
  if (starts_with(bytes, got, "ftyp", 4)) return read_heif_exif(source);
  if (starts_with(bytes, got, "\xFF\xD8")) return read_jpeg_blocks(source);
  // MPEG transport stream: 188-byte packets, or 192 with a 4-byte time code.
  if ((got > 0 && bytes[0] == 0x47) || (got > 4 && bytes[4] == 0x47)) return read_avchd(source);
  return {};
}

}  // namespace trovana
