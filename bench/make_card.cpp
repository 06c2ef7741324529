// make_card: writes a realistic, deterministic memory card for the benchmarks
// and the command-line tests.
//
//   make_card OUT_DIR --photos N [--videos M] [--sidecars K] [--jpeg-size BYTES]
//             [--raw-size BYTES] [--video-size BYTES] [--seed S] [--manifest FILE]
//             [--preview JPEG] [--thumbnail JPEG]
//
// The card holds DCIM/100NCD50, DCIM/101NCD50, ... with 999 shots per folder.
// Each photo shot is a RAW+JPEG pair (DSC_0001.NEF + DSC_0001.JPG) whose EXIF
// is built here byte by byte: the JPEG carries an APP1 Exif segment, the RAW is
// a TIFF-structured file. Shots come from four cameras and several lenses over
// several days; a few carry no EXIF date. Videos are minimal ISO-BMFF files
// (MOV or MP4) whose movie header holds the creation time. Some shots get an
// XMP sidecar. File sizes are exactly the sizes asked for (or the smallest
// valid size when that is larger), and every file's modification time is its
// capture time read as UTC. The same arguments always give the same bytes.
//
// With --manifest, a tab-separated line per file (path relative to OUT_DIR,
// kind, size, capture time or empty, make, model, lens, modification time in
// seconds since 1970) is written to FILE, for tests that check a reader.
//
// With --preview, every RAW carries the bytes of JPEG as its embedded preview,
// in an IFD1 after IFD0 (JPEGInterchangeFormat and its length), as cameras
// keep their thumbnail: the RAW is then larger than --raw-size by that.
// With --thumbnail too, as cameras write them, every RAW carries that JPEG
// (their 160x120 thumbnail) in IFD1 and the preview in IFD2, and every JPEG
// carries the thumbnail in the IFD1 of its Exif segment (within its size).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

constexpr int kShotsPerFolder = 999;

// ---------------------------------------------------------------------------
// Deterministic pseudo-random numbers (SplitMix64: tiny, fast, well mixed).

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // A value in [low, high].
  uint64_t between(uint64_t low, uint64_t high) { return low + next() % (high - low + 1); }

 private:
  uint64_t state_;
};

// A seed for one file, independent of how many files come before it.
uint64_t file_seed(uint64_t seed, uint64_t index, uint64_t salt) {
  Random mix(seed ^ (index * 0xD1B54A32D192ED03ull) ^ (salt << 56));
  return mix.next();
}

// Appends `count` pseudo-random bytes; with `no_ff` the byte 0xFF never
// occurs, so that JPEG entropy-coded data holds no marker.
void append_noise(Bytes& out, size_t count, uint64_t seed, bool no_ff) {
  Random random(seed);
  size_t start = out.size();
  out.resize(start + count);
  uint8_t* p = out.data() + start;
  // Byte by byte, low byte first, so that the bytes do not depend on the
  // machine's byte order.
  uint64_t v = 0;
  for (size_t i = 0; i < count; ++i, v >>= 8) {
    if (i % 8 == 0) v = random.next();
    p[i] = static_cast<uint8_t>(v);
  }
  if (no_ff) std::replace(p, p + count, uint8_t{0xFF}, uint8_t{0x00});
}

// ---------------------------------------------------------------------------
// Byte writers.

enum class Endian { little, big };

void put16(Bytes& out, Endian endian, uint16_t v) {
  if (endian == Endian::big) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  } else {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
}

void put32(Bytes& out, Endian endian, uint32_t v) {
  if (endian == Endian::big) {
    put16(out, endian, static_cast<uint16_t>(v >> 16));
    put16(out, endian, static_cast<uint16_t>(v));
  } else {
    put16(out, endian, static_cast<uint16_t>(v));
    put16(out, endian, static_cast<uint16_t>(v >> 16));
  }
}

void put_text(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// ---------------------------------------------------------------------------
// TIFF image file directories.

enum TiffType : uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kUndefined = 7,
};

struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  Bytes value;  // already in the file's byte order
};

class Ifd {
 public:
  explicit Ifd(Endian endian) : endian_(endian) {}

