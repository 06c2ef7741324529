#include "metadata/header_readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "metadata/capture.h"
#include "result_matchers.h"
#include "temp_dir.h"

namespace trovana {
namespace {

using test::IsOk;
using test::IsOkAndHolds;
using test::realdata_dir;

LocalDateTime at(int year, int month, int day, int hour, int minute, int second) {
  return LocalDateTime{year, month, day, hour, minute, second, 0};
}

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> real_file(const std::string& relative) {
  const auto bytes = bytes_of(test::read_file(realdata_dir() / relative));
  EXPECT_FALSE(bytes.empty()) << relative;
  return bytes;
}

HeaderReading read_bytes(const std::vector<uint8_t>& bytes,
                         HeaderReading (*reader)(ByteSource&) = read_camera_header) {
  MemorySource source(bytes);
  return reader(source);
}

// ---------------------------------------------------------------------------
// Real files, with what exiftool reads in them

struct RealCase {
  const char* file;
  HeaderReading (*reader)(ByteSource&);
  HeaderReading expected;
};

const std::vector<RealCase>& real_cases() {
  static const std::vector<RealCase> cases = {
      {"raw/exiftool/Sigma.x3f",
       read_x3f,
       {at(2001, 1, 1, 0, 36, 35), {}, "SIGMA", "SIGMA SD10", {}}},
      {"raw/exiftool/CanonRaw.crw",
       read_crw,
       {at(2003, 11, 10, 17, 39, 26), {}, "Canon", "Canon EOS DIGITAL REBEL", {}}},
      {"raw/exiftool/CanonRaw.cr3",
       read_cr3,
       {at(2018, 2, 21, 12, 8, 56), {}, "Canon", "Canon EOS M50", "EF-M15-45mm f/3.5-6.3 IS STM"}},
      {"raw/exiv2/Canon-R6-pruned.CR3",
       read_cr3,
       {at(2021, 5, 12, 12, 21, 21), {}, "Canon", "Canon EOS R6", "RF70-200mm F2.8 L IS USM"}},
      {"heif/exifr/heic-iphone7.heic",
       read_heif_exif,
       {at(2019, 10, 20, 18, 34, 30),
        {},
        "Apple",
        "iPhone 7",
        "iPhone 7 back camera 3.99mm f/1.8"}},
      {"heif/exiv2/Canon.HIF",
       read_heif_exif,
       {at(2021, 2, 18, 19, 54, 47), {}, "Canon", "Canon EOS R5", "RF24-70mm F2.8 L IS USM"}},
      {"heif/exiv2/Stonehenge.heic",
       read_heif_exif,
       {at(2015, 7, 16, 15, 38, 54), {}, "NIKON CORPORATION", "NIKON D5300", {}}},
      {"heif/exiv2/issue_9292_sony_6_right_top.HIF",
       read_heif_exif,
       {at(2026, 4, 6, 15, 12, 57), {}, "SONY", "ILCE-7CM2", "FE 24-50mm F2.8 G"}},
      {"heif/exif-py/mountains.avif",
       read_heif_exif,
       {at(2024, 4, 5, 10, 59, 24),
        {},
        "OLYMPUS CORPORATION",
        "E-PL8",
        "LEICA DG SUMMILUX 25/F1.4"}},
      {"heif/photoprism/iphone_15_pro.heic",
       read_heif_exif,
       {at(2023, 10, 31, 11, 44, 43),
        {},
        "Apple",
        "iPhone 15 Pro",
        "iPhone 15 Pro back triple camera 2.22mm f/2.2"}},
      {"heif/ExifReader/test-no-meta-data.heic", read_heif_exif, {}},
      // exiftool: 2019:04:24 22:24:00+02:00, make code 0x0108 (Sony).
      {"video/metadata-extractor-images/Sony ILCE-7M3 (A7M3).mts",
       read_avchd,
       {at(2019, 4, 24, 22, 24, 0), 2 * 3600, "Sony", "ILCE-7M3", {}}},
  };
  return cases;
}

TEST(HeaderReaders, ReadRealFilesAsExiftoolDoes) {
  for (const RealCase& c : real_cases()) {
    const auto bytes = real_file(c.file);
    EXPECT_EQ(read_bytes(bytes, c.reader), c.expected) << c.file;
    // The reader is chosen by the file's first bytes.
    EXPECT_EQ(read_bytes(bytes), c.expected) << c.file;
  }
}

TEST(HeaderReaders, ReadFiles) {
  const RealCase& sigma = real_cases().front();
  FileSource source(realdata_dir() / sigma.file);
  ASSERT_TRUE(source.is_open());
  EXPECT_EQ(read_camera_header(source), sigma.expected);
  FileSource missing(realdata_dir() / "no such file.x3f");
  EXPECT_EQ(read_camera_header(missing), HeaderReading{});
}

// A cut copy gives either nothing or what the whole file gives: never a
// value read from the wrong place.
TEST(HeaderReaders, CutCopiesGiveNothingOrTheTruth) {
  for (const RealCase& c : real_cases()) {
    const auto bytes = real_file(c.file);
    std::vector<size_t> sizes = {0, 1, 4, 8, 12, 16, 24, 32, 64, 100, 188, 192, 512, 1000, 4096};
    for (size_t step = 1; step < 64; ++step) sizes.push_back(bytes.size() * step / 64);
    for (const size_t size : sizes) {
      if (size >= bytes.size()) continue;
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(size));
      const HeaderReading reading = read_bytes(cut, c.reader);
      const std::string where = std::string(c.file) + " cut at " + std::to_string(size);
      if (reading.taken) {
        EXPECT_EQ(reading.taken, c.expected.taken) << where;
        EXPECT_EQ(reading.offset_seconds, c.expected.offset_seconds) << where;
      }
      for (const auto& [got, want] : {std::pair{&reading.make, &c.expected.make},
                                      {&reading.model, &c.expected.model},
                                      {&reading.lens, &c.expected.lens}}) {
        if (*got) {
          EXPECT_EQ(*got, *want) << where;
        }
      }
    }
  }
}

// Every byte of a small real file changed in turn: nothing crashes, and a
// date found is a valid one.
TEST(HeaderReaders, DamagedBytesAreReadQuietly) {
  for (const char* file : {"raw/exiftool/Sigma.x3f", "raw/exiftool/CanonRaw.crw"}) {
    const auto bytes = real_file(file);
    for (size_t i = 0; i < bytes.size(); ++i) {
      for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x7F}}) {
        auto damaged = bytes;
        damaged[i] = value;
        const HeaderReading reading = read_bytes(damaged);
        if (!reading.taken) continue;
        const auto text = format_iso(*reading.taken);
        EXPECT_TRUE(parse_exif_date_time(text.substr(0, 4) + ":" + text.substr(5, 2) + ":" +
                                         text.substr(8, 2) + " " + text.substr(11, 8)))
            << file << " byte " << i;
      }
    }
  }
}

