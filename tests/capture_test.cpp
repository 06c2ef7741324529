/*
 * Checks how a capture date, make, model and lens are found for photos, videos and sidecars. It
 * starts with the date parsers and the formatter alone, goes on to the built-in TIFF reader on raw
 * bytes, then to read_capture_info on whole files, and ends with real files held against a
 * manifest of exiftool readings. Image inputs are mostly built in memory: TiffBuilder lays out a
 * TIFF structure and the JPEG helpers wrap it in segments. The fixture writes such bytes to a
 * temporary folder with a fixed modification time, so a fallback on the file time shows as a known
 * value. File times and some video dates depend on the local zone, so tests that compare them set
 * one with ScopedTimeZone before reading.
 */
#include "metadata/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include "file_time.h"
#include "fixtures.h"
#include "plan/scan.h"
#include "result_matchers.h"
#include "temp_dir.h"

namespace trovana {
namespace {

using test::IsErrorWith;
using test::IsOk;
using test::IsOkAndHolds;
using test::realdata_dir;
using test::ScopedTimeZone;
using test::TempDir;
using test::write_file;

// Two hours ahead of UTC all year round, written as a POSIX rule so that the
// tests need no time-zone database.
constexpr const char* kPlusTwo = "<+02>-2";
// Central Europe with its summer time rule.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Takes the full year and a month counted from 1, unlike std::tm. Nothing is checked, so an
// impossible date is stored as given.
LocalDateTime at(int year, int month, int day, int hour, int minute, int second,
                 uint32_t nanosecond = 0) {
  return LocalDateTime{year, month, day, hour, minute, second, nanosecond};
}

// ---------------------------------------------------------------------------
// A builder of TIFF structures: a header, IFD0, an optional Exif IFD after
// it, then the values that do not fit in an entry.

enum class Ifd { zero, exif };

// TIFF field type codes. The builder writes them into the entry but does not size the value by
// them: bytes() with kShort still counts bytes, not two-byte units.
constexpr uint16_t kAscii = 2;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kUndefined = 7;

// Entries keep the order in which they were added, are not sorted by tag, and may repeat. The
// duplicate and entry-limit tests depend on this. The adding methods return the builder itself, so
// calls can be chained on a temporary as well as on a named object.
class TiffBuilder {
 public:
  // The magic number is free, so that a test can build a file whose bytes 2 and 3 are not those of
  // plain TIFF.
  explicit TiffBuilder(bool little_endian = true, uint16_t magic = 42)
      : little_(little_endian), magic_(magic) {}

  // An ASCII value with its terminating NUL.
  TiffBuilder& ascii(uint16_t tag, std::string_view text, Ifd ifd = Ifd::zero) {
    // The NUL is part of the count: "Abc" becomes four bytes and still fits inside the entry,
    // while "Abcd" becomes five and moves to the data area.
    std::string data(text);
    data.push_back('\0');
    return bytes(tag, kAscii, data, ifd);
  }

  // A value of `type` holding `data`; its count is the byte count.
  TiffBuilder& bytes(uint16_t tag, uint16_t type, std::string_view data, Ifd ifd = Ifd::zero) {
    // Leaving the last member empty tells build() to place the data itself, inline or by offset.
    list(ifd).push_back({tag, type, static_cast<uint32_t>(data.size()), std::string(data), {}});
    return *this;
  }

  // An entry whose count and value field are given as they are.
  TiffBuilder& raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t value,
                   Ifd ifd = Ifd::zero) {
    // With a value set, build() writes it unchanged and in the builder's byte order. In a
    // little-endian structure 0x44434241 therefore lies in the file as the bytes "ABCD". This is
    // how tests make offsets that point nowhere or counts that do not match.
    list(ifd).push_back({tag, type, count, {}, value});
    return *this;
  }

  // Works out all positions first, since entries must hold offsets of things written later. For
  // camera_tiff, IFD0 has three entries and the Exif pointer, so it takes 2 + 4 * 12 + 4 = 54
  // bytes from offset 8. The Exif IFD then starts at 62, takes 30 bytes for its two entries, and
  // the values begin at 92.
  std::vector<uint8_t> build() const {
    // A copy takes the Exif pointer, so that build() leaves the builder as it was and can be
    // called again.
    std::vector<Field> ifd0 = ifd0_;
    const bool has_exif = !exif_.empty();
    // The pointer entry must be counted here, before it is added: its own 12 bytes move the Exif
    // IFD that it points to.
    const uint32_t ifd0_size = directory_size(ifd0.size() + (has_exif ? 1 : 0));
    const uint32_t exif_offset = 8 + ifd0_size;
    // The pointer comes after the test's own IFD0 entries. It is left out when there are no Exif
    // entries, which lets a test supply a pointer of its own with raw().
    if (has_exif) ifd0.push_back({0x8769, kLong, 1, {}, exif_offset});
    uint32_t data_offset = exif_offset + (has_exif ? directory_size(exif_.size()) : 0);

    std::vector<uint8_t> out;
    std::vector<uint8_t> data;
    out.push_back(little_ ? 'I' : 'M');
    out.push_back(little_ ? 'I' : 'M');
    put16(out, magic_);
    // IFD0 follows the eight-byte header directly.
    put32(out, 8);
    // Writes one directory and collects the values too long for their entries in `data`. Both
    // directories share that area, so IFD0 must be written first to match the order of the offsets
    // worked out above.
    auto write_directory = [&](const std::vector<Field>& fields) {
      put16(out, static_cast<uint16_t>(fields.size()));
      for (const Field& field : fields) {
        put16(out, field.tag);
        put16(out, field.type);
        put32(out, field.count);
        if (field.value) {
          put32(out, *field.value);
        } else if (field.data.size() <= 4) {
          // Up to four bytes stand in the entry itself, padded with zeros. They are copied as they
          // are in both byte orders, since text has none.
          std::string inline_value = field.data;
          inline_value.resize(4, '\0');
          out.insert(out.end(), inline_value.begin(), inline_value.end());
        } else {
          // The offset is taken before the value is appended, so that it points at the value's
          // first byte.
          put32(out, data_offset + static_cast<uint32_t>(data.size()));
          data.insert(data.end(), field.data.begin(), field.data.end());
          // TIFF wants values at even offsets. The header and the directories have even sizes, so
          // padding each odd value keeps the next one even. The padding is not part of the entry's
          // count.
          if (data.size() % 2 != 0) data.push_back(0);
        }
      }
      put32(out, 0);  // no next directory
    };
    write_directory(ifd0);
    if (has_exif) write_directory(exif_);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

 private:
  // One directory entry. When `value` is set it is written as the value field and `data` is
  // ignored; otherwise `data` decides between inline and offset.
  struct Field {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::string data;
    std::optional<uint32_t> value;
  };

  // Two bytes for the entry count, 12 for each entry and four for the offset of the next
  // directory. It must agree with what build() writes, or every offset after the directory is
  // wrong.
  static uint32_t directory_size(size_t entries) {
    return static_cast<uint32_t>(2 + 12 * entries + 4);
  }

  std::vector<Field>& list(Ifd ifd) { return ifd == Ifd::zero ? ifd0_ : exif_; }

  // Appends in the structure's byte order; the casts keep the low eight bits.
  void put16(std::vector<uint8_t>& out, uint16_t v) const {
    if (little_) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    } else {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    }
  }

  // Splits the number into halves and leaves the order inside each to put16. The offset 8 becomes
  // 08 00 00 00 in little-endian and 00 00 00 08 in big-endian order.
  void put32(std::vector<uint8_t>& out, uint32_t v) const {
    if (little_) {
      put16(out, static_cast<uint16_t>(v));
      put16(out, static_cast<uint16_t>(v >> 16));
    } else {
      put16(out, static_cast<uint16_t>(v >> 16));
      put16(out, static_cast<uint16_t>(v));
    }
  }