  void ascii(uint16_t tag, std::string_view text) {
    Bytes value(text.begin(), text.end());
    value.push_back(0);
    uint32_t count = static_cast<uint32_t>(value.size());
    add(tag, kAscii, count, std::move(value));
  }
  void short_value(uint16_t tag, uint16_t v) {
    Bytes value;
    put16(value, endian_, v);
    add(tag, kShort, 1, std::move(value));
  }
  void long_value(uint16_t tag, uint32_t v) {
    Bytes value;
    put32(value, endian_, v);
    add(tag, kLong, 1, std::move(value));
  }
  void rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
    Bytes value;
    put32(value, endian_, numerator);
    put32(value, endian_, denominator);
    add(tag, kRational, 1, std::move(value));
  }
  void raw_bytes(uint16_t tag, uint16_t type, Bytes value) {
    uint32_t count = static_cast<uint32_t>(value.size());
    add(tag, type, count, std::move(value));
  }

  // The bytes of the directory and its out-of-line values when it is placed at
  // `offset`, with no next directory. Its size does not depend on `offset`.
  Bytes build(uint32_t offset) const {
    std::vector<TiffEntry> sorted = entries_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    Bytes out;
    Bytes data;
    uint32_t data_offset = offset + 2 + 12 * static_cast<uint32_t>(sorted.size()) + 4;
    put16(out, endian_, static_cast<uint16_t>(sorted.size()));
    for (const TiffEntry& entry : sorted) {
      put16(out, endian_, entry.tag);
      put16(out, endian_, entry.type);
      put32(out, endian_, entry.count);
      if (entry.value.size() <= 4) {
        Bytes field = entry.value;
        field.resize(4, 0);
        out.insert(out.end(), field.begin(), field.end());
      } else {
        put32(out, endian_, data_offset + static_cast<uint32_t>(data.size()));
        data.insert(data.end(), entry.value.begin(), entry.value.end());
        if (data.size() % 2 != 0) data.push_back(0);
      }
    }
    put32(out, endian_, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

 private:
  // A tag given again replaces its earlier entry.
  void add(uint16_t tag, uint16_t type, uint32_t count, Bytes value) {
    for (TiffEntry& entry : entries_) {
      if (entry.tag == tag) {
        entry = TiffEntry{tag, type, count, std::move(value)};
        return;
      }
    }
    entries_.push_back(TiffEntry{tag, type, count, std::move(value)});
  }

  Endian endian_;
  std::vector<TiffEntry> entries_;

 public:
  size_t entry_count() const { return entries_.size(); }
};

// ---------------------------------------------------------------------------
// Cameras, lenses and the shots of the card.

enum class RawFormat { nef, cr2, arw, dng };

struct Camera {
  const char* make;
  const char* model;
  const char* software;
  const char* prefix;  // file names: prefix + 4 digits
  RawFormat raw;
  const char* raw_extension;
  const char* video_extension;
  Endian endian;
  std::array<const char*, 3> lenses;
};

constexpr std::array<Camera, 4> kCameras = {{
    {"NIKON CORPORATION",
     "NIKON D500",
     "Ver.1.21",
     "DSC_",
     RawFormat::nef,
     "NEF",
     "MOV",
     Endian::big,
     {"AF-S DX NIKKOR 16-80mm f/2.8-4E ED VR", "AF-S NIKKOR 70-200mm f/2.8E FL ED VR",
      "AF-S DX NIKKOR 35mm f/1.8G"}},
    {"Canon",
     "Canon EOS 5D Mark IV",
     "Firmware Version 1.3.3",
     "IMG_",
     RawFormat::cr2,
     "CR2",
     "MOV",
     Endian::little,
     {"EF24-70mm f/2.8L II USM", "EF70-200mm f/4L IS II USM", "EF50mm f/1.8 STM"}},
    {"SONY",
     "ILCE-7M3",
     "ILCE-7M3 v4.01",
     "DSC0",
     RawFormat::arw,
     "ARW",
     "MP4",
     Endian::little,
     {"FE 24-105mm F4 G OSS", "FE 85mm F1.8", "FE 16-35mm F2.8 GM"}},
    {"RICOH IMAGING COMPANY, LTD.",
     "PENTAX K-1 Mark II",
     "PENTAX K-1 Mark II Ver 1.40",
     "IMGP",
     RawFormat::dng,
     "DNG",
     "MOV",
     Endian::big,
     {"HD PENTAX-D FA 24-70mm F2.8ED SDM WR", "smc PENTAX-FA 43mm F1.9 Limited",
      "HD PENTAX-D FA 150-450mm F4.5-5.6ED DC AW"}},
}};

struct DateTime {
  int year, month, day, hour, minute, second;
};

DateTime from_epoch(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  return DateTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

std::string exif_date(const DateTime& d) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return text;
}

std::string iso_date(const DateTime& d) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return text;
}