// A CR3 cut short after its metadata, which the image library refuses, keeps
// its capture data; so does one whose header boxes are damaged past the
// metadata.
TEST(HeaderReaders, Cr3RefusedByTheImageLibraryIsReadFromItsBoxes) {
  const auto bytes = real_file("raw/exiv2/Canon-R6-pruned.CR3");
  test::TempDir dir;
  MetadataReader reader;
  const CaptureInfo expected{at(2021, 5, 12, 12, 21, 21), "Canon", "Canon EOS R6",
                             "RF70-200mm F2.8 L IS USM", DateSource::exif};
  for (const size_t size : {size_t{20'000}, size_t{100'000}, bytes.size() / 2}) {
    const auto path = dir / "IMG_0001.CR3";
    test::write_file(path,
                     std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(size)));
    EXPECT_THAT(read_capture_info(path, DateFallback::modified, reader), IsOkAndHolds(expected))
        << "cut at " << size;
  }
}

// ---------------------------------------------------------------------------
// Bounded reads

// A source of `size` bytes made by a function of the offset, counting what
// is read from it.
class GeneratedSource final : public ByteSource {
 public:
  GeneratedSource(uint64_t size, std::function<uint8_t(uint64_t)> byte)
      : size_(size), byte_(std::move(byte)) {}

  size_t read_at(uint64_t offset, uint8_t* out, size_t size) override {
    if (offset >= size_) return 0;
    const size_t available = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
    for (size_t i = 0; i < available; ++i) out[i] = byte_(offset + i);
    read_ += available;
    return available;
  }

  std::optional<uint64_t> size() override { return size_; }
  uint64_t bytes_read() const { return read_; }