  bool little_;
  uint16_t magic_;
  std::vector<Field> ifd0_;
  std::vector<Field> exif_;
};

// A JPEG holding only an Exif APP1 segment with `tiff` in it.
std::vector<uint8_t> jpeg_with_exif(const std::vector<uint8_t>& tiff) {
  // Start of image, then the APP1 marker.
  std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1};
  // A JPEG segment length counts its own two bytes, the six-byte Exif header and the body, but not
  // the marker. It is big-endian whatever the order inside `tiff`. Two bytes hold at most 65535,
  // so `tiff` may have at most 65527 bytes.
  const size_t length = 2 + 6 + tiff.size();
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  // The length is given because the header ends in two NULs, at which a view made from the bare
  // literal would stop.
  for (char c : std::string_view("Exif\0\0", 6)) out.push_back(static_cast<uint8_t>(c));
  out.insert(out.end(), tiff.begin(), tiff.end());
  // End of image at once: there is no picture data, as the tests need nothing but the metadata.
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// A JPEG holding an Exif APP1 segment with `tiff` (unless empty) and an XMP
// APP1 segment whose description carries `attributes` (unless empty).
std::vector<uint8_t> jpeg_with_xmp(const std::vector<uint8_t>& tiff, std::string_view attributes) {
  std::vector<uint8_t> out = {0xFF, 0xD8};
  // Appends one APP1 segment. Exif and XMP share this marker and are told apart by the header at
  // the start of the segment.
  auto segment = [&](std::string_view header, std::string_view body) {
    const size_t length = 2 + header.size() + body.size();
    out.insert(out.end(),
               {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
  };
  if (!tiff.empty()) {
    segment(std::string_view("Exif\0\0", 6),
            std::string_view(reinterpret_cast<const char*>(tiff.data()), tiff.size()));
  }
  if (!attributes.empty()) {
    // The attributes go into the description's opening tag. The prefixes xmp, exif and photoshop
    // are declared here, so a case can use these three; another prefix would need its own
    // declaration.
    const std::string packet =
        "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
        "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" " +
        std::string(attributes) + "/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    // 29 bytes are the 28 characters of the namespace and the NUL that ends the header.
    segment(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), packet);
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// A camera-like TIFF structure: make, model, IFD0 date, Exif date and lens.
TiffBuilder camera_tiff(bool little_endian, uint16_t magic = 42) {
  // The IFD0 date and the Exif date are a day apart, so a result shows which of the two was read.
  // The builder is returned unfinished, and a test can add entries before build().
  TiffBuilder tiff(little_endian, magic);
  tiff.ascii(0x010F, "NIKON CORPORATION")
      .ascii(0x0110, "NIKON D850")
      .ascii(0x0132, "2024:07:15 09:00:00")
      .ascii(0x9003, "2024:07:14 18:32:05", Ifd::exif)
      .ascii(0xA434, "AF-S NIKKOR 24-70mm f/2.8E ED VR", Ifd::exif);
  return tiff;
}

// What camera_tiff must read as, with the Exif date rather than the one in IFD0. The two functions
// have to be changed together.
TiffInfo camera_info() {
  return TiffInfo{at(2024, 7, 14, 18, 32, 5), "NIKON CORPORATION", "NIKON D850",
                  "AF-S NIKKOR 24-70mm f/2.8E ED VR"};
}

// Call it after the last write to the file, since writing moves the modification time.
void set_mtime(const std::filesystem::path& path, time_t seconds, long nanoseconds) {
  test::set_modified_time(path, test::FileTime{seconds, nanoseconds});
}

// The wall-clock time `seconds` after `value`, in plain calendar arithmetic.
LocalDateTime plus_seconds(const LocalDateTime& value, int64_t seconds) {
  std::tm parts{};
  // std::tm counts years from 1900 and months from 0.
  parts.tm_year = value.year - 1900;
  parts.tm_mon = value.month - 1;
  parts.tm_mday = value.day;
  parts.tm_hour = value.hour;
  parts.tm_min = value.minute;
  parts.tm_sec = value.second;
  // timegm and gmtime_r work in UTC, so the zone that a test has set does not enter the sum, and
  // days, months and years carry over as in the calendar.
  const time_t moved = timegm(&parts) + seconds;
  gmtime_r(&moved, &parts);
  return at(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
            parts.tm_sec, value.nanosecond);
}

// The file's modification time in a zone `offset` seconds ahead of UTC.
LocalDateTime mtime_at_offset(const std::filesystem::path& path, int64_t offset) {
  // The offset is fixed and knows no summer time, so this suits kPlusTwo but not kCentralEurope.
  const test::FileTime modified = test::modified_time(path);
  // Starts at the epoch with the file's nanoseconds, which plus_seconds passes through; the
  // seconds and the offset are then added together.
  const LocalDateTime epoch = at(1970, 1, 1, 0, 0, 0, static_cast<uint32_t>(modified.nanoseconds));
  return plus_seconds(epoch, modified.seconds + offset);
}

// ---------------------------------------------------------------------------
// Dates

TEST(CaptureDates, ParseExifDateTime) {
  struct Case {
    std::string text;
    std::optional<LocalDateTime> expected;
  };
  // The refusals cover three kinds of fault: fields in the right places but out of range, wrong
  // separators, and digits out of place. "2024:7:14 18:32:05 " is 19 bytes long like a real date,
  // so its length alone does not give it away. The blank form has its colons in place but no
  // digits.
  const Case cases[] = {
      {"2024:07:14 18:32:05", at(2024, 7, 14, 18, 32, 5)},
      {"2024:07:14 18:32:05+02:00", at(2024, 7, 14, 18, 32, 5)},  // only 19 bytes count
      {"2024:02:29 00:00:00", at(2024, 2, 29, 0, 0, 0)},
      {"2000:02:29 23:59:59", at(2000, 2, 29, 23, 59, 59)},
      {"1900:02:29 12:00:00", std::nullopt},  // not a leap year
      {"2023:02:29 12:00:00", std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt},
      {"2024:13:01 00:00:00", std::nullopt},
      {"2024:04:31 00:00:00", std::nullopt},
      {"2024:07:14 24:00:00", std::nullopt},
      {"2024:07:14 18:60:00", std::nullopt},
      {"2024:07:14 18:32:61", std::nullopt},
      {"2024:07:14 18:32", std::nullopt},     // too short
      {"2024-07-14 18:32:05", std::nullopt},  // wrong separators
      {"2024:07:14T18:32:05", std::nullopt},
      {" 2024:07:14 18:32:05", std::nullopt},
      {"2024:7:14 18:32:05 ", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_exif_date_time(c.text), c.expected) << c.text;
}

// XMP dates are read as the wall-clock time they show, whatever their offset.
TEST(CaptureDates, ParseXmpDate) {
  struct Case {
    std::string text;
    std::optional<LocalDateTime> expected;
  };
  // The offset is checked for form but not applied: 18:32:05.25-07:00 stays 18:32:05 with
  // 250,000,000 nanoseconds. Missing seconds read as 0 and a missing time as midnight, but a
  // missing day gives no date. A bad remainder such as "+2" or " junk" refuses the whole text
  // instead of keeping the good part.
  const Case cases[] = {
      {"2024-07-14T18:32:05", at(2024, 7, 14, 18, 32, 5)},
      {"2024-07-14T18:32:05+02:00", at(2024, 7, 14, 18, 32, 5)},
      {"2024-07-14T18:32:05.25-07:00", at(2024, 7, 14, 18, 32, 5, 250'000'000)},
      {"2024-07-14T18:32:05Z", at(2024, 7, 14, 18, 32, 5)},
      {"2024-07-14T18:32", at(2024, 7, 14, 18, 32, 0)},
      {"2024-07-14T18:32-08:00", at(2024, 7, 14, 18, 32, 0)},
      {"2024-07-14T18:32Z", at(2024, 7, 14, 18, 32, 0)},
      {"2024-07-14", at(2024, 7, 14, 0, 0, 0)},
      {"2024:07:14 18:32:05", at(2024, 7, 14, 18, 32, 5)},  // the EXIF form
      {"2024-07", std::nullopt},                            // no day
      {"2024", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-07-14T25:00", std::nullopt},
      {"2024-07-14T18:32+2", std::nullopt},
      {"2024-07-14T18:32:05 junk", std::nullopt},
      {"2024-07-14 18:32:05", at(2024, 7, 14, 18, 32, 5)},
      {"2024-07-14T", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_xmp_date(c.text), c.expected) << c.text;
}

TEST(CaptureDates, FormatIso) {
  struct Case {
    LocalDateTime value;
    std::string expected;
  };
  // The fraction loses its trailing zeros and keeps its leading ones: 500,000,000 ns gives ".5"
  // and 1,000 ns gives ".000001". With no nanoseconds there is no point at all. Years are padded
  // to four digits.
  const Case cases[] = {
      {at(2024, 7, 14, 18, 32, 5), "2024-07-14T18:32:05"},
      {at(2024, 7, 14, 18, 32, 5, 500'000'000), "2024-07-14T18:32:05.5"},
      {at(2024, 7, 14, 18, 32, 5, 123'456'789), "2024-07-14T18:32:05.123456789"},
      {at(2024, 7, 14, 18, 32, 5, 1'000), "2024-07-14T18:32:05.000001"},
      {at(987, 1, 2, 3, 4, 5), "0987-01-02T03:04:05"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_iso(c.value), c.expected);
}

// Found by fuzz/tiff_fuzzer: fields far out of range made the text longer than
// the buffer it was written into, and the whole length was read from it.
TEST(CaptureDates, FormatIsoOfFieldsOutOfRange) {
  LocalDateTime value;
  value.year = -2054881203;
  value.month = -2054847099;
  value.day = 1380928389;
  value.hour = 840981024;
  value.minute = 1394619439;
  value.second = 1768246272;
  // Ten digits, one more than a real fraction of a second can have.
  value.nanosecond = 1667457891;
  EXPECT_EQ(format_iso(value),
            "-2054881203--2054847099-1380928389T840981024:1394619439:1768246272.1667457891");
  // The widest value each field can hold. Six numbers of 11 characters, five separators, the point
  // and ten digits make 82 characters, which must all come out uncut.
  value = LocalDateTime{INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, UINT32_MAX};
  EXPECT_EQ(format_iso(value),
            "-2147483648--2147483648--2147483648T-2147483648:-2147483648:-2147483648.4294967295");
}

// ---------------------------------------------------------------------------
// The built-in TIFF reader

TEST(TiffReader, ReadsBothByteOrders) {
  // The two structures differ in the order of their numbers but not in their texts, so both must
  // give the same result.
  for (const bool little : {true, false}) {
    EXPECT_EQ(read_tiff_bytes(camera_tiff(little).build()), camera_info()) << little;
  }
}

TEST(TiffReader, IgnoresTheMagicNumberButNeedsTheByteOrderMark) {
  // Panasonic and Olympus RAW files carry their own numbers in bytes 2-3.
  EXPECT_EQ(read_tiff_bytes(camera_tiff(true, 0x0055).build()), camera_info());
  // Big-endian, so the number lies in the file as the letters "OR" after "MM".
  EXPECT_EQ(read_tiff_bytes(camera_tiff(false, 0x4F52).build()), camera_info());

  std::vector<uint8_t> bytes = camera_tiff(true).build();
  // The rest of the structure stays valid, so an empty result can come from the byte order mark
  // alone.
  bytes[0] = 'X';
  EXPECT_EQ(read_tiff_bytes(bytes), TiffInfo{});
  bytes[0] = 'M';  // "MI" is neither order
  EXPECT_EQ(read_tiff_bytes(bytes), TiffInfo{});
  // Seven bytes: one short of a whole header.
  EXPECT_EQ(read_tiff_bytes(std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0}), TiffInfo{});
  EXPECT_EQ(read_tiff_bytes({}), TiffInfo{});
}

TEST(TiffReader, TextValues) {
  struct Case {
    std::string name;
    TiffBuilder tiff;
    std::optional<std::string> make;
  };
  // The byte 0xFF does not occur in valid UTF-8, so the reader has to replace it.
  std::string bad_utf8 = "Ca\xFFnon";
  // Leading NULs are skipped, the text then ends at the next NUL, and white space is trimmed from
  // both ends; if nothing is left there is no value. The count limits the text even inside the
  // entry: a count of 2 over "ABCD" gives "AB". In the last case the structure is 26 bytes long,
  // so ten bytes from offset 20 would end at 30, and the value is dropped rather than cut.
  const Case cases[] = {
      {"inline, with NUL", TiffBuilder().ascii(0x010F, "Abc"), "Abc"},
      {"inline, without NUL", TiffBuilder().bytes(0x010F, kAscii, "Abcd"), "Abcd"},
      {"inline, short count", TiffBuilder().raw(0x010F, kAscii, 2, 0x44434241), "AB"},
      {"trailing NULs and spaces",
       TiffBuilder().bytes(0x010F, kAscii, std::string_view("  Canon \t\0\0\0", 12)), "Canon"},
      {"stale bytes after the NUL",
       TiffBuilder().bytes(0x010F, kAscii, std::string_view("GoPro\0\0 \xAB\x13xy", 12)), "GoPro"},
      {"leading NULs", TiffBuilder().bytes(0x010F, kAscii, std::string_view("\0\0Canon\0", 9)),
       "Canon"},
      {"Unicode white space", TiffBuilder().ascii(0x010F, "\u3000Canon\u00A0"), "Canon"},
      {"invalid UTF-8 repaired", TiffBuilder().ascii(0x010F, bad_utf8), "Ca\uFFFDnon"},
      {"only spaces", TiffBuilder().ascii(0x010F, "     "), std::nullopt},
      {"only NULs", TiffBuilder().bytes(0x010F, kAscii, std::string(8, '\0')), std::nullopt},
      {"count 0", TiffBuilder().raw(0x010F, kAscii, 0, 0x41414141), std::nullopt},
      {"type not consulted", TiffBuilder().bytes(0x010F, kShort, "Leica Camera AG"),
       "Leica Camera AG"},
      {"capped at 256 bytes", TiffBuilder().ascii(0x010F, std::string(300, 'x')),
       std::string(256, 'x')},
      {"value past the end", TiffBuilder().raw(0x010F, kAscii, 10, 0xFFFFFFF0), std::nullopt},
      {"value crossing the end", TiffBuilder().raw(0x010F, kAscii, 10, 20), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_tiff_bytes(c.tiff.build()).make, c.make) << c.name;
  }
}

TEST(TiffReader, DateChoice) {
  struct Case {
    std::string name;
    TiffBuilder tiff;
    std::optional<LocalDateTime> taken;
  };
  // The built-in reader knows two dates: tag 0x9003 in the Exif IFD and, failing that, 0x0132 in
  // IFD0. It passes over 0x9004, which read_capture_info does use for a JPEG, as
  // ExifDateOrderAndTypes shows. A tag counts only in the directory where it belongs.
  const Case cases[] = {
      {"original wins", camera_tiff(true), at(2024, 7, 14, 18, 32, 5)},
      {"zero original falls back on IFD0",
       TiffBuilder()
           .ascii(0x0132, "2024:07:15 09:00:00")
           .ascii(0x9003, "0000:00:00 00:00:00", Ifd::exif),
       at(2024, 7, 15, 9, 0, 0)},
      {"blank original falls back on IFD0",
       TiffBuilder().ascii(0x0132, "2024:07:15 09:00:00").ascii(0x9003, "    ", Ifd::exif),
       at(2024, 7, 15, 9, 0, 0)},
      {"IFD0 only", TiffBuilder().ascii(0x0132, "2024:07:15 09:00:00"), at(2024, 7, 15, 9, 0, 0)},
      {"digitized is not read", TiffBuilder().ascii(0x9004, "2024:07:15 09:00:00", Ifd::exif),
       std::nullopt},
      {"original outside the Exif IFD is not read",
       TiffBuilder().ascii(0x9003, "2024:07:15 09:00:00"), std::nullopt},
      {"offset in the text kept", TiffBuilder().ascii(0x0132, "2024:07:15 09:00:00+02:00"),
       at(2024, 7, 15, 9, 0, 0)},
      {"too short", TiffBuilder().ascii(0x0132, "2024:07:15 09:00"), std::nullopt},
      {"no dates", TiffBuilder().ascii(0x010F, "Canon"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_tiff_bytes(c.tiff.build()).taken, c.taken) << c.name;
}

TEST(TiffReader, LaterDuplicateWins) {
  // Each repeated value is valid by itself, so the result depends on the order of the entries
  // alone, in IFD0 as well as in the Exif IFD.
  const TiffInfo info = read_tiff_bytes(TiffBuilder()
                                            .ascii(0x010F, "First")
                                            .ascii(0x0132, "2020:01:01 00:00:00")
                                            .ascii(0x010F, "Second")
                                            .ascii(0x0132, "2021:02:02 00:00:00")
                                            .ascii(0xA434, "Lens one", Ifd::exif)
                                            .ascii(0xA434, "Lens two", Ifd::exif)
                                            .build());
  EXPECT_EQ(info.make, "Second");
  EXPECT_EQ(info.taken, at(2021, 2, 2, 0, 0, 0));
  EXPECT_EQ(info.lens, "Lens two");
}

TEST(TiffReader, ReadsOnlyTheFirst512Entries) {
  TiffBuilder tiff;
  // Fillers with a tag that has no meaning here take indexes 0 to 510, which puts the make in the
  // last place read.
  for (int i = 0; i < 511; ++i) tiff.raw(0x9999, kShort, 1, 0);
  tiff.ascii(0x010F, "Entry 512");  // index 511: read
  tiff.ascii(0x0110, "Entry 513");  // index 512: beyond the limit
  // 87 more entries make 511 + 2 + 87 = 600, so the reader stops because of its limit and not
  // because the directory ends near it.
  for (int i = 0; i < 87; ++i) tiff.raw(0x9999, kShort, 1, 0);
  const std::vector<uint8_t> bytes = tiff.build();
  // Makes sure that the directory really claims 600 entries; otherwise the missing model would
  // prove nothing. The count is the little-endian number right after the header.
  ASSERT_EQ(bytes[8] | bytes[9] << 8, 600);
  const TiffInfo info = read_tiff_bytes(bytes);
  EXPECT_EQ(info.make, "Entry 512");
  EXPECT_EQ(info.model, std::nullopt);
}

TEST(TiffReader, OffsetsPastTheEnd) {
  // Overwrites bytes 4 to 7 of the header, the little-endian offset of IFD0, and leaves the rest
  // of the structure whole.
  auto with_ifd0_at = [](uint32_t offset) {
    std::vector<uint8_t> bytes = camera_tiff(true).build();
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(offset >> (8 * i));
    return bytes;
  };
  // Adding even the two bytes of the entry count to this offset would wrap round in 32 bits and
  // seem to lie inside the data. The next offset is past the end without wrapping.
  EXPECT_EQ(read_tiff_bytes(with_ifd0_at(0xFFFFFFFF)), TiffInfo{});
  EXPECT_EQ(read_tiff_bytes(with_ifd0_at(100000)), TiffInfo{});

  // An Exif IFD pointer past the end leaves what IFD0 gave.
  const TiffInfo info = read_tiff_bytes(TiffBuilder()
                                            .ascii(0x010F, "Canon")
                                            .ascii(0x0132, "2024:07:15 09:00:00")
                                            .raw(0x8769, kLong, 1, 0xFFFFFFFE)
                                            .build());
  // 0xFFFFFFFE plus 2 wraps to 0 in 32 bits, so this pointer tests the same sum for the second
  // directory.
  EXPECT_EQ(info, (TiffInfo{at(2024, 7, 15, 9, 0, 0), "Canon", std::nullopt, std::nullopt}));

  // A directory whose entry table runs past the end keeps its complete entries.
  std::vector<uint8_t> cut = TiffBuilder().ascii(0x010F, "Abc").ascii(0x0110, "Xyz").build();
  // Keeps the header, the entry count, the first entry and half of the second. Both texts are
  // stored inside their entries, so the cut costs the second entry and no value of the first.
  cut.resize(8 + 2 + 12 + 6);
  EXPECT_EQ(read_tiff_bytes(cut).make, "Abc");
  EXPECT_EQ(read_tiff_bytes(cut).model, std::nullopt);
}

TEST(TiffReader, TruncatedAndDamagedDataNeverInventValues) {
  for (const bool little : {true, false}) {
    const std::vector<uint8_t> full = camera_tiff(little).build();
    const TiffInfo complete = read_tiff_bytes(full);
    ASSERT_EQ(complete, camera_info());
    // Every prefix reads without fault and gives each value either whole or not at all.
    for (size_t size = 0; size < full.size(); ++size) {
      // The values lie behind the directories in the order they were added. As the prefix grows,
      // the make appears first and the lens last.
      const TiffInfo info = read_tiff_bytes(std::span(full.data(), size));
      if (info.taken) {
        // A prefix may reach past the IFD0 date and stop before the Exif one; the earlier fallback
        // is then the right answer. Any other date would be made up of part of a value.
        EXPECT_TRUE(info.taken == complete.taken || info.taken == at(2024, 7, 15, 9, 0, 0));
      }
      if (info.make) {
        EXPECT_EQ(info.make, complete.make) << size;
      }
      if (info.model) {
        EXPECT_EQ(info.model, complete.model) << size;
      }
      if (info.lens) {
        EXPECT_EQ(info.lens, complete.lens) << size;
      }
      // Without a whole header there is no offset to follow.
      if (size < 8) {
        EXPECT_EQ(info, TiffInfo{}) << size;
      }
    }
  }
  // Random damage: the reader must stay inside the buffer (run under ASan in CI).
  std::mt19937 random(20240714);
  // The seed is fixed, so a failing round can be repeated.
  const std::vector<uint8_t> original = camera_tiff(true).build();
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes = original;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) {
      // Damage starts at byte 2. With the byte order mark broken the reader would give up at once,
      // and the round would test nothing.
      bytes[2 + random() % (bytes.size() - 2)] = static_cast<uint8_t>(random());
    }
    const TiffInfo info = read_tiff_bytes(bytes);
    for (const auto* text : {&info.make, &info.model, &info.lens}) {
      if (text->has_value()) {
        // The text is cut at 256 bytes before it is repaired, and one bad byte may become the
        // three bytes of U+FFFD. That allows 768 bytes at most.
        EXPECT_LE((*text)->size(), 3u * 256u);
      }
    }
  }
  std::vector<uint8_t> noise(4096);
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
  // The mark gets the noise past the first check, so that random offsets and counts are followed.
  // There is no expected result; the call just has to return.
  noise[0] = noise[1] = 'M';
  (void)read_tiff_bytes(noise);
}

TEST(TiffReader, ReadsFiles) {
  TempDir dir;
  write_file(dir / "a.nef", camera_tiff(false).build());
  EXPECT_EQ(read_tiff_file(dir / "a.nef"), camera_info());
  write_file(dir / "short.nef", std::string_view("II*"));
  // A file that is too short, missing or a folder gives an empty result and no error. Whether a
  // missing file is an error is decided in read_capture_info.
  EXPECT_EQ(read_tiff_file(dir / "short.nef"), TiffInfo{});
  EXPECT_EQ(read_tiff_file(dir / "missing.nef"), TiffInfo{});
  EXPECT_EQ(read_tiff_file(dir.path()), TiffInfo{});  // a folder
}

// ---------------------------------------------------------------------------
// read_capture_info on images

class CaptureInfoTest : public ::testing::Test {
 protected:
  // Writes `contents` and gives it a known modification time,
  // 2021-03-04 05:06:07.123456789 UTC.
  std::filesystem::path write(const std::string& name, const std::vector<uint8_t>& contents) {
    const auto path = dir_ / name;
    write_file(path, contents);
    // Must follow the write, which sets the time to now.
    set_mtime(path, kMtime, 123'456'789);
    return path;
  }

  // Reads through the fixture's reader. A failed read is recorded without ending the test, and an
  // empty CaptureInfo is returned, so the caller's comparison goes on without touching a value
  // that is not there.
  CaptureInfo read(const std::filesystem::path& path,
                   DateFallback fallback = DateFallback::modified) {
    auto result = read_capture_info(path, fallback, reader_);
    EXPECT_THAT(result, IsOk()) << path;
    return result.has_value() ? result.value() : CaptureInfo{};
  }

  static constexpr time_t kMtime = 1614834367;  // 2021-03-04 05:06:07 UTC
  // kMtime seen from kPlusTwo.
  const LocalDateTime mtime_plus_two_ = at(2021, 3, 4, 7, 6, 7, 123'456'789);

  TempDir dir_;
  // One reader serves all reads of a test, so anything it kept from one file would show in the
  // result of the next. Each test gets a new fixture and with it a new reader and folder.
  MetadataReader reader_;
};

TEST_F(CaptureInfoTest, ExifDateIsTakenAsShownWhateverTheZone) {
  const auto path = write(
      "DSC_0042.JPG", jpeg_with_exif(camera_tiff(true)
                                         .ascii(0x9010, "+02:00", Ifd::exif)  // OffsetTimeOriginal
                                         .build()));
  // POSIX zone rules give what must be added to local time to reach UTC, so the sign is the
  // reverse of the usual one: "<-10>10" is ten hours behind UTC and kPlusTwo two hours ahead.
  for (const char* zone : {"UTC0", kPlusTwo, "<-10>10", kCentralEurope}) {
    ScopedTimeZone tz(zone);
    EXPECT_EQ(read(path),
              (CaptureInfo{at(2024, 7, 14, 18, 32, 5), "NIKON CORPORATION", "NIKON D850",
                           "AF-S NIKKOR 24-70mm f/2.8E ED VR", DateSource::exif}))
        << zone;
  }
}

TEST_F(CaptureInfoTest, ExifDateOrderAndTypes) {
  ScopedTimeZone tz(kPlusTwo);
  struct Case {
    std::string name;
    TiffBuilder tiff;
    LocalDateTime expected;
  };
  // For a JPEG the order is original, digitized, then the IFD0 date, and each must be readable and
  // stored as ASCII to count. The case with another type holds a perfectly good date, so its type
  // alone rules it out.
  const Case cases[] = {
      {"digitized before IFD0 date",
       TiffBuilder()
           .ascii(0x0132, "2024:07:16 00:00:00")
           .ascii(0x9004, "2024:07:15 00:00:00", Ifd::exif),
       at(2024, 7, 15, 0, 0, 0)},
      {"zero original passed over",
       TiffBuilder()
           .ascii(0x0132, "2024:07:16 00:00:00")
           .ascii(0x9003, "0000:00:00 00:00:00", Ifd::exif)
           .ascii(0x9004, "2024:07:15 00:00:00", Ifd::exif),
       at(2024, 7, 15, 0, 0, 0)},
      {"original of another type passed over",
       TiffBuilder()
           .ascii(0x0132, "2024:07:16 00:00:00")
           .bytes(0x9003, kUndefined, std::string_view("2024:07:14 00:00:00\0", 20), Ifd::exif),
       at(2024, 7, 16, 0, 0, 0)},
      {"IFD0 date last", TiffBuilder().ascii(0x0132, "2024:07:16 00:00:00"),
       at(2024, 7, 16, 0, 0, 0)},
      {"no usable date: file time",
       TiffBuilder().ascii(0x0132, "garbage, not a date at all").ascii(0x010F, "Canon"),
       mtime_plus_two_},
  };
  // Gives each case a file name of its own.
  int n = 0;
  for (const Case& c : cases) {
    const auto path = write("IMG_" + std::to_string(n++) + ".jpg", jpeg_with_exif(c.tiff.build()));
    EXPECT_EQ(read(path).taken, c.expected) << c.name;
  }
}

TEST_F(CaptureInfoTest, ExifTextsAreCleanedAndTyped) {
  ScopedTimeZone tz(kPlusTwo);
  // The make needs trimming, the model has leftover bytes behind its first NUL, and the lens is
  // white space alone, which counts as missing.
  const auto cleaned =
      write("IMG_1.jpg",
            jpeg_with_exif(TiffBuilder()
                               .bytes(0x010F, kAscii, std::string_view(" Canon \0\0", 9))
                               .bytes(0x0110, kAscii, std::string_view("HD2\0\x04\0\x03p", 8))
                               .ascii(0x0132, "2024:07:16 00:00:00")
                               .ascii(0xA434, " \t ", Ifd::exif)
                               .build()));
  EXPECT_EQ(read(cleaned), (CaptureInfo{at(2024, 7, 16, 0, 0, 0), "Canon", "HD2", std::nullopt,
                                        DateSource::exif}));

  // Here a text must have the ASCII type, so all three are dropped although their bytes are
  // readable. The built-in TIFF reader does not look at the type and would keep them.
  const auto typed =
      write("IMG_2.jpg", jpeg_with_exif(TiffBuilder()
                                            .bytes(0x010F, kUndefined, "Canon")
                                            .bytes(0x0110, kShort, "EOS R5")
                                            .ascii(0x0132, "2024:07:16 00:00:00")
                                            .bytes(0xA434, kUndefined, "RF50mm F1.8", Ifd::exif)
                                            .build()));
  EXPECT_EQ(read(typed), (CaptureInfo{at(2024, 7, 16, 0, 0, 0), std::nullopt, std::nullopt,
                                      std::nullopt, DateSource::exif}));
}

TEST_F(CaptureInfoTest, JpegWithMakeButNoDateGetsFileTimeAndNoTexts) {
  ScopedTimeZone tz(kPlusTwo);
  const auto path = write("IMG_3.JPG", jpeg_with_exif(TiffBuilder()
                                                          .ascii(0x010F, "Canon")
                                                          .ascii(0x0110, "Canon EOS R5")
                                                          .ascii(0xA434, "RF50mm", Ifd::exif)
                                                          .build()));
  // Without a date from the image its texts are dropped too. The built-in TIFF reader, and an
  // image dated by XMP or IPTC, keep them.
  EXPECT_EQ(read(path), (CaptureInfo{mtime_plus_two_, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(CaptureInfoTest, RawRejectedByTheReaderIsReadAsTiff) {
  ScopedTimeZone tz(kPlusTwo);
  // Byte 2-3 hold no TIFF number the image library knows, so only the
  // built-in reader understands the file.
  TiffBuilder tiff(true, 0x1234);
  // The zero original sends the reader to the IFD0 date, so this file also takes the built-in
  // reader's fallback.
  tiff.ascii(0x010F, "PENTAX")
      .ascii(0x0110, "PENTAX K-1")
      .ascii(0x0132, "2024:07:15 09:00:00")
      .ascii(0x9003, "0000:00:00 00:00:00", Ifd::exif)
      .ascii(0xA434, "HD PENTAX-D FA 24-70mm", Ifd::exif);
  const auto path = write("IMGP0042.PEF", tiff.build());
  EXPECT_EQ(read(path), (CaptureInfo{at(2024, 7, 15, 9, 0, 0), "PENTAX", "PENTAX K-1",
                                     "HD PENTAX-D FA 24-70mm", DateSource::exif}));

  // Without any date the TIFF reader's texts are kept with the file time.
  TiffBuilder undated(false, 0x1234);
  undated.ascii(0x010F, "PENTAX").ascii(0x9003, "0000:00:00 00:00:00", Ifd::exif);
  const auto undated_path = write("IMGP0043.PEF", undated.build());
  // Unlike a JPEG with a make and no date, which loses its make.
  EXPECT_EQ(read(undated_path),
            (CaptureInfo{mtime_plus_two_, "PENTAX", std::nullopt, std::nullopt}));
}

// The XMP packet inside an image dates it when EXIF gives no date, as the
// wall-clock time it shows; EXIF comes first, and its texts come along.
TEST_F(CaptureInfoTest, XmpPacketDatesAnImageWithoutExifDate) {
  // Ten hours behind UTC: an offset that were applied would show.
  ScopedTimeZone tz("<-10>10");
  // The fixture's 05:06:07 UTC less ten hours falls on the evening before.
  const LocalDateTime file_time = at(2021, 3, 3, 19, 6, 7, 123'456'789);
  struct Case {
    std::string name;
    std::vector<uint8_t> tiff;
    std::string xmp;
    CaptureInfo expected;
  };
  // Within a packet exif:DateTimeOriginal comes before xmp:CreateDate, and that before
  // photoshop:DateCreated. The attributes are written in another order in the second and third
  // cases, so position cannot decide. A date that does not parse, or that has no day, is passed
  // over for the next one. The last two cases set EXIF against XMP: an EXIF date wins, and without
  // one its texts still join the XMP date.
  const std::vector<Case> cases = {
      {"create-date",
       {},
       R"(xmp:CreateDate="2019-03-22T12:33:04")",
       {at(2019, 3, 22, 12, 33, 4), {}, {}, {}, DateSource::xmp}},
      {"order",
       {},
       R"(photoshop:DateCreated="2001-01-01" xmp:CreateDate="2002-02-02T02:02:02Z" )"
       R"(exif:DateTimeOriginal="2024-07-14T18:32:05.5+02:00")",
       {at(2024, 7, 14, 18, 32, 5, 500'000'000), {}, {}, {}, DateSource::xmp}},
      {"create-before-photoshop",
       {},
       R"(photoshop:DateCreated="2001-01-01" xmp:CreateDate="2002-02-02T02:02+01:00")",
       {at(2002, 2, 2, 2, 2, 0), {}, {}, {}, DateSource::xmp}},
      {"day-only",
       {},
       R"(photoshop:DateCreated="2007-11-19")",
       {at(2007, 11, 19, 0, 0, 0), {}, {}, {}, DateSource::xmp}},
      {"unreadable-skipped",
       {},
       R"(exif:DateTimeOriginal="soon" xmp:CreateDate="2019-03" )"
       R"(photoshop:DateCreated="2007-11-19T00:00-08:00")",
       {at(2007, 11, 19, 0, 0, 0), {}, {}, {}, DateSource::xmp}},
      {"no-day", {}, R"(xmp:CreateDate="2019-03")", {file_time, {}, {}, {}}},
      {"exif-first",
       TiffBuilder().ascii(0x010F, "Canon").ascii(0x0132, "2005:09:07 15:09:51").build(),
       R"(xmp:CreateDate="2005-09-07T15:07:40-07:00")",
       {at(2005, 9, 7, 15, 9, 51), "Canon", {}, {}, DateSource::exif}},
      {"exif-texts",
       TiffBuilder().ascii(0x010F, "Canon").ascii(0x0110, "Canon EOS 6D").build(),
       R"(xmp:CreateDate="2013-03-05T17:29:26")",
       {at(2013, 3, 5, 17, 29, 26), "Canon", "Canon EOS 6D", {}, DateSource::xmp}},
  };
  for (const Case& c : cases) {
    // The case name is the file name too, so it must be unique and free of slashes.
    const auto path = write(c.name + ".jpg", jpeg_with_xmp(c.tiff, c.xmp));
    EXPECT_EQ(read(path), c.expected) << c.name;
  }
}

// A JPEG of APP segments (marker, body) and the end of the image.
std::vector<uint8_t> jpeg_segments(const std::vector<std::pair<uint8_t, std::string>>& segments) {
  // Segments are written in the order given. No picture data follows, and each body must fit the
  // two-byte length together with the length itself.
  std::vector<uint8_t> out = {0xFF, 0xD8};
  for (const auto& [marker, body] : segments) {
    const size_t length = 2 + body.size();
    out.insert(out.end(),
               {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), body.begin(), body.end());
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// A Photoshop APP13 block holding IPTC Date Created and, unless empty, Time
// Created ("183205+0200").
std::pair<uint8_t, std::string> iptc_block(std::string_view date, std::string_view time) {
  std::string iptc;
  // Appends one IPTC dataset: a marker byte, the record number 2, the dataset number and a
  // big-endian length, then the value. The date "20240714" takes 5 + 8 = 13 bytes.
  auto dataset = [&](uint8_t number, std::string_view value) {
    iptc += {'\x1C', '\x02', static_cast<char>(number), static_cast<char>(value.size() >> 8),
             static_cast<char>(value.size())};
    iptc += value;
  };
  // Dataset 55 is Date Created and 60 is Time Created.
  dataset(55, date);
  if (!time.empty()) dataset(60, time);
  // Photoshop resources have an even length. A date alone gives 13 bytes and is padded to 14; with
  // "183205+0200" it is 29, padded to 30. The padding is counted in the size written below.
  if (iptc.size() % 2 != 0) iptc += '\0';
  // 14 bytes name the block with its NUL, and 8 hold the resource signature, the number of the
  // IPTC resource and an empty name. The length is needed because of the NULs inside.
  std::string body(
      "Photoshop 3.0\0"
      "8BIM\x04\x04\0\0",
      22);
  // The resource size as four bytes, highest first.
  for (int shift : {24, 16, 8, 0}) body += static_cast<char>(iptc.size() >> shift);
  return {0xED, body + iptc};
}

// Makes a segment for jpeg_segments. `trailer` comes after the root element has closed, where
// stray text breaks the XML without touching the date. The prefixes xmp and photoshop are
// declared, but exif is not, so attributes must keep to those two.
std::pair<uint8_t, std::string> xmp_block(std::string_view attributes,
                                          std::string_view trailer = "") {
  return {0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                    "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
                    "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" " +
                    std::string(attributes) + "/></rdf:RDF></x:xmpmeta>" + std::string(trailer)};
}

// Dates outside EXIF: EXIF first, then XMP, then IPTC, except that a day
// alone in XMP yields to IPTC's date with its time of day. Each says where
// it came from.
TEST_F(CaptureInfoTest, XmpAndIptcDatesAndTheirOrder) {
  // Ten hours behind UTC: an offset that were applied would show.
  ScopedTimeZone tz("<-10>10");
  const LocalDateTime file_time = at(2021, 3, 3, 19, 6, 7, 123'456'789);
  const auto exif = [](const char* date) {
    const auto tiff = TiffBuilder().ascii(0x010F, "Canon").ascii(0x0132, date).build();
    // The two NULs are added as a counted string, since a literal joined with + would end at the
    // first of them.
    return std::pair<uint8_t, std::string>{
        0xE1, "Exif" + std::string(2, '\0') + std::string(tiff.begin(), tiff.end())};
  };
  struct Case {
    std::string name;
    std::vector<std::pair<uint8_t, std::string>> segments;
    LocalDateTime taken;
    DateSource source;
  };
  // The offset in an IPTC time is ignored, whether east or west. A day alone in XMP loses to IPTC
  // only if IPTC has a time of day; when both have just a day, XMP wins. The cut case keeps 120
  // bytes, 29 of header and 91 of packet, and these end before the description begins, so no date
  // is left to find.
  const std::vector<Case> cases = {
      {"iptc-date-and-time",
       {iptc_block("20240714", "183205+0200")},
       at(2024, 7, 14, 18, 32, 5),
       DateSource::iptc},
      {"iptc-west",
       {iptc_block("20240714", "183205-0800")},
       at(2024, 7, 14, 18, 32, 5),
       DateSource::iptc},
      {"iptc-day-only", {iptc_block("20240714", "")}, at(2024, 7, 14, 0, 0, 0), DateSource::iptc},
      {"iptc-no-date", {iptc_block("2024", "")}, file_time, DateSource::file_time},
      {"xmp-day-yields-to-iptc-time",
       {xmp_block(R"(photoshop:DateCreated="2024-07-14")"), iptc_block("20240714", "183205+0200")},
       at(2024, 7, 14, 18, 32, 5),
       DateSource::iptc},
      {"xmp-time-before-iptc",
       {xmp_block(R"(xmp:CreateDate="2024-07-14T18:30:00")"), iptc_block("20240714", "183205")},
       at(2024, 7, 14, 18, 30, 0),
       DateSource::xmp},
      {"xmp-day-before-iptc-day",
       {xmp_block(R"(photoshop:DateCreated="2024-07-13")"), iptc_block("20240714", "")},
       at(2024, 7, 13, 0, 0, 0),
       DateSource::xmp},
      {"exif-before-both",
       {exif("2005:09:07 15:09:51"), xmp_block(R"(xmp:CreateDate="2024-07-14T18:30:00")"),
        iptc_block("20240714", "183205")},
       at(2005, 9, 7, 15, 9, 51),
       DateSource::exif},
      // Text after the closing tag makes the packet ill-formed XML; what
      // stands before it is still read.
      {"xmp-with-stray-text",
       {xmp_block(R"(xmp:CreateDate="1988-05-01T10:20:30")", "garbage\x01 after the packet")},
       at(1988, 5, 1, 10, 20, 30),
       DateSource::xmp},
      {"xmp-cut-inside",
       {{0xE1, xmp_block(R"(xmp:CreateDate="1988-05-01T10:20:30")").second.substr(0, 120)}},
       file_time,
       DateSource::file_time},
  };
  for (const Case& c : cases) {
    const auto path = write(c.name + ".jpg", jpeg_segments(c.segments));
    const CaptureInfo info = read(path);
    EXPECT_EQ(info.taken, c.taken) << c.name;
    EXPECT_EQ(info.date_source, c.source) << c.name;
  }
  // The EXIF texts go with a date read from IPTC.
  const auto path = write(
      "texts.jpg", jpeg_segments({exif("not a date at all!!"), iptc_block("20240714", "183205")}));
  // The unusable EXIF date is 19 characters long, as a real one is, so it has to be refused for
  // its contents and not for its length.
  EXPECT_EQ(read(path),
            (CaptureInfo{at(2024, 7, 14, 18, 32, 5), "Canon", {}, {}, DateSource::iptc}));
}

// An AVCHD clip keeps the camera's wall-clock time, not moved by the offset
// it recorded: a photo and a clip shot together stay together.
TEST(CaptureRealFiles, AvchdClipKeepsTheCameraTime) {
  const auto path = realdata_dir() / "video/metadata-extractor-images/Sony ILCE-7M3 (A7M3).mts";
  MetadataReader reader;
  // The camera recorded +02:00, so kPlusTwo alone could not tell a moved time from a kept one.
  // Were the time moved, UTC0 would show 20:24 and ten hours behind UTC would show 10:24.
  for (const char* zone : {"UTC0", kPlusTwo, "<-10>10", kCentralEurope}) {
    ScopedTimeZone tz(zone);
    const auto result = read_capture_info(path, DateFallback::modified, reader);
    ASSERT_THAT(result, IsOk());
    // exiftool: 2019:04:24 22:24:00+02:00.
    EXPECT_EQ(result.value(),
              (CaptureInfo{at(2019, 4, 24, 22, 24, 0), "Sony", "ILCE-7M3", {}, DateSource::video}))
        << zone;
  }
}

// A group whose first file gives no date (a RAW the readers cannot make
// sense of) is dated by the first of its other photos that gives one.
TEST_F(CaptureInfoTest, GroupIsDatedByItsOtherPhotosWhenThePrimaryHasNoDate) {
  ScopedTimeZone tz(kPlusTwo);
  // The opening mark of an X3F file with nothing but zeros behind it.
  const std::vector<uint8_t> unreadable = {'F', 'O', 'V', 'b', 0, 0, 0, 0};
  const auto camera_jpeg = jpeg_with_exif(camera_tiff(true).build());
  // Its date is years before that of camera_jpeg. In the case that has both, this shows that the
  // order of the members decides and not the earliest date.
  const auto other_jpeg = jpeg_with_exif(
      TiffBuilder().ascii(0x010F, "SIGMA").ascii(0x0132, "2003:11:27 10:31:34").build());
  const auto undated_jpeg = jpeg_with_exif(TiffBuilder().ascii(0x010F, "SIGMA").build());
  const auto raw = TiffBuilder(true, 0x1234)
                       .ascii(0x010F, "PENTAX")
                       .ascii(0x0132, "2024:07:15 09:00:00")
                       .build();
  // Bytes that would give a date if they were read as an image. Under a sidecar's name they must
  // not.
  const auto xmp_sidecar = jpeg_with_xmp({}, R"(xmp:CreateDate="2019-03-22T12:33:04")");
  // The primary's file time, set apart from the other members'.
  const LocalDateTime primary_time = at(2020, 1, 1, 2, 0, 0);
  struct Member {
    std::string name;
    std::vector<uint8_t> contents;
  };
  struct Case {
    std::string label;
    std::vector<Member> members;
    CaptureInfo expected;
  };
  const CaptureInfo from_camera = {at(2024, 7, 14, 18, 32, 5), "NIKON CORPORATION", "NIKON D850",
                                   "AF-S NIKKOR 24-70mm f/2.8E ED VR", DateSource::exif};
  // The primary's own date wins even when a JPEG beside it has one. If no photo is dated, the
  // result is the primary's file time with the primary's texts: the last case keeps "PENTAX" and
  // takes nothing from the undated JPEG.
  const std::vector<Case> cases = {
      {"raw-then-jpeg", {{"A.X3F", unreadable}, {"A.JPG", camera_jpeg}}, from_camera},
      {"first-dated-photo",
       {{"B.X3F", unreadable},
        {"B.TIF", undated_jpeg},
        {"B.JPG", camera_jpeg},
        {"B.JPEG", other_jpeg}},
       from_camera},
      {"primary-first",
       {{"C.PEF", raw}, {"C.JPG", camera_jpeg}},
       {at(2024, 7, 15, 9, 0, 0), "PENTAX", {}, {}, DateSource::exif}},
      {"sidecars-not-read",
       {{"D.X3F", unreadable}, {"D.X3F.xmp", xmp_sidecar}, {"D.JPG", undated_jpeg}},
       {primary_time, {}, {}, {}}},
      {"primary-texts-kept",
       {{"E.PEF", TiffBuilder(true, 0x1234).ascii(0x010F, "PENTAX").build()},
        {"E.JPG", undated_jpeg}},
       {primary_time, "PENTAX", {}, {}}},
  };
  for (const Case& c : cases) {
    std::vector<GroupMember> members;
    // write() gives each member the fixture's time; the primary is set apart once all are written.
    // A result dated by another member's file time would then show the wrong year.
    for (const Member& m : c.members) {
      const auto path = write(m.name, m.contents);
      members.push_back(GroupMember{path.string(), "", m.contents.size()});
    }
    // 2020-01-01 00:00:00 UTC, 02:00 at +02:00.
    set_mtime(members.front().path, 1577836800, 0);
    EXPECT_THAT(read_group_capture_info(members, DateFallback::modified, reader_),
                IsOkAndHolds(c.expected))
        << c.label;
  }
}

// Planning reads the whole group: the camera JPEG beside an unreadable RAW
// names the pair.
TEST_F(CaptureInfoTest, PlanningDatesAPairFromItsJpeg) {
  ScopedTimeZone tz(kPlusTwo);
  write("card/SDIM0042.X3F", {'F', 'O', 'V', 'b', 0, 0, 0, 0});
  write("card/SDIM0042.JPG", jpeg_with_exif(camera_tiff(true).build()));
  Config config;
  config.source = dir_ / "card";
  config.destination = dir_ / "library";
  const auto plan = plan_import(config);
  ASSERT_THAT(plan, IsOk());
  // Must stop the test when it fails, as front() on an empty list is undefined.
  ASSERT_EQ(plan.value().groups.size(), 1u);
  const PlannedGroup& group = plan.value().groups.front();
  EXPECT_EQ(group.group.members.size(), 2u);
  EXPECT_EQ(group.capture.taken, at(2024, 7, 14, 18, 32, 5));
  EXPECT_EQ(group.capture.model, "NIKON D850");
  // The date and time of the JPEG, followed by a three-digit number.
  EXPECT_EQ(group.base_name, "20240714_183205_001");
}

TEST_F(CaptureInfoTest, SidecarUsesFileTimeOnly) {
  ScopedTimeZone tz(kPlusTwo);
  // Even a sidecar whose bytes look like a dated TIFF is named from its file time.
  const auto path = write("DSC_0042.xmp", camera_tiff(true).build());
  EXPECT_EQ(read(path), (CaptureInfo{mtime_plus_two_, std::nullopt, std::nullopt, std::nullopt}));
  // The last suffix decides that this is a sidecar, although the name before it is that of a RAW
  // file.
  const auto dop = write("DSC_0042.NEF.dop", jpeg_with_exif(camera_tiff(true).build()));
  EXPECT_EQ(read(dop).taken, mtime_plus_two_);
}

TEST_F(CaptureInfoTest, UnreadableContentsFallBackOnFileTime) {
  ScopedTimeZone tz(kPlusTwo);
  // Contents that open as no image or video, among them an empty file and a JPEG whose segment
  // claims far more bytes than the file has. A file that exists still has a file time, so none of
  // these is an error.
  const std::pair<const char*, std::string> cases[] = {
      {"empty.jpg", ""},
      {"text.jpg", "hello"},
      {"cut.jpg", std::string("\xFF\xD8\xFF\xE1\x40\x00Exif\0\0II*\0", 16)},
      {"video.mp4", std::string(64, '\0')},
      {"photo.nef", "MM\0*\xFF\xFF\xFF\xFF"},
  };
  for (const auto& [name, contents] : cases) {
    const auto path = write(name, std::vector<uint8_t>(contents.begin(), contents.end()));
    EXPECT_EQ(read(path), (CaptureInfo{mtime_plus_two_, std::nullopt, std::nullopt, std::nullopt}))
        << name;
  }
}

// A modification time near the end of what the C library converts: its year
// is within 1900 of the largest int.
// A card file replaced by a named pipe after the scan: reading its capture
// data must not wait for a writer that never comes. It is dated by its file
// times, and the copy refuses it later as not a regular file.
TEST(CaptureInfo, APipeIsNotOpened) {
  TempDir dir;
  const auto pipe = dir / "DSC_0001.JPG";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Runs in a thread of its own, because a read that blocks on the pipe could not be given up from
  // the same thread. The reader is made inside, so the two threads share nothing but the path.
  auto reading = std::async(std::launch::async, [&] {
    MetadataReader reader;
    return read_capture_info(pipe, DateFallback::modified, reader);
  });
  // Long enough for a slow machine; a reader that leaves the pipe alone returns at once.
  const bool returned = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) {
    // Let the stuck reader go, so that the test ends with its failure.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    // Opening the write end lets a reader blocked in open() go on, and closing it gives that
    // reader the end of the file. Without this the test would hang, since the future of std::async
    // waits for its thread when it is destroyed. With no reader there, the non-blocking open fails
    // and nothing has to be closed.
    if (writer >= 0) ::close(writer);
  }
  ASSERT_TRUE(returned) << "the reader waited on the pipe";
  const Result<CaptureInfo> info = reading.get();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info.value().date_source, DateSource::file_time);
}

// The C library returns the year as an int counted from 1900, so a time can convert well and still
// pass INT_MAX once 1900 is added back. The year must then come out as INT_MAX and not wrap to a
// negative one.
TEST(CaptureInfoFarFileTime, YearStaysInRange) {
  const std::filesystem::path shm = "/dev/shm";
  // Many disk file systems cannot store a time this far off, so the file goes to one kept in
  // memory.
  if (!std::filesystem::is_directory(shm)) GTEST_SKIP() << "no /dev/shm";
  ScopedTimeZone tz("UTC0");
  // The process number keeps runs at the same time apart. No TempDir holds this file, so each way
  // out below has to remove it.
  const std::filesystem::path path = shm / ("trovana-far-time-" + std::to_string(getpid()));
  write_file(path, "");
  try {
    test::set_modified_time(path, test::FileTime{67767976233532800, 0});
  } catch (const std::system_error&) {
    std::filesystem::remove(path);
    GTEST_SKIP() << "this file system keeps no such time";
  }
  MetadataReader reader;
  const auto result = read_capture_info(path, DateFallback::modified, reader);
  // Before the checks, because a failed ASSERT leaves the test at once.
  std::filesystem::remove(path);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result.value().taken.year, INT_MAX);
}

TEST_F(CaptureInfoTest, FileTimeChoice) {
  ScopedTimeZone tz("UTC0");
  // Taken on both sides of the write, so that the creation time must lie between them.
  const time_t before = std::time(nullptr);
  const auto path = write("notes.xmp", {});
  const time_t after = std::time(nullptr);

  const CaptureInfo modified = read(path, DateFallback::modified);
  EXPECT_EQ(modified.taken, at(2021, 3, 4, 5, 6, 7, 123'456'789));

  const CaptureInfo created = read(path, DateFallback::created);
  const CaptureInfo either = read(path, DateFallback::created_then_modified);
  // With both times at hand the creation time is preferred; the fallback matters where none is
  // kept.
  EXPECT_EQ(either.taken, created.taken);

  if (!test::birth_time(path)) {
    // This file system keeps no creation time: both settings use the modification time.
    EXPECT_EQ(created.taken, modified.taken);
    return;
  }
  // The file was created just now, long after its modification time.
  auto utc = [](time_t t) {
    std::tm parts{};
    gmtime_r(&t, &parts);
    return at(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
              parts.tm_sec);
  };
  // A second of slack on each side: the clock behind file times may lag a little behind std::time,
  // and utc() has no fraction, so a file made late in the last second would otherwise be past the
  // upper limit.
  EXPECT_GE(created.taken, utc(before - 1));
  EXPECT_LE(created.taken, utc(after + 1));
}

TEST_F(CaptureInfoTest, FileTimeFollowsTheZoneRulesOfThatInstant) {
  ScopedTimeZone tz(kCentralEurope);
  const auto winter = write("winter.xmp", {});
  set_mtime(winter, 1705249925, 5);  // 2024-01-14 16:32:05 UTC
  const auto summer = write("summer.xmp", {});
  set_mtime(summer, 1720974725, 5);  // 2024-07-14 16:32:05 UTC
  // The offset belongs to the file's own instant and not to the day the test runs: 16:32:05 UTC
  // becomes 17:32:05 in winter and 18:32:05 in summer. The five nanoseconds come through
  // unchanged.
  EXPECT_EQ(read(winter).taken, at(2024, 1, 14, 17, 32, 5, 5));
  EXPECT_EQ(read(summer).taken, at(2024, 7, 14, 18, 32, 5, 5));
}

TEST_F(CaptureInfoTest, MissingFileIsTheOnlyError) {
  // There is no file time to fall back on here, so an error is returned even with the setting that
  // tries both times.
  EXPECT_THAT(read_capture_info(dir_ / "gone.jpg", DateFallback::created_then_modified, reader_),
              IsErrorWith("No such file or directory"));
}

// ---------------------------------------------------------------------------
// read_capture_info on videos made by the ffmpeg program

using test::have_ffmpeg;
using test::make_video;

TEST_F(CaptureInfoTest, VideoCreationTimeIsMovedToLocalTime) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    std::string name;
    std::string options;
    const char* zone;
    CaptureInfo expected;
  };
  // The recorded instant is taken to UTC and then to the local zone, with the rule for its own
  // season. In the last case 20:02:05 at +05:30 is 14:32:05 UTC, which is 04:32:05 ten hours
  // behind. The texts are trimmed, and fractions of a second are kept where the container has
  // them.
  const Case cases[] = {
      {"a.mp4",
       "-metadata creation_time=2024-07-14T16:32:05Z",
       kPlusTwo,
       {at(2024, 7, 14, 18, 32, 5), std::nullopt, std::nullopt, std::nullopt, DateSource::video}},
      {"b.MOV",
       "-metadata creation_time=2024-07-14T16:32:05Z -metadata 'make= Acme ' "
       "-metadata model=Cam1",
       kCentralEurope,
       {at(2024, 7, 14, 18, 32, 5), "Acme", "Cam1", std::nullopt, DateSource::video}},
      {"c.mkv",
       "-metadata creation_time=2024-01-14T16:32:05.250Z",
       kCentralEurope,
       {at(2024, 1, 14, 17, 32, 5, 250'000'000), std::nullopt, std::nullopt, std::nullopt,
        DateSource::video}},
      {"d.mov",
       "-movflags use_metadata_tags -metadata creation_time=2024-07-14T16:32:05Z "
       "-metadata com.apple.quicktime.make=Apple "
       "-metadata 'com.apple.quicktime.model=iPhone 15'",
       "UTC0",
       {at(2024, 7, 14, 16, 32, 5), "Apple", "iPhone 15", std::nullopt, DateSource::video}},
      {"e.mkv",
       "-metadata creation_time=2024-07-14T20:02:05+05:30",
       "<-10>10",
       {at(2024, 7, 14, 4, 32, 5), std::nullopt, std::nullopt, std::nullopt, DateSource::video}},
  };
  for (const Case& c : cases) {
    const auto path = dir_ / c.name;
    // Done before the zone is set, so that just the reading runs under it.
    make_video(path, c.options);
    ScopedTimeZone tz(c.zone);
    EXPECT_EQ(read(path), c.expected) << c.name;
  }
}

TEST_F(CaptureInfoTest, UnsetVideoDatesFallBackOnFileTime) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  ScopedTimeZone tz(kPlusTwo);
  // A video date of zero, or of the epoch itself, means that no date was set and must not be taken
  // for one in 1970.
  const std::pair<const char*, const char*> cases[] = {
      {"zero.mp4", ""},  // the muxer writes 0 when no time is given
      {"epoch.mov", "-metadata creation_time=1970-01-01T00:00:00Z"},
      {"epoch.mkv", "-metadata creation_time=1970-01-01T00:00:00Z"},
      {"keys.mov",
       "-movflags use_metadata_tags -metadata creation_time=1970-01-01T00:00:00Z "
       "-metadata com.apple.quicktime.make=Apple"},
  };
  for (const auto& [name, options] : cases) {
    const auto path = dir_ / name;
    make_video(path, options);
    // make_video does not go through the fixture's write(), so the known time has to be set here.
    set_mtime(path, kMtime, 123'456'789);
    // The track's texts go with its missing date.
    EXPECT_EQ(read(path), (CaptureInfo{mtime_plus_two_, std::nullopt, std::nullopt, std::nullopt}))
        << name;
  }
}

TEST_F(CaptureInfoTest, VideoUnderAPhotoNameIsReadAsVideo) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  ScopedTimeZone tz(kPlusTwo);
  const auto path = dir_ / "clip.mov";
  make_video(path, "-metadata creation_time=2024-07-14T16:32:05Z");
  // The clip is made under a video name because ffmpeg picks the container from the suffix, and is
  // given the photo name afterwards.
  std::filesystem::rename(path, dir_ / "clip.jpg");
  EXPECT_EQ(read(dir_ / "clip.jpg").taken, at(2024, 7, 14, 18, 32, 5));
}

// ---------------------------------------------------------------------------
// Real files, compared with what exiftool reads in them

struct Manifest {
  // The names from the manifest's first line. A cell belongs to the column with the same index,
  // and a row may be shorter than this list.
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;

  // A cell beyond the end of a short row reads as empty. A column that is not in the header is a
  // test failure instead, since a misspelt name would otherwise pass for a value that is missing.
  std::string cell(const std::vector<std::string>& row, const std::string& column) const {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == column) return i < row.size() ? row[i] : std::string();
    }
    ADD_FAILURE() << "no column " << column;
    return {};
  }
};

// An empty line gives no cells.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, '\t')) cells.push_back(cell);
  // getline reports nothing after a final tab, so the empty last cell is added by hand: "a", tab,
  // "b", tab gives three cells.
  if (!line.empty() && line.back() == '\t') cells.emplace_back();
  return cells;
}

std::optional<Manifest> read_manifest() {
  // The manifest lies beside the folder of real files, not in it.
  std::ifstream in(realdata_dir().parent_path() / "MANIFEST.tsv");
  if (!in) return std::nullopt;
  Manifest manifest;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  manifest.columns = split_tabs(line);
  while (std::getline(in, line)) {
    if (!line.empty()) manifest.rows.push_back(split_tabs(line));
  }
  return manifest;
}

// Brings exiftool's texts to the form this program gives, without padding at either end.
std::string trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  return text;
}

// An exiftool date cell as the wall-clock time of a zone `zone_offset`
// seconds ahead of UTC: one with a zone ("Z", "+02:00") is moved into it
// when `convert` is set; one without is taken as shown.
std::optional<LocalDateTime> exiftool_date(const std::string& cell, bool convert,
                                           int64_t zone_offset) {
  // The first 19 bytes are parsed, so a zone may follow. A zero or blank date gives no value.
  const auto wall = parse_exif_date_time(cell);
  if (!wall) return std::nullopt;
  if (!convert) return wall;
  // The text has at least 19 characters here, or it would not have parsed.
  const std::string zone = cell.substr(19);
  if (zone.empty()) return wall;
  if (zone[0] == 'Z') return plus_seconds(*wall, zone_offset);
  int hours = 0;
  int minutes = 0;
  // The sign is skipped and looked at below. A zone that cannot be read leaves the time as shown.
  if (std::sscanf(zone.c_str() + 1, "%d:%d", &hours, &minutes) != 2) return wall;
  // The sign covers hours and minutes together: "-03:30" is -12600 seconds. For a zone of +7200,
  // 12:00 at -03:30 then moves by 7200 + 12600 = 19800 seconds to 17:30.
  const int64_t offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return plus_seconds(*wall, zone_offset - offset);
}

// Where this program and exiftool legitimately disagree. `ours` is what this
// program gives: an ISO date, "file time", or "" for a missing text.
struct Difference {
  const char* file;
  const char* field;
  const char* ours;
  const char* reason;
};

// Each entry is checked in two ways by MatchExiftool: its file must be among those compared, and
// exiftool's value must still differ from `ours`. An entry that is out of date thus fails the
// test.
const Difference kDifferences[] = {
    // EXIF before XMP.
    {"sidecar/exifr__P6/BonTonARTSTORplusIPTC.jpg", "date", "2009-05-27T08:05:42",
     "exiftool's CreateDate is XMP; the EXIF IFD0 DateTime comes first"},
    // Texts.
    {"jpeg/metadata-extractor-images/FLIR.jpg", "make", "",
     "EXIF has Make but no date, so the reader's texts are dropped"},
    {"jpeg/metadata-extractor-images/Canon EOS REBEL T3i.jpg", "lens", "",
     "the lens is in the Canon maker note only"},
    {"jpeg/nom-exif/endless_loop.jpg", "lens", "", "the lens is in the Canon maker note only"},
    {"jpeg/metadata-extractor-images/Olympus PEN E-P3.jpg", "lens", "",
     "the lens is in the Olympus maker note only"},
    // Videos.
    {"video/exiftool/Matroska.mkv", "date", "file time",
     "a 507-byte cut of a Matroska file that FFmpeg cannot open"},
    {"video/exiftool/QuickTime.mov", "make", "", "the make is in Pentax's own atom"},
};

// Returns a pointer into the table, or null when the two are expected to agree.
const Difference* find_difference(const std::string& file, const std::string& field) {
  for (const Difference& d : kDifferences) {
    if (file == d.file && field == d.field) return &d;
  }
  return nullptr;
}

TEST(CaptureRealFiles, MatchExiftool) {
  const auto manifest = read_manifest();
  ASSERT_TRUE(manifest) << realdata_dir().parent_path() / "MANIFEST.tsv";
  // The same two hours as in kPlusTwo, which is set on the next line; they must change together.
  constexpr int64_t kOffset = 2 * 3600;
  ScopedTimeZone tz(kPlusTwo);
  MetadataReader reader;
  std::set<std::pair<std::string, std::string>> used;
  int compared = 0;
  for (const auto& row : manifest->rows) {
    const std::string file = manifest->cell(row, "relative_path");
    const auto path = realdata_dir() / file;
    const FileKind kind = classify_file(path);
    if (kind != FileKind::photo && kind != FileKind::video) continue;
    ++compared;

    // What exiftool's reading gives under this program's rules.
    std::optional<LocalDateTime> date;
    if (kind == FileKind::photo) {
      // The first column with a readable date wins. It is taken as shown, because photo dates are
      // not moved between zones.
      for (const char* column : {"DateTimeOriginal", "CreateDate", "ModifyDate"}) {
        if (!date) date = exiftool_date(manifest->cell(row, column), false, kOffset);
      }
    } else {
      // QuickTime dates are in UTC; the dates of other containers and
      // streams (AVCHD's with the camera's offset) are the camera's
      // wall-clock time, taken as shown.
      std::string quicktime = manifest->cell(row, "QuickTime:CreateDate");
      // A bare date of 19 characters has no zone and stands for UTC; the "Z" makes exiftool_date
      // move it. A zero date fails to parse even so, and the other column is tried.
      if (quicktime.size() == 19) quicktime += "Z";
      date = exiftool_date(quicktime, true, kOffset);
      if (!date) date = exiftool_date(manifest->cell(row, "DateTimeOriginal"), false, kOffset);
    }
    std::map<std::string, std::string> expected;
    expected["date"] = date ? format_iso(*date) : "file time";
    // exiftool -n gives some makes as the maker's number (AVCHD's 264 for
    // Sony); its printed reading names the maker.
    const std::string printed_make = trim(manifest->cell(row, "Make_printed"));
    expected["make"] = printed_make.empty() ? trim(manifest->cell(row, "Make")) : printed_make;
    expected["model"] = trim(manifest->cell(row, "Model"));
    expected["lens"] = trim(manifest->cell(row, "LensModel"));
    for (auto& [field, value] : expected) {
      if (const Difference* d = find_difference(file, field)) {
        // Compared before the value is replaced. If exiftool and this program now agree, the entry
        // is no longer needed.
        EXPECT_NE(value, d->ours) << file << " " << field << ": listed but no longer differs";
        value = d->ours;
        used.insert({file, field});
      }
    }

    const auto result = read_capture_info(path, DateFallback::modified, reader);
    ASSERT_THAT(result, IsOk()) << file;
    const CaptureInfo& info = result.value();
    // A result equal to the file's modification time is called "file time", so that it can be
    // compared with the manifest. The check of the date source further down makes sure that the
    // two agree on it.
    const std::string ours_date =
        info.taken == mtime_at_offset(path, kOffset) ? "file time" : format_iso(info.taken);
    EXPECT_EQ(ours_date, expected["date"]) << file;
    EXPECT_EQ(info.date_source == DateSource::file_time, ours_date == "file time") << file;
    EXPECT_EQ(info.make.value_or(""), expected["make"]) << file;
    EXPECT_EQ(info.model.value_or(""), expected["model"]) << file;
    EXPECT_EQ(info.lens.value_or(""), expected["lens"]) << file;
  }
  // Without a lower limit, an empty or mostly skipped manifest would pass.
  EXPECT_GT(compared, 100);
  for (const Difference& d : kDifferences) {
    EXPECT_TRUE(used.count({d.file, d.field})) << "difference for a file not compared: " << d.file;
  }
}

// A CRW keeps the camera's wall-clock time as seconds counted as if it were
// UTC: it must come out as the camera showed it in every zone, also when that
// time falls in the hour repeated at the end of summer time.
TEST(CaptureRealFiles, CanonCrwDateDoesNotDependOnTheZone) {
  const auto original = realdata_dir() / "raw/exiftool/CanonRaw.crw";
  std::string bytes = test::read_file(original);
  ASSERT_FALSE(bytes.empty()) << original;
  // The TimeStamp record's seconds (2003-11-10 17:39:26), little-endian.
  constexpr size_t kTimeStampAt = 106;
  // Reads four bytes, lowest first. The cast to an unsigned byte comes before the widening, since
  // a negative char would otherwise fill the upper bits. The parameter hides the function at()
  // inside this lambda.
  const auto seconds_at = [&](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << 8 * i;
    return value;
  };
  // Proves that the record is where the test is about to write. With another sample file the patch
  // would hit something else.
  ASSERT_EQ(seconds_at(kTimeStampAt), 1068485966u);
  TempDir dir;
  struct Case {
    uint32_t seconds;
    LocalDateTime shown;
  };
  const Case cases[] = {
      {1068485966, at(2003, 11, 10, 17, 39, 26)},
      // 2023-10-29 00:30 and 01:30: in Central Europe the computer's clock
      // shows 02:30 twice that night.
      {1698539400, at(2023, 10, 29, 0, 30, 0)},
      {1698543000, at(2023, 10, 29, 1, 30, 0)},
      {1698546600, at(2023, 10, 29, 2, 30, 0)},
  };
  MetadataReader reader;
  for (const Case& c : cases) {
    // All four bytes are replaced in each round, so nothing of the previous case is left in the
    // buffer.
    for (size_t i = 0; i < 4; ++i) bytes[kTimeStampAt + i] = static_cast<char>(c.seconds >> 8 * i);
    const auto path = dir / ("CRW_" + std::to_string(c.seconds) + ".CRW");
    write_file(path, bytes);
    for (const char* zone : {"UTC0", kPlusTwo, kCentralEurope, "<-10>10"}) {
      ScopedTimeZone tz(zone);
      const auto result = read_capture_info(path, DateFallback::modified, reader);
      ASSERT_THAT(result, IsOk()) << zone << " " << c.seconds;
      EXPECT_EQ(result.value().taken, c.shown) << zone << " " << c.seconds;
      // The model is not touched by the patch, so it shows that the file was still read as a CRW
      // and not just dated.
      EXPECT_EQ(result.value().model, "Canon EOS DIGITAL REBEL");
    }
  }
}

// Every real file, damaged ones included, goes through without fault; a
// sidecar is always named from its file time.
TEST(CaptureRealFiles, EveryFileIsRead) {
  ASSERT_TRUE(std::filesystem::is_directory(realdata_dir())) << realdata_dir();
  ScopedTimeZone tz(kPlusTwo);
  MetadataReader reader;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(realdata_dir())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const auto result = read_capture_info(entry.path(), DateFallback::modified, reader);
    ASSERT_THAT(result, IsOk()) << entry.path();
    // The expected time is worked out from the file itself, with the fixed two hours of kPlusTwo.
    if (classify_file(entry.path()) == FileKind::sidecar) {
      EXPECT_THAT(result, IsOkAndHolds(CaptureInfo{mtime_at_offset(entry.path(), 2 * 3600),
                                                   std::nullopt, std::nullopt, std::nullopt}))
          << entry.path();
    }
  }
  // A nearly empty folder would otherwise pass without testing much.
  EXPECT_GT(files, 120);
}

// Cut copies of real files: the libraries must fail quietly on every one.
TEST(CaptureRealFiles, TruncatedCopiesAreReadQuietly) {
  ASSERT_TRUE(std::filesystem::is_directory(realdata_dir())) << realdata_dir();
  ScopedTimeZone tz(kPlusTwo);
  // A spread of containers, since the image library, the video library and the built-in reader
  // each meet cut data in their own way.
  const char* samples[] = {
      "jpeg/exifr/canon-dslr.jpg",     "raw/exiftool/Nikon.nef",
      "raw/exiv2/Canon-R6-pruned.CR3", "raw/exiftool/CanonRaw.crw",
      "raw/exiftool/FujiFilm.raf",     "heif/exifr/heic-iphone7.heic",
      "video/nom-exif/meta.mov",       "video/metadata-extractor-images/with-gps.mp4",
      "video/exiftool/RIFF.avi",       "video/metadata-extractor-images/Sony ILCE-7M3 (A7M3).mts",
      "raw/exiftool/Sigma.x3f",        "raw/exiftool/CanonRaw.cr3",
  };
  TempDir dir;
  MetadataReader reader;
  for (const char* sample : samples) {
    const std::string bytes = test::read_file(realdata_dir() / sample);
    ASSERT_FALSE(bytes.empty()) << sample;
    const auto name = std::filesystem::path(sample).filename();
    // The fixed sizes cut inside headers and first directories; the sixteenths added next reach
    // every depth of a larger file. For 1600 bytes those are 100, 200 and so on up to 1500.
    std::vector<size_t> sizes = {1, 2, 4, 8, 12, 16, 24, 32, 64, 100, 200, 512, 1000, 4096};
    for (size_t step = 1; step < 16; ++step) sizes.push_back(bytes.size() * step / 16);
    for (const size_t size : sizes) {
      // At this size nothing would be cut off.
      if (size >= bytes.size()) continue;
      const auto path = dir / name;
      // The sample's own file name is kept, because the suffix helps to decide how the file is
      // read. Each cut overwrites the one before.
      write_file(path, std::string_view(bytes).substr(0, size));
      // Success alone is asked for: depending on where the cut falls, the date may come from the
      // file's contents or from its file time.
      EXPECT_THAT(read_capture_info(path, DateFallback::modified, reader), IsOk())
          << sample << " cut at " << size;
    }
  }
}

}  // namespace
}  // namespace trovana