struct Shot {
  int number = 0;  // the camera's file number, 1-9999
  int folder = 100;
  const Camera* camera = nullptr;
  const char* lens = nullptr;
  int64_t taken = 0;  // capture time as seconds since 1970, read as UTC
  bool has_date = true;
  bool video = false;
  bool sidecar = false;
  uint32_t exposure_denominator = 250;
  uint32_t f_number_tenths = 56;
  uint16_t iso = 400;
  uint32_t focal_length = 50;
  uint32_t video_seconds = 10;
};

// 2024-07-12 00:00:00 UTC; days are counted from there.
constexpr int64_t kFirstDay = 1720742400;

// Lays out every shot of the card: photos and videos share the file numbering,
// capture times are spread over each day's session.
std::vector<Shot> plan_shots(uint64_t photos, uint64_t videos, uint64_t sidecars, uint64_t seed) {
  uint64_t total = photos + videos;
  std::vector<Shot> shots;
  shots.reserve(total);
  int days = static_cast<int>(std::clamp<uint64_t>(total / 1000 + 3, 3, 12));
  uint64_t per_day = std::max<uint64_t>(1, (total + days - 1) / days);
  // A ten-hour session per day, shots spaced on average evenly across it.
  uint64_t mean_gap = std::max<uint64_t>(2, 36000 / per_day);
  // Two cameras a day, one after the other, so that even a small card holds
  // all four.
  uint64_t per_session = (per_day + 1) / 2;

  Random random(seed);
  int64_t clock = 0;
  uint64_t next_video = 0;
  uint64_t photo_index = 0;
  for (uint64_t i = 0; i < total; ++i) {
    uint64_t day = i / per_day;
    if (i % per_day == 0) {
      clock = kFirstDay + static_cast<int64_t>(day) * 86400 + 8 * 3600 +
              static_cast<int64_t>(random.between(0, 5400));
    } else if (random.between(0, 99) < 4) {
      // A burst: the next frame in the same second.
    } else {
      clock += static_cast<int64_t>(random.between(1, 2 * mean_gap));
    }
    Shot shot;
    shot.number = static_cast<int>(i % 9999) + 1;
    shot.folder = 100 + static_cast<int>(i / kShotsPerFolder) % 900;
    shot.camera = &kCameras[(i / per_session) % kCameras.size()];
    shot.lens = shot.camera->lenses[random.between(0, 2)];
    shot.taken = clock;
    shot.exposure_denominator =
        static_cast<uint32_t>(std::array{30, 60, 125, 250, 500, 1000, 2000}[random.between(0, 6)]);
    shot.f_number_tenths =
        static_cast<uint32_t>(std::array{18, 28, 40, 56, 80, 110}[random.between(0, 5)]);
    shot.iso =
        static_cast<uint16_t>(std::array{100, 200, 400, 800, 1600, 3200}[random.between(0, 5)]);
    shot.focal_length = static_cast<uint32_t>(random.between(16, 200));
    shot.video_seconds = static_cast<uint32_t>(random.between(3, 90));
    // Videos are spread evenly between the photos.
    shot.video = next_video < videos &&
                 (photo_index >= photos || (i + 1) * videos >= (next_video + 1) * total);
    if (shot.video) {
      shot.has_date = next_video % 5 != 2;
      ++next_video;
    } else {
      shot.has_date = photo_index % 50 != 3;
      ++photo_index;
    }
    shots.push_back(shot);
  }

  // Sidecars go to photos spread evenly over the card.
  uint64_t wanted = std::min(sidecars, photos);
  uint64_t seen = 0;
  uint64_t given = 0;
  for (Shot& shot : shots) {
    if (shot.video) continue;
    if (given < wanted && seen * wanted >= given * photos) {
      shot.sidecar = true;
      ++given;
    }
    ++seen;
  }
  return shots;
}

// ---------------------------------------------------------------------------
// File contents.

// IFD0 and Exif IFD entries that a camera writes for a shot. The caller adds
// the image-structure tags of IFD0.
void add_capture_tags(Ifd& ifd0, Ifd& exif, const Shot& shot) {
  const Camera& camera = *shot.camera;
  std::string date = exif_date(from_epoch(shot.taken));
  ifd0.ascii(0x010F, camera.make);
  ifd0.ascii(0x0110, camera.model);
  ifd0.short_value(0x0112, 1);  // Orientation
  ifd0.rational(0x011A, 300, 1);
  ifd0.rational(0x011B, 300, 1);
  ifd0.short_value(0x0128, 2);  // ResolutionUnit: inches
  ifd0.ascii(0x0131, camera.software);
  if (shot.has_date) ifd0.ascii(0x0132, date);

  exif.rational(0x829A, 1, shot.exposure_denominator);
  exif.rational(0x829D, shot.f_number_tenths, 10);
  exif.short_value(0x8822, 3);  // ExposureProgram: aperture priority
  exif.short_value(0x8827, shot.iso);
  exif.raw_bytes(0x9000, kUndefined, Bytes{'0', '2', '3', '1'});
  if (shot.has_date) {
    exif.ascii(0x9003, date);
    exif.ascii(0x9004, date);
  }
  exif.rational(0x920A, shot.focal_length, 1);
  exif.short_value(0xA001, 1);  // ColorSpace: sRGB
  exif.ascii(0xA434, shot.lens);
}