 private:
  uint64_t size_;
  std::function<uint8_t(uint64_t)> byte_;
  uint64_t read_ = 0;
};

TEST(HeaderReaders, ReadOnlyTheStartOfLargeFiles) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Video packets without any camera metadata, for a whole gibibyte.
  const std::vector<uint8_t> video_packet = [] {
    std::vector<uint8_t> p(188, 0);
    p[0] = 0x47;
    p[1] = 0x41;  // a unit starts, PID 0x100
    p[2] = 0x00;
    p[3] = 0x10;  // payload only
    const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 0, 0, 0, 1, 0x09, 0xF0};
    std::copy(std::begin(pes), std::end(pes), p.begin() + 4);
    return p;
  }();
  struct Case {
    const char* label;
    HeaderReading (*reader)(ByteSource&);
    std::function<uint8_t(uint64_t)> byte;
  };
  const Case cases[] = {
      {"transport stream", read_avchd, [&](uint64_t at) { return video_packet[at % 188]; }},
      // ftyp, then 8-byte boxes without end.
      {"boxes", read_heif_exif,
       [](uint64_t at) -> uint8_t {
         const char* first =
             "\0\0\0\x08"
             "ftyp";
         if (at < 8) return static_cast<uint8_t>(first[at]);
         const uint64_t in_box = at % 8;
         return in_box == 3 ? 8 : (in_box >= 4 ? 'f' : 0);
       }},
      {"CR3 boxes", read_cr3,
       [](uint64_t at) -> uint8_t {
         const uint64_t in_box = at % 8;
         return in_box == 3 ? 8 : (in_box >= 4 ? "moov"[in_box - 4] : 0);
       }},
      // An X3F whose directory and property list claim the largest sizes.
      {"X3F", read_x3f,
       [](uint64_t at) -> uint8_t {
         static const std::vector<uint8_t> head = [] {
           std::vector<uint8_t> h(96, 0);
           const uint8_t fields[][12] = {
               {'F', 'O', 'V', 'b'},
               {},
               {'S', 'E', 'C', 'd', 0, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF},
               // Directory entry: offset 64, length 0xFFFFFFFF, PROP.
               {64, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'P', 'R', 'O', 'P'},
           };
           std::copy(fields[0], fields[0] + 4, h.begin());
           std::copy(fields[2], fields[2] + 12, h.begin() + 16);
           std::copy(fields[3], fields[3] + 12, h.begin() + 28);
           // Properties: 1024 entries of 65535 characters in all.
           const uint8_t properties[] = {'S', 'E', 'C', 'p', 0, 0, 2, 0, 0,    4,    0, 0,
                                         0,   0,   0,   0,   0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
           std::copy(std::begin(properties), std::end(properties), h.begin() + 64);
           return h;
         }();
         if (at < head.size()) return head[at];
         // The last 4 bytes: the directory is at offset 16.
         if (at == kGiB - 4) return 16;
         return 0;
       }},
  };
  for (const Case& c : cases) {
    GeneratedSource source(kGiB, c.byte);
    EXPECT_EQ(c.reader(source), HeaderReading{}) << c.label;
    EXPECT_LT(source.bytes_read(), uint64_t{8} << 20) << c.label;
  }
}

// ---------------------------------------------------------------------------
// HEIF fixtures