// A TIFF structure: the header (8 bytes, then `header_extra`), IFD0 and the
// Exif IFD, with IFD0's Exif pointer filled in. Entry sizes never depend on
// their values, so a caller may call it twice: once to learn the size, once
// with final values.
Bytes tiff_structure(Endian endian, const Bytes& header_extra, Ifd& ifd0, const Ifd& exif) {
  Bytes out;
  put_text(out, endian == Endian::big ? "MM" : "II");
  put16(out, endian, 42);
  uint32_t ifd0_offset = 8 + static_cast<uint32_t>(header_extra.size());
  put32(out, endian, ifd0_offset);
  out.insert(out.end(), header_extra.begin(), header_extra.end());

  ifd0.long_value(0x8769, 0);
  uint32_t exif_offset = ifd0_offset + static_cast<uint32_t>(ifd0.build(ifd0_offset).size());
  ifd0.long_value(0x8769, exif_offset);
  Bytes ifd0_bytes = ifd0.build(ifd0_offset);
  Bytes exif_bytes = exif.build(exif_offset);
  out.insert(out.end(), ifd0_bytes.begin(), ifd0_bytes.end());
  out.insert(out.end(), exif_bytes.begin(), exif_bytes.end());
  return out;
}

// Appends to the TIFF structure `tiff` (whose IFD0, of `ifd0_entries`
// entries, is at `ifd0_offset`) a chain of directories after IFD0, one for
// each of `jpegs`, each followed by its JPEG (JPEGInterchangeFormat and its
// length), and links IFD0 to the first: IFD1, IFD2, ... as cameras keep
// their thumbnail and previews.
void append_jpeg_ifds(Bytes& tiff, Endian endian, size_t ifd0_offset, size_t ifd0_entries,
                      const std::vector<const Bytes*>& jpegs) {
  size_t link = ifd0_offset + 2 + 12 * ifd0_entries;  // where the next-IFD pointer goes
  for (const Bytes* jpeg : jpegs) {
    while (tiff.size() % 2 != 0) tiff.push_back(0);
    const uint32_t ifd_offset = static_cast<uint32_t>(tiff.size());
    Ifd ifd(endian);
    ifd.short_value(0x0103, 6);  // JPEG compression
    ifd.long_value(0x0201, 0);
    ifd.long_value(0x0202, static_cast<uint32_t>(jpeg->size()));
    const uint32_t jpeg_offset = ifd_offset + static_cast<uint32_t>(ifd.build(0).size());
    ifd.long_value(0x0201, jpeg_offset);
    const Bytes ifd_bytes = ifd.build(ifd_offset);
    Bytes pointer;
    put32(pointer, endian, ifd_offset);
    std::copy(pointer.begin(), pointer.end(), tiff.begin() + static_cast<std::ptrdiff_t>(link));
    link = ifd_offset + 2 + 12 * 3;
    tiff.insert(tiff.end(), ifd_bytes.begin(), ifd_bytes.end());
    tiff.insert(tiff.end(), jpeg->begin(), jpeg->end());
  }
}

void put_segment(Bytes& out, uint8_t marker, const Bytes& body) {
  out.push_back(0xFF);
  out.push_back(marker);
  put16(out, Endian::big, static_cast<uint16_t>(body.size() + 2));
  out.insert(out.end(), body.begin(), body.end());
}

// Huffman tables with the code lengths of the usual luminance tables; the AC
// table holds the 162 run/size symbols that baseline JPEG uses.
Bytes huffman_tables() {
  Bytes body;
  body.push_back(0x00);  // DC table 0
  const uint8_t dc_lengths[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  body.insert(body.end(), std::begin(dc_lengths), std::end(dc_lengths));
  for (uint8_t v = 0; v < 12; ++v) body.push_back(v);
  body.push_back(0x10);  // AC table 0
  const uint8_t ac_lengths[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
  body.insert(body.end(), std::begin(ac_lengths), std::end(ac_lengths));
  body.push_back(0x00);  // end of block
  for (uint8_t size = 1; size <= 10; ++size) {
    for (uint8_t run = 0; run < 16; ++run) body.push_back(static_cast<uint8_t>(run << 4 | size));
  }
  body.push_back(0xF0);  // sixteen zeros
  return body;
}

constexpr uint16_t kImageWidth = 6000;
constexpr uint16_t kImageHeight = 4000;

// An Exif JPEG of exactly `size` bytes when that is large enough: SOI, APP1
// Exif, DQT, SOF0, DHT, SOS, pseudo-random entropy-coded bytes, EOI.
Bytes make_jpeg(const Shot& shot, uint64_t size, uint64_t seed, const Bytes& thumbnail) {
  Endian endian = shot.camera->endian;
  Ifd ifd0(endian);
  Ifd exif(endian);
  add_capture_tags(ifd0, exif, shot);
  ifd0.short_value(0x0213, 2);                                    // YCbCrPositioning: co-sited
  exif.raw_bytes(0x9101, kUndefined, Bytes{1, 2, 3, 0});          // ComponentsConfiguration: YCbCr
  exif.raw_bytes(0xA000, kUndefined, Bytes{'0', '1', '0', '0'});  // FlashpixVersion
  exif.short_value(0xA002, kImageWidth);
  exif.short_value(0xA003, kImageHeight);

  Bytes out = {0xFF, 0xD8};
  Bytes app1;
  put_text(app1, std::string_view("Exif\0\0", 6));
  Bytes tiff = tiff_structure(endian, {}, ifd0, exif);
  if (!thumbnail.empty()) append_jpeg_ifds(tiff, endian, 8, ifd0.entry_count(), {&thumbnail});
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  put_segment(out, 0xE1, app1);

  Bytes dqt = {0x00};
  for (int i = 0; i < 64; ++i) dqt.push_back(static_cast<uint8_t>(2 + i / 4));
  put_segment(out, 0xDB, dqt);

  Bytes sof = {8};
  put16(sof, Endian::big, kImageHeight);
  put16(sof, Endian::big, kImageWidth);
  sof.insert(sof.end(), {3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0});
  put_segment(out, 0xC0, sof);
  put_segment(out, 0xC4, huffman_tables());
  put_segment(out, 0xDA, Bytes{3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0});

  size_t entropy = size > out.size() + 2 ? size - out.size() - 2 : 0;
  append_noise(out, entropy, seed, /*no_ff=*/true);
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// A TIFF-structured RAW of exactly `size` bytes when that is large enough:
// IFD0 describes one uncompressed strip holding the pseudo-random payload.
Bytes make_raw(const Shot& shot, uint64_t size, uint64_t seed, const Bytes& preview,
               const Bytes& thumbnail) {
  const Camera& camera = *shot.camera;
  Endian endian = camera.endian;
  Bytes header_extra;
  if (camera.raw == RawFormat::cr2) {
    // CR2's own header fields: "CR", major and minor version, RAW IFD offset.
    header_extra = {'C', 'R', 2, 0};
    put32(header_extra, endian, 0);
  }

  Ifd ifd0(endian);
  Ifd exif(endian);
  ifd0.long_value(0x00FE, 0);  // NewSubfileType: full-resolution image
  ifd0.long_value(0x0100, 0);
  ifd0.long_value(0x0101, 0);
  ifd0.short_value(0x0102, 8);
  ifd0.short_value(0x0103, 1);  // no compression
  ifd0.short_value(0x0106, 1);  // BlackIsZero
  ifd0.long_value(0x0111, 0);
  ifd0.short_value(0x0115, 1);
  ifd0.long_value(0x0116, 0);
  ifd0.long_value(0x0117, 0);
  ifd0.short_value(0x011C, 1);
  if (camera.raw == RawFormat::dng) {
    ifd0.raw_bytes(0xC612, kByte, Bytes{1, 4, 0, 0});
    ifd0.ascii(0xC614, camera.model);
  }
  add_capture_tags(ifd0, exif, shot);

  uint64_t header_size = tiff_structure(endian, header_extra, ifd0, exif).size();
  uint64_t payload = std::max<uint64_t>(size > header_size ? size - header_size : 0, 1);
  uint32_t width = static_cast<uint32_t>(std::min<uint64_t>(payload, 1024));
  uint32_t height = static_cast<uint32_t>(payload / width);
  ifd0.long_value(0x0100, width);
  ifd0.long_value(0x0101, height);
  ifd0.long_value(0x0111, static_cast<uint32_t>(header_size));
  ifd0.long_value(0x0116, height);
  ifd0.long_value(0x0117, width * height);

  Bytes out = tiff_structure(endian, header_extra, ifd0, exif);
  append_noise(out, payload, seed, /*no_ff=*/false);
  // The thumbnail in IFD1, then the preview in IFD2; a preview alone in IFD1.
  std::vector<const Bytes*> jpegs;
  if (!thumbnail.empty()) jpegs.push_back(&thumbnail);
  if (!preview.empty()) jpegs.push_back(&preview);
  append_jpeg_ifds(out, endian, 8 + header_extra.size(), ifd0.entry_count(), jpegs);
  return out;
}

void put_box_header(Bytes& out, uint32_t size, std::string_view type) {
  put32(out, Endian::big, size);
  put_text(out, type);
}

// A QuickTime user-data text item (©mak, ©mod): length, language, text.
Bytes quicktime_text(std::string_view type, std::string_view text) {
  Bytes out;
  put_box_header(out, static_cast<uint32_t>(8 + 4 + text.size()), type);
  put16(out, Endian::big, static_cast<uint16_t>(text.size()));
  put16(out, Endian::big, 0);  // language: English (Macintosh code)
  put_text(out, text);
  return out;
}

// A minimal ISO-BMFF movie of exactly `size` bytes when that is large enough:
// ftyp, moov with mvhd (creation time in seconds since 1904, 0 when the shot
// has no date) and, for QuickTime files, the camera in udta; then mdat.
Bytes make_video(const Shot& shot, uint64_t size, uint64_t seed) {
  const Camera& camera = *shot.camera;
  bool quicktime = std::string_view(camera.video_extension) == "MOV";
  Bytes out;
  if (quicktime) {
    put_box_header(out, 20, "ftyp");
    put_text(out, "qt  ");
    put32(out, Endian::big, 0x20050300);
    put_text(out, "qt  ");
  } else {
    put_box_header(out, 28, "ftyp");
    put_text(out, "mp42");
    put32(out, Endian::big, 0);
    put_text(out, "isommp42iso2");
  }

  constexpr uint32_t kSince1904 = 2082844800u;
  uint32_t created = shot.has_date ? static_cast<uint32_t>(shot.taken + kSince1904) : 0;
  Bytes mvhd;
  put32(mvhd, Endian::big, 0);  // version 0, no flags
  put32(mvhd, Endian::big, created);
  put32(mvhd, Endian::big, created);
  put32(mvhd, Endian::big, 1000);  // time scale: milliseconds
  put32(mvhd, Endian::big, shot.video_seconds * 1000);
  put32(mvhd, Endian::big, 0x00010000);  // rate 1.0
  put16(mvhd, Endian::big, 0x0100);      // volume 1.0
  mvhd.resize(mvhd.size() + 10, 0);
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
    put32(mvhd, Endian::big, v);
  mvhd.resize(mvhd.size() + 24, 0);
  put32(mvhd, Endian::big, 1);  // next track id

  Bytes udta;
  if (quicktime) {
    Bytes make = quicktime_text("\xA9mak", camera.make);
    Bytes model = quicktime_text("\xA9mod", camera.model);
    put_box_header(udta, static_cast<uint32_t>(8 + make.size() + model.size()), "udta");
    udta.insert(udta.end(), make.begin(), make.end());
    udta.insert(udta.end(), model.begin(), model.end());
  }

  put_box_header(out, static_cast<uint32_t>(8 + 8 + mvhd.size() + udta.size()), "moov");
  put_box_header(out, static_cast<uint32_t>(8 + mvhd.size()), "mvhd");
  out.insert(out.end(), mvhd.begin(), mvhd.end());
  out.insert(out.end(), udta.begin(), udta.end());

  uint64_t payload = size > out.size() + 8 ? size - out.size() - 8 : 0;
  put_box_header(out, static_cast<uint32_t>(8 + payload), "mdat");
  append_noise(out, payload, seed, /*no_ff=*/false);
  return out;
}

// An XMP sidecar as a photo program leaves it: rating, date and a keyword.
Bytes make_sidecar(const Shot& shot, uint64_t seed) {
  static constexpr std::array<const char*, 5> kSubjects = {"Holidays", "Family", "Landscape",
                                                           "Birds", "Street"};
  Random random(seed);
  std::string text =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 6.0.0\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmp:Rating=\"" +
      std::to_string(random.between(0, 5)) + "\"\n";
  if (shot.has_date) text += "    xmp:CreateDate=\"" + iso_date(from_epoch(shot.taken)) + "\"\n";
  text +=
      "    xmp:CreatorTool=\"make_card\">\n"
      "   <dc:subject>\n"
      "    <rdf:Bag>\n"
      "     <rdf:li>" +
      std::string(kSubjects[random.between(0, kSubjects.size() - 1)]) +
      "</rdf:li>\n"
      "    </rdf:Bag>\n"
      "   </dc:subject>\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>\n";
  return Bytes(text.begin(), text.end());
}

// ---------------------------------------------------------------------------
// Writing the card.

struct Options {
  fs::path out_dir;
  std::optional<fs::path> manifest;
  uint64_t photos = 0;
  uint64_t videos = 0;
  uint64_t sidecars = 0;
  uint64_t jpeg_size = 256 * 1024;
  uint64_t raw_size = 1024 * 1024;
  uint64_t video_size = 2 * 1024 * 1024;
  uint64_t seed = 1;
  std::optional<fs::path> preview;
  std::optional<fs::path> thumbnail;
};

constexpr const char* kUsage =
    "usage: make_card OUT_DIR --photos N [--videos M] [--sidecars K] [--jpeg-size BYTES]\n"
    "                 [--raw-size BYTES] [--video-size BYTES] [--seed S] [--manifest FILE]\n"
    "                 [--preview JPEG] [--thumbnail JPEG]\n"
    "Writes a memory card of N RAW+JPEG pairs, M videos and K XMP sidecars into OUT_DIR,\n"
    "which must be empty or absent. The same arguments always give the same bytes.\n";

std::string system_text(int error) { return std::system_category().message(error); }

class CardWriter {
 public:
  CardWriter(fs::path root, FILE* manifest) : root_(std::move(root)), manifest_(manifest) {}

  // Writes one file and sets its modification time; false after printing why.
  bool write(const fs::path& relative, const Bytes& bytes, int64_t mtime, std::string_view kind,
             const Shot& shot, bool with_camera) {
    fs::path path = root_ / relative;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(path, errno);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        ::close(fd);
        return fail(path, error);
      }
      done += static_cast<size_t>(n);
    }
    struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    if (::futimens(fd, times) != 0) {
      int error = errno;
      ::close(fd);
      return fail(path, error);
    }
    if (::close(fd) != 0) return fail(path, errno);

    if (manifest_ != nullptr) {
      std::string taken = shot.has_date ? iso_date(from_epoch(shot.taken)) : "";
      bool lens = with_camera && kind != "video";
      std::fprintf(manifest_, "%s\t%.*s\t%zu\t%s\t%s\t%s\t%s\t%lld\n", relative.c_str(),
                   static_cast<int>(kind.size()), kind.data(), bytes.size(), taken.c_str(),
                   with_camera ? shot.camera->make : "", with_camera ? shot.camera->model : "",
                   lens ? shot.lens : "", static_cast<long long>(mtime));
    }
    return true;
  }

 private:
  static bool fail(const fs::path& path, int error) {
    std::fprintf(stderr, "make_card: %s: %s\n", path.c_str(), system_text(error).c_str());
    return false;
  }

  fs::path root_;
  FILE* manifest_;
};

std::string four_digits(int number) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", number);
  return text;
}