void put(std::vector<uint8_t>& out, uint64_t value, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

std::vector<uint8_t> box(std::string_view type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  put(out, 8 + payload.size(), 4);
  put(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A TIFF structure with only an IFD0 DateTime and Make.
std::vector<uint8_t> small_tiff() {
  std::vector<uint8_t> out = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2};
  put(out, 0x010F, 2);  // Make, ASCII, 6 bytes at offset 38
  put(out, 2, 2);
  put(out, 6, 4);
  put(out, 38, 4);
  put(out, 0x0132, 2);  // DateTime, ASCII, 20 bytes at offset 44
  put(out, 2, 2);
  put(out, 20, 4);
  put(out, 44, 4);
  put(out, 0, 4);
  put(out, std::string_view("Canon\0", 6));
  put(out, std::string_view("2024:07:14 18:32:05\0", 20));
  return out;
}

struct HeifLayout {
  const char* label;
  int iinf_version;    // 0 or 1
  int infe_version;    // 2 or 3
  int iloc_version;    // 0, 1 or 2
  int construction;    // 0: file offset, 1: inside idat
  size_t offset_size;  // 4 or 8
  bool exif_prefix;    // "Exif\0\0" before the TIFF header
  // The 4-byte offset of the TIFF header that starts the item; some writers
  // leave it out.
  bool offset_field = true;
};

// ftyp, meta (hdlr, iinf with an image item 1 and the Exif item 2, iloc,
// idat), then mdat holding the Exif item unless it is in idat.
std::vector<uint8_t> heif_file(const HeifLayout& layout) {
  std::vector<uint8_t> exif;
  if (layout.offset_field) put(exif, layout.exif_prefix ? 6 : 0, 4);
  if (layout.exif_prefix) put(exif, std::string_view("Exif\0\0", 6));
  const auto tiff = small_tiff();
  exif.insert(exif.end(), tiff.begin(), tiff.end());

  auto infe = [&](uint32_t id, std::string_view type) {
    std::vector<uint8_t> p;
    put(p, uint64_t{static_cast<uint64_t>(layout.infe_version)} << 24, 4);
    put(p, id, layout.infe_version == 2 ? 2 : 4);
    put(p, 0, 2);
    put(p, type);
    p.push_back(0);  // empty item name
    return box("infe", p);
  };
  std::vector<uint8_t> iinf_payload;
  put(iinf_payload, uint64_t{static_cast<uint64_t>(layout.iinf_version)} << 24, 4);
  put(iinf_payload, 2, layout.iinf_version == 0 ? 2 : 4);
  for (const auto& entry : {infe(1, "hvc1"), infe(2, "Exif")}) {
    iinf_payload.insert(iinf_payload.end(), entry.begin(), entry.end());
  }
  std::vector<uint8_t> hdlr_payload(8, 0);
  put(hdlr_payload, "pict");
  hdlr_payload.resize(hdlr_payload.size() + 13, 0);

  // iloc, with the Exif item's offset filled in once the layout is known.
  auto iloc = [&](uint64_t exif_offset) {
    std::vector<uint8_t> p;
    put(p, uint64_t{static_cast<uint64_t>(layout.iloc_version)} << 24, 4);
    p.push_back(static_cast<uint8_t>(layout.offset_size << 4 | 4));  // offset, length sizes
    p.push_back(0);                                                  // no base offset, no index
    const size_t id_size = layout.iloc_version < 2 ? 2 : 4;
    put(p, 2, id_size);
    for (uint32_t id : {1u, 2u}) {
      put(p, id, id_size);
      if (layout.iloc_version >= 1) put(p, id == 2 ? layout.construction : 0, 2);
      put(p, 0, 2);  // data reference
      put(p, 1, 2);  // one extent
      put(p, id == 2 ? exif_offset : 0, layout.offset_size);
      put(p, id == 2 ? exif.size() : 0, 4);
    }
    return box("iloc", p);
  };
  const std::vector<uint8_t> idat =
      layout.construction == 1 ? box("idat", exif) : std::vector<uint8_t>{};
  auto meta = [&](uint64_t exif_offset) {
    std::vector<uint8_t> p(4, 0);
    for (const auto& child :
         {box("hdlr", hdlr_payload), box("iinf", iinf_payload), iloc(exif_offset), idat}) {
      p.insert(p.end(), child.begin(), child.end());
    }
    return box("meta", p);
  };
  std::vector<uint8_t> ftyp_payload;
  put(ftyp_payload, "heic");
  put(ftyp_payload, 0, 4);
  put(ftyp_payload, "mif1heic");
  std::vector<uint8_t> out = box("ftyp", ftyp_payload);
  const size_t meta_size = meta(0).size();
  const uint64_t mdat_payload = out.size() + meta_size + 8;
  const auto meta_box = meta(layout.construction == 1 ? 0 : mdat_payload);
  out.insert(out.end(), meta_box.begin(), meta_box.end());
  const auto mdat = box("mdat", layout.construction == 1 ? std::vector<uint8_t>{} : exif);
  out.insert(out.end(), mdat.begin(), mdat.end());
  return out;
}

TEST(HeaderReaders, HeifExifItemInItsLayouts) {
  const HeifLayout layouts[] = {
      {"plain", 0, 2, 0, 0, 4, true},
      {"in idat", 0, 2, 1, 1, 4, true},
      {"wide numbers", 1, 3, 2, 0, 8, true},
      {"no prefix", 0, 2, 1, 0, 4, false},
      {"prefix without its offset field", 0, 2, 1, 0, 4, true, false},
      {"TIFF header alone", 0, 2, 0, 0, 4, false, false},
  };
  const HeaderReading expected{at(2024, 7, 14, 18, 32, 5), {}, "Canon", {}, {}};
  for (const HeifLayout& layout : layouts) {
    const auto file = heif_file(layout);
    EXPECT_EQ(read_bytes(file, read_heif_exif), expected) << layout.label;
    // Without its Exif item type the file gives nothing.
    auto renamed = file;
    for (size_t i = 0; i + 4 <= renamed.size(); ++i) {
      if (std::string_view(reinterpret_cast<const char*>(&renamed[i]), 4) == "Exif" && i > 0 &&
          renamed[i - 1] == 0) {
        renamed[i] = 'X';
        break;
      }
    }
    EXPECT_EQ(read_bytes(renamed, read_heif_exif), HeaderReading{}) << layout.label;
  }
}

// ---------------------------------------------------------------------------
// JPEG blocks outside a readable EXIF block

// A JPEG of the given segments (marker, body), then the start of the image
// data and its end.
std::vector<uint8_t> jpeg_of(
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& segments) {
  std::vector<uint8_t> out = {0xFF, 0xD8};
  for (const auto& [marker, body] : segments) {
    out.push_back(0xFF);
    out.push_back(marker);
    put(out, body.size() + 2, 2);
    out.insert(out.end(), body.begin(), body.end());
  }
  for (uint8_t byte : {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9}) out.push_back(byte);
  return out;
}

std::vector<uint8_t> concat(std::string_view head, const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

void put_le(std::vector<uint8_t>& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A little-endian EXIF structure without dates whose Exif IFD holds a
// maker note.
std::vector<uint8_t> tiff_with_maker_note(const std::vector<uint8_t>& note) {
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  put_le(out, 1, 2);  // IFD0: the Exif IFD pointer
  put_le(out, 0x8769, 2);
  put_le(out, 4, 2);
  put_le(out, 1, 4);
  put_le(out, 26, 4);
  put_le(out, 0, 4);
  put_le(out, 1, 2);  // Exif IFD at 26: the maker note, at 44
  put_le(out, 0x927C, 2);
  put_le(out, 7, 2);
  put_le(out, note.size(), 4);
  put_le(out, 44, 4);
  put_le(out, 0, 4);
  out.insert(out.end(), note.begin(), note.end());
  return out;
}

// A Canon CIFF heap as PowerShot JPEGs carry it in APP0: its TimeStamp record.
std::vector<uint8_t> ciff_block(uint32_t seconds) {
  std::vector<uint8_t> out = {'I', 'I'};
  put_le(out, 14, 4);
  put(out, "HEAPJPGM");
  put_le(out, seconds, 4);  // the heap: the record's data,
  put_le(out, 1, 2);        // its table of one record,
  put_le(out, 0x180E, 2);
  put_le(out, 12, 4);
  put_le(out, 0, 4);
  put_le(out, 4, 4);  // and the table's offset
  return out;
}

TEST(HeaderReaders, JpegDatesOutsideAReadableExifBlock) {
  const LocalDateTime when = at(2024, 7, 14, 18, 32, 5);
  constexpr uint32_t kSeconds = 1720981925;  // that wall-clock time counted as UTC
  auto damaged = small_tiff();
  damaged[0] = 'X';
  damaged[1] = 0;
  std::vector<uint8_t> hyperfire = {0x01, 0xF1};
  hyperfire.resize(0x16, 0);
  for (int value : {5, 32, 18, 7, 14, 2024}) put_le(hyperfire, static_cast<uint64_t>(value), 2);
  hyperfire.resize(0x40, 0);
  std::vector<uint8_t> ultrafire(0x3B, 0);
  std::memcpy(ultrafire.data(), "RECONYXUF\0", 10);
  for (int value : {5, 32, 18, 14, 7, 2024 % 256, 2024 / 256}) {
    ultrafire.push_back(static_cast<uint8_t>(value));
  }
  std::vector<uint8_t> qvci = bytes_of(std::string("QVCI\0", 5));
  qvci.resize(0x4D, 0);
  put(qvci, "2024.07.14 18:32:05");
  qvci.resize(0x80, 0);

  struct Case {
    const char* label;
    std::vector<uint8_t> file;
    HeaderReading expected;
  };
  const Case cases[] = {
      {"EXIF with a damaged byte-order mark",
       jpeg_of({{0xE1, concat(std::string_view("Exif\0\0", 6), damaged)}}),
       {when, {}, "Canon", {}, {}}},
      {"EXIF whose mark and directory make no sense",
       jpeg_of({{0xE1, concat(std::string_view("Exif\0\0XX\0*\xFF\xFF\xFF\xFF", 14), {})}}),
       {}},
      {"Reconyx HyperFire maker note",
       jpeg_of({{0xE1, concat(std::string_view("Exif\0\0", 6), tiff_with_maker_note(hyperfire))}}),
       {when, {}, {}, {}, {}}},
      {"Reconyx UltraFire maker note",
       jpeg_of({{0xE1, concat(std::string_view("Exif\0\0", 6), tiff_with_maker_note(ultrafire))}}),
       {when, {}, {}, {}, {}}},
      {"another maker's note",
       jpeg_of({{0xE1, concat(std::string_view("Exif\0\0", 6),
                              tiff_with_maker_note(bytes_of("Nikon\0\x02\x10")))}}),
       {}},
      {"Canon CIFF block (APP0)", jpeg_of({{0xE0, ciff_block(kSeconds)}}), {when, {}, {}, {}, {}}},
      {"Casio QVCI block", jpeg_of({{0xE1, qvci}}), {when, {}, {}, {}, {}}},
      {"APP12 picture info",
       jpeg_of({{0xEC, bytes_of("[picture info]\r\nType=D320L\r\nTimeDate=1720981925\r\n")}}),
       {when, {}, {}, {}, {}}},
      {"APP12 with a time that is no number",
       jpeg_of({{0xEC, bytes_of("[picture info]\r\nTimeDate=yesterday\r\n")}}),
       {}},
      {"after the image data",
       [&] {
         auto file = jpeg_of({});
         const auto late = jpeg_of({{0xEC, bytes_of("TimeDate=1720981925\r\n")}});
         file.insert(file.end() - 2, late.begin() + 2, late.end() - 2);
         return file;
       }(),
       {}},
      {"a segment longer than the file",
       [&] {
         auto file = jpeg_of({{0xE1, qvci}});
         file.resize(40);
         return file;
       }(),
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_bytes(c.file, read_jpeg_blocks), c.expected) << c.label;
    // Chosen by the file's first bytes.
    EXPECT_EQ(read_bytes(c.file), c.expected) << c.label;
  }
}

// Through the whole capture reading, the Exif item dates a .heic file.
TEST(HeaderReaders, HeifFileIsDatedByItsExifItem) {
  test::TempDir dir;
  const auto path = dir / "IMG_0001.HEIC";
  test::write_file(path, heif_file({"in idat", 0, 2, 1, 1, 4, true}));
  MetadataReader reader;
  const auto result = read_capture_info(path, DateFallback::modified, reader);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result.value().taken, at(2024, 7, 14, 18, 32, 5));
  EXPECT_EQ(result.value().make, "Canon");
}

}  // namespace
}  // namespace trovana

namespace trovana {
namespace {

// What FFmpeg itself (ffprobe) reads from a movie: the texts a movie header
// reading stands for, and the keys of QuickTime metadata it leaves alone.
struct Probed {
  MovieHeader header;
  bool keys = false;
};

std::optional<Probed> ffprobe(const std::filesystem::path& movie,
                              const std::filesystem::path& work) {
  const std::filesystem::path out = work / "probe.json";
  const std::string command = "ffprobe -v error -show_entries format_tags:stream_tags -of json '" +
                              movie.string() + "' > '" + out.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  const auto json = nlohmann::json::parse(test::read_file(out));
  const auto tag = [](const nlohmann::json& owner, const char* key) -> std::optional<std::string> {
    if (!owner.contains("tags") || !owner["tags"].contains(key)) return std::nullopt;
    return owner["tags"][key].get<std::string>();
  };
  Probed probed;
  const nlohmann::json format = json.value("format", nlohmann::json::object());
  probed.header.created = tag(format, "creation_time");
  probed.header.make = tag(format, "make");
  probed.header.model = tag(format, "model");
  probed.keys = tag(format, "com.apple.quicktime.make") || tag(format, "com.apple.quicktime.model");
  for (const auto& stream : json.value("streams", nlohmann::json::array())) {
    probed.header.track_created.push_back(tag(stream, "creation_time"));
  }
  return probed;
}

// On every movie the header reader answers for, FFmpeg reads the same: the
// real movies of the repository, and movies that ffmpeg writes with the
// headers and texts a camera may leave (or leave unset).
TEST(MovieHeader, ReadsWhatFfmpegReads) {
  if (!test::have_ffmpeg() || std::system("ffprobe -version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  test::TempDir dir;
  std::vector<std::filesystem::path> movies;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(realdata_dir())) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".mov" || extension == ".mp4" || extension == ".3gp") {
      movies.push_back(entry.path());
    }
  }
  const std::pair<const char*, const char*> written[] = {
      {"plain.mov", ""},
      {"dated.mov", "-metadata creation_time=2024-07-14T16:32:05Z"},
      {"texts.mov",
       "-metadata creation_time=2024-07-14T16:32:05Z -metadata 'make= Acme ' "
       "-metadata model=Cam1"},
      {"late.mov", "-metadata creation_time=2107-03-01T00:00:00Z -metadata make=Acme"},
      {"early.mov", "-metadata creation_time=1950-03-01T00:00:00Z"},
      {"accents.mov", "-metadata creation_time=2024-07-14T16:32:05Z -metadata make=Ac\xC3\xA9me"},
      {"keys.mov",
       "-movflags use_metadata_tags -metadata creation_time=2024-07-14T16:32:05Z "
       "-metadata com.apple.quicktime.make=Apple"},
      {"dated.mp4", "-metadata creation_time=2024-07-14T16:32:05Z -metadata make=Acme"},
      {"moov-first.mp4", "-movflags faststart -metadata creation_time=2024-07-14T16:32:05Z"},
      {"audio.mov",
       "-f lavfi -i sine=d=0.1 -c:a pcm_s16le "
       "-metadata creation_time=2024-07-14T16:32:05Z -metadata model=Cam2"},
  };
  for (const auto& [name, options] : written) {
    ASSERT_NO_FATAL_FAILURE(test::make_video(dir / name, options));
    movies.push_back(dir / name);
  }
  // Version 1 headers hold 64-bit times, which ffmpeg never writes: one past
  // year 9999, one before year 1 and one counted from 1970.
  const std::pair<const char*, uint64_t> times[] = {
      {"year-14645.mov", uint64_t{2082844800} + 400000000000},
      {"year-minus-1199.mov", ~uint64_t{100000000000} + 1},
      {"since-1970.mov", 1000000000},
  };
  for (const auto& [name, time] : times) {
    std::vector<uint8_t> mvhd = {1, 0, 0, 0};
    put(mvhd, time, 8);
    put(mvhd, time, 8);
    put(mvhd, 1000, 4);
    mvhd.resize(112);
    std::vector<uint8_t> file = box("ftyp", {'q', 't', ' ', ' ', 0, 0, 0, 0});
    const auto moov = box("moov", box("mvhd", mvhd));
    file.insert(file.end(), moov.begin(), moov.end());
    test::write_file(dir / name, file);
    movies.push_back(dir / name);
  }
  int answered = 0;
  for (const auto& movie : movies) {
    SCOPED_TRACE(movie.string());
    FileSource source(movie);
    const std::optional<MovieHeader> header = read_movie_header(source);
    if (!header) continue;
    ++answered;
    const std::optional<Probed> probed = ffprobe(movie, dir.path());
    ASSERT_TRUE(probed.has_value()) << "FFmpeg cannot read a movie the header reader reads";
    EXPECT_FALSE(probed->keys);
    EXPECT_EQ(header->created, probed->header.created);
    EXPECT_EQ(header->track_created, probed->header.track_created);
    EXPECT_EQ(header->make, probed->header.make);
    EXPECT_EQ(header->model, probed->header.model);
  }
  // Those with metadata keys or item lists are left to FFmpeg; the others
  // (15 of the 24) are read.
  EXPECT_GE(answered, 15);
}

}  // namespace
}  // namespace trovana