int write_card(const Options& options) {
  std::error_code error;
  if (fs::exists(options.out_dir, error) && !fs::is_empty(options.out_dir, error)) {
    std::fprintf(stderr, "make_card: %s: the folder is not empty\n", options.out_dir.c_str());
    return 1;
  }

  FILE* manifest = nullptr;
  if (options.manifest) {
    manifest = std::fopen(options.manifest->c_str(), "w");
    if (manifest == nullptr) {
      std::fprintf(stderr, "make_card: %s: %s\n", options.manifest->c_str(),
                   system_text(errno).c_str());
      return 1;
    }
    std::fputs("path\tkind\tsize\ttaken\tmake\tmodel\tlens\tmtime\n", manifest);
  }

  const auto read_whole = [](const fs::path& path, Bytes& bytes) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
      std::fprintf(stderr, "make_card: %s: %s\n", path.c_str(), system_text(errno).c_str());
      return false;
    }
    uint8_t block[65536];
    for (size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;)
      bytes.insert(bytes.end(), block, block + n);
    std::fclose(in);
    return true;
  };
  Bytes preview, thumbnail;
  if (options.preview && !read_whole(*options.preview, preview)) return 1;
  if (options.thumbnail && !read_whole(*options.thumbnail, thumbnail)) return 1;
  // The thumbnail goes in the JPEG's Exif segment, at most 64 KiB.
  if (thumbnail.size() > 60000) {
    std::fprintf(stderr, "make_card: the thumbnail is too large for an Exif segment\n");
    return 1;
  }

  CardWriter writer(options.out_dir, manifest);
  std::vector<Shot> shots =
      plan_shots(options.photos, options.videos, options.sidecars, options.seed);
  int created_folder = -1;
  bool ok = true;
  for (size_t i = 0; i < shots.size() && ok; ++i) {
    const Shot& shot = shots[i];
    fs::path folder = fs::path("DCIM") / (std::to_string(shot.folder) + "NCD50");
    if (shot.folder != created_folder) {
      fs::create_directories(options.out_dir / folder, error);
      if (error) {
        std::fprintf(stderr, "make_card: %s: %s\n", (options.out_dir / folder).c_str(),
                     error.message().c_str());
        ok = false;
        break;
      }
      created_folder = shot.folder;
    }
    std::string stem = shot.camera->prefix + four_digits(shot.number);
    if (shot.video) {
      fs::path name = folder / (stem + "." + shot.camera->video_extension);
      bool camera_in_file = std::string_view(shot.camera->video_extension) == "MOV";
      ok = writer.write(name, make_video(shot, options.video_size, file_seed(options.seed, i, 3)),
                        shot.taken, "video", shot, camera_in_file);
      continue;
    }
    ok = writer.write(
             folder / (stem + "." + shot.camera->raw_extension),
             make_raw(shot, options.raw_size, file_seed(options.seed, i, 1), preview, thumbnail),
             shot.taken, "raw", shot, true) &&
         writer.write(folder / (stem + ".JPG"),
                      make_jpeg(shot, options.jpeg_size, file_seed(options.seed, i, 2), thumbnail),
                      shot.taken, "jpeg", shot, true);
    if (ok && shot.sidecar) {
      // Programs differ: some name the sidecar after the stem, some after the RAW.
      std::string name =
          shot.number % 2 == 0 ? stem + ".xmp" : stem + "." + shot.camera->raw_extension + ".xmp";
      ok = writer.write(folder / name, make_sidecar(shot, file_seed(options.seed, i, 4)),
                        shot.taken + 3600, "sidecar", shot, false);
    }
  }
  if (manifest != nullptr && std::fclose(manifest) != 0 && ok) {
    std::fprintf(stderr, "make_card: %s: %s\n", options.manifest->c_str(),
                 system_text(errno).c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}

std::optional<uint64_t> parse_count(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<Options> parse_arguments(int argc, char** argv) {
  Options options;
  bool have_out = false;
  bool have_photos = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--manifest") {
      if (i + 1 >= argc) return std::nullopt;
      options.manifest = argv[++i];
      continue;
    }
    if (arg == "--preview") {
      if (i + 1 >= argc) return std::nullopt;
      options.preview = argv[++i];
      continue;
    }
    if (arg == "--thumbnail") {
      if (i + 1 >= argc) return std::nullopt;
      options.thumbnail = argv[++i];
      continue;
    }
    uint64_t* target = nullptr;
    if (arg == "--photos") {
      target = &options.photos;
      have_photos = true;
    } else if (arg == "--videos") {
      target = &options.videos;
    } else if (arg == "--sidecars") {
      target = &options.sidecars;
    } else if (arg == "--jpeg-size") {
      target = &options.jpeg_size;
    } else if (arg == "--raw-size") {
      target = &options.raw_size;
    } else if (arg == "--video-size") {
      target = &options.video_size;
    } else if (arg == "--seed") {
      target = &options.seed;
    }
    if (target != nullptr) {
      if (i + 1 >= argc) return std::nullopt;
      std::optional<uint64_t> value = parse_count(argv[++i]);
      if (!value) return std::nullopt;
      *target = *value;
      continue;
    }
    if (arg.starts_with("-") || have_out) return std::nullopt;
    options.out_dir = arg;
    have_out = true;
  }
  // Sizes stay below 4 GiB: the TIFF and ISO-BMFF structures written here use
  // 32-bit offsets.
  constexpr uint64_t kMaxSize = 0xF0000000ull;
  if (!have_out || !have_photos || options.jpeg_size > kMaxSize || options.raw_size > kMaxSize ||
      options.video_size > kMaxSize)
    return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::optional<Options> options = parse_arguments(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return write_card(*options);
}
