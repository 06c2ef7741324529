#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fixtures.h"
#include "temp_dir.h"
#include "thumbnails/thumbnail.h"
#include "thumbnails/thumbnail_cache.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::realdata_dir;
using test::TempDir;
using test::TiffFields;
using test::write_file;
using test::write_tiff;

struct Decoded {
  int width = 0;
  int height = 0;
  bool ok = false;
};

// Decodes the thumbnail in full, as the page would.
Decoded decode(const std::string& jpeg) {
  tjhandle handle = tjInitDecompress();
  Decoded out;
  int subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.data()));
  if (tjDecompressHeader3(handle, data, jpeg.size(), &out.width, &out.height, &subsampling,
                          &colorspace) == 0) {
    std::vector<unsigned char> rgb(static_cast<size_t>(out.width) * out.height * 3);
    out.ok = tjDecompress2(handle, data, jpeg.size(), rgb.data(), out.width, 0, out.height,
                           TJPF_RGB, 0) == 0;
  }
  tjDestroy(handle);
  return out;
}

// The thumbnail is `width` x `height` as it says, and decodes at that size.
void expect_decodes_at(const Thumbnail& made, int width, int height) {
  EXPECT_EQ(made.width, width);
  EXPECT_EQ(made.height, height);
  const Decoded decoded = decode(made.jpeg);
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.width, width);
  EXPECT_EQ(decoded.height, height);
}

// Packed RGB pixels compressed as a JPEG (quality 90, 4:2:0).
std::string compress_rgb(const std::vector<unsigned char>& rgb, int width, int height) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(
      tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0),
      0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// A JPEG of the given size, left half black and right half white.
std::string jpeg_of(int width, int height) {
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      std::fill_n(&rgb[(static_cast<size_t>(y) * width + x) * 3], 3, x < width / 2 ? 0 : 255);
  return compress_rgb(rgb, width, height);
}

// A little-endian TIFF-structured RAW whose IFD0 holds the orientation and
// names `preview` (JPEGInterchangeFormat and its length) placed after it, or
// names `claimed_length` bytes there when that is given; `next_ifd` is IFD0's
// link to a next directory.
std::string raw_with_preview(const std::string& preview, int orientation,
                             std::optional<uint32_t> claimed_length = std::nullopt,
                             uint32_t next_ifd = 0) {
  std::string out = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
  const auto put16 = [&](uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8 & 0xFF));
  };
  const auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  const uint32_t data = 8 + 2 + 3 * 12 + 4;
  put16(3);
  put16(0x0112), put16(3), put32(1), put16(static_cast<uint32_t>(orientation)), put16(0);
  put16(0x0201), put16(4), put32(1), put32(data);
  put16(0x0202), put16(4), put32(1),
      put32(claimed_length.value_or(static_cast<uint32_t>(preview.size())));
  put32(next_ifd);
  return out + preview;
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The preview a RAW names in its own directories, turned by its orientation.
TEST(Thumbnail, FromThePreviewARawNames) {
  TempDir dir;
  write_file(dir / "DSC_0001.NEF", raw_with_preview(jpeg_of(800, 600), 6));
  const auto made = make_thumbnail(dir / "DSC_0001.NEF");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made.value().width, 192);
  EXPECT_EQ(made.value().height, 256);
  const Decoded decoded = decode(made.value().jpeg);
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.width, 192);
}

// A RAW naming a thumbnail too small and, in its next directory, a larger
// preview whose frame header comes after long application segments: the
// larger one is found and used, and its picture survives the scaling.
TEST(Thumbnail, TheSmallestPreviewLargeEnoughBehindLongSegments) {
  const std::string small = jpeg_of(160, 120);
  std::string large = jpeg_of(1000, 750);
  std::string segments;
  for (int i = 0; i < 2; ++i) {
    const uint16_t length = 60000;
    segments += std::string("\xFF\xE9", 2);
    segments.push_back(static_cast<char>(length >> 8));
    segments.push_back(static_cast<char>(length & 0xFF));
    segments += std::string(length - 2, 'x');
  }
  large.insert(2, segments);  // after the start of image
  const uint32_t ifd1 = 8 + 2 + 3 * 12 + 4 + static_cast<uint32_t>(small.size());
  std::string raw = raw_with_preview(small, 1, std::nullopt, ifd1);
  const auto put16 = [&](uint32_t v) {
    raw.push_back(static_cast<char>(v & 0xFF));
    raw.push_back(static_cast<char>(v >> 8 & 0xFF));
  };
  const auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put16(2);
  put16(0x0201), put16(4), put32(1), put32(ifd1 + 2 + 2 * 12 + 4);
  put16(0x0202), put16(4), put32(1), put32(static_cast<uint32_t>(large.size()));
  put32(0);
  raw += large;

  TempDir dir;
  write_file(dir / "DSC_0002.NEF", raw);
  const auto made = make_thumbnail(dir / "DSC_0002.NEF");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made.value().width, 256);
  EXPECT_EQ(made.value().height, 192);

  // Left half black, right half white, an edge of a pixel or two between.
  const std::string& jpeg = made.value().jpeg;
  tjhandle handle = tjInitDecompress();
  std::vector<unsigned char> rgb(256 * 192 * 3);
  ASSERT_EQ(tjDecompress2(handle, reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.data())),
                          jpeg.size(), rgb.data(), 256, 0, 192, TJPF_RGB, 0),
            0);
  tjDestroy(handle);
  for (int y : {0, 96, 191}) {
    for (int x : {0, 60, 120, 135, 195, 255}) {
      const int value = rgb[(static_cast<size_t>(y) * 256 + x) * 3 + 1];
      if (x < 128) {
        EXPECT_LT(value, 40) << x << "," << y;
      } else {
        EXPECT_GT(value, 215) << x << "," << y;
      }
    }
  }
}

TEST(Thumbnail, ScaledToTheLongSideAndTurnedUpright) {
  const std::string jpeg = jpeg_of(1000, 500);
  struct Case {
    int long_side;
    int orientation;
    int width;
    int height;
  };
  for (const Case& c : {Case{256, 1, 256, 128}, Case{256, 6, 128, 256}, Case{256, 8, 128, 256},
                        Case{256, 3, 256, 128}, Case{100, 1, 100, 50}, Case{2000, 1, 1000, 500}}) {
    SCOPED_TRACE(std::to_string(c.long_side) + " orientation " + std::to_string(c.orientation));
    const auto made = thumbnail_from_jpeg(bytes_of(jpeg), c.long_side, c.orientation);
    ASSERT_TRUE(made.has_value());
    expect_decodes_at(made.value(), c.width, c.height);
  }
}

// Each kind of real file: a thumbnail that decodes, at most 256 pixels on
// its long side, from the preview the file carries (the real files were
// checked with exiftool -ThumbnailImage -PreviewImage -JpgFromRaw).
TEST(Thumbnail, FromEveryKindOfRealFile) {
  struct Case {
    const char* file;
    int long_side;  // what the thumbnail must have
  };
  const Case cases[] = {
      // A JPEG with a larger preview than its EXIF thumbnail, and one with
      // only the EXIF thumbnail (decoded itself, 600x900).
      {"jpeg/digikam/2008-05_DSC_0294.JPG", 256},
      {"jpeg/metadata-extractor-images/Canon EOS 7D.jpg", 256},
      // A small JPEG is its own thumbnail.
      {"jpeg/digikam/DSC00636.JPG", 100},
      // RAW files with embedded previews; the exiftool samples carry a
      // 160x120 thumbnail (RAF) or only an 8x8 preview (RW2, whose thumbnail
      // is not a valid JPEG).
      {"raw/metadata-extractor-images/Issue 247-1.nef", 256},
      {"raw/exiftool/FujiFilm.raf", 160},
      {"raw/exiftool/Panasonic.rw2", 8},
      // A frame of each video container (ffprobe's size), and two damaged
      // samples that ffmpeg cannot decode either.
      {"video/exiv2/small_video.mp4", 256},
      {"video/exiv2/sample_640x360.mov", 256},
      {"video/photoprism/earth.avi", 256},
      {"video/metadata-extractor-images/Sony ILCE-7M3 (A7M3).mts", 256},
      {"video/metadata-extractor-images/sample.3gp", 176},
      {"video/exiftool/Matroska.mkv", 0},
      {"video/exiftool/QuickTime.mov", 0},
      // A CR3's 1620x1080 preview.
      {"raw/exiv2/Canon-R6-pruned.CR3", 256},
      // Stripped samples without any preview: the placeholder.
      {"raw/exiftool/CanonRaw.cr2", 0},
      {"raw/exiv2/IMG_1361.dng", 0},
      // HEIF files: the thumbnail item, an HEVC picture (iPhone 320x240;
      // Canon 320x214, coded in a larger frame and cut to its size), or AV1
      // (a 120x120 AVIF whose picture is its own thumbnail); a file whose
      // primary is a grid of tiles without a thumbnail gives the placeholder.
      {"heif/exifr/heic-iphone7.heic", 256},
      {"heif/exiv2/Canon.HIF", 256},
      {"heif/exiv2/avif_exif_xmp.avif", 120},
      {"heif/metadata-extractor-images/IMG_2927.HEIC", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto made = make_thumbnail(realdata_dir() / c.file);
    if (c.long_side == 0) {
      EXPECT_FALSE(made.has_value());
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(std::max(made.value().width, made.value().height), c.long_side);
    expect_decodes_at(made.value(), made.value().width, made.value().height);
  }
}

// The card view asks for the size its tiles need: the smallest preview that
// covers it is decoded, the EXIF thumbnail for a standard display, a larger
// preview (or the JPEG itself) for a 2x one.
TEST(Thumbnail, TheSmallestPreviewThatCoversTheAskedSize) {
  struct Case {
    const char* file;
    int size;
    int source_side;  // the long side of the preview decoded
    int width;
    int height;
  };
  const Case cases[] = {
      // A NEF with a 106x160 thumbnail and a 425x640 preview.
      {"raw/metadata-extractor-images/Issue 247-1.nef", 160, 160, 106, 160},
      {"raw/metadata-extractor-images/Issue 247-1.nef", 320, 640, 213, 320},
      // A CR3 with a 160x120 thumbnail (a 3:2 picture letterboxed: its
      // bands cut off) and a 1620x1080 preview.
      {"raw/exiv2/Canon-R6-pruned.CR3", 160, 160, 160, 108},
      {"raw/exiv2/Canon-R6-pruned.CR3", 320, 1620, 320, 213},
      // A camera JPEG with only a 160x120 EXIF thumbnail (of a dark picture,
      // left whole): the whole 5184x3456 picture decoded for a 2x tile.
      {"jpeg/exifr/canon-dslr.jpg", 160, 160, 160, 120},
      {"jpeg/exifr/canon-dslr.jpg", 320, 5184, 320, 213},
      // A JPEG with a 120x160 EXIF thumbnail and a 375x560 preview.
      {"jpeg/digikam/2008-05_DSC_0294.JPG", 160, 160, 120, 160},
      {"jpeg/digikam/2008-05_DSC_0294.JPG", 320, 560, 214, 320},
      {"jpeg/digikam/2008-05_DSC_0294.JPG", 480, 560, 322, 480},
      // An iPhone HEIC whose 320x240 thumbnail item is turned a quarter
      // (irot): upright, and the largest thumbnail when none covers the size.
      {"heif/exiv2/2021-02-13-1929.heic", 160, 320, 120, 160},
      {"heif/exiv2/2021-02-13-1929.heic", 480, 320, 240, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.size));
    const auto made = make_thumbnail(realdata_dir() / c.file, c.size);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made.value().source_side, c.source_side);
    expect_decodes_at(made.value(), c.width, c.height);
  }
}

// A JPEG of 160x120 whose rows outside [first, last) are black and the rest
// mid-grey: a camera's thumbnail of a wider picture, letterboxed.
std::string banded_jpeg(int first, int last) {
  const int width = 160, height = 120;
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3, 0);
  for (int y = first; y < last; ++y)
    std::fill_n(&rgb[static_cast<size_t>(y) * width * 3], width * 3, 128);
  return compress_rgb(rgb, width, height);
}

// The black bands of a letterboxed EXIF thumbnail are cut off, so that a
// tile shows the picture; a picture that is only dark at one edge, or
// mostly black, is left whole.
TEST(Thumbnail, TheBandsOfALetterboxedThumbnailAreCutOff) {
  const struct {
    int first, last;
    int height;  // of the thumbnail
  } cases[] = {
      {7, 113, 106},  // a 3:2 picture in 160x120
      {0, 120, 120},  // no bands
      {0, 110, 120},  // black along the bottom only
      {3, 100, 120},  // unequal bands: the picture's own
      {5, 115, 110},  // narrower bands
      {40, 80, 120},  // more black than picture
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    const std::string jpeg = banded_jpeg(c.first, c.last);
    const auto made = thumbnail_from_jpeg(bytes_of(jpeg), 160);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made.value().width, 160);
    EXPECT_NEAR(made.value().height, c.height, 1);
  }
}

// A group's files in the order their thumbnails cost: a RAW's embedded
// previews before a JPEG decoded, photos before a video's frame.
TEST(ThumbnailCandidates, RawFirstThenJpegThenOtherPhotosThenVideosNeverSidecars) {
  using Files = std::vector<std::string>;
  const struct {
    Files members;
    Files candidates;
  } cases[] = {
      {{"/c/A.JPG", "/c/A.NEF", "/c/A.NEF.xmp"}, {"/c/A.NEF", "/c/A.JPG"}},
      {{"/c/A.NEF", "/c/A.xmp"}, {"/c/A.NEF"}},
      {{"/c/A.HIF", "/c/A.CR3"}, {"/c/A.CR3", "/c/A.HIF"}},
      {{"/c/A.HEIC", "/c/A.jpeg"}, {"/c/A.jpeg", "/c/A.HEIC"}},
      {{"/c/M.MP4", "/c/M.JPG"}, {"/c/M.JPG", "/c/M.MP4"}},
      {{"/c/M.MP4"}, {"/c/M.MP4"}},
      {{"/c/A.dng", "/c/B.ARW", "/c/A.jpg"}, {"/c/A.dng", "/c/B.ARW", "/c/A.jpg"}},
      {{"/c/A.xmp", "/c/notes.txt"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_candidates(c.members), c.candidates);
}

// The next file is tried when one gives no preview: a RAW without one falls
// back to its JPEG, and a group where nothing decodes is the placeholder.
TEST(ThumbnailCache, TheFirstCandidateThatGivesAThumbnail) {
  TempDir dir;
  write_tiff(dir / "card/A.NEF", TiffFields{"2024:07:14 18:32:05", "NIKON", "Z 6"});
  write_file(dir / "card/A.JPG", jpeg_of(300, 600));
  write_file(dir / "card/B.NEF", raw_with_preview(jpeg_of(800, 600), 1));
  write_file(dir / "card/B.JPG", jpeg_of(300, 600));
  write_file(dir / "card/C.JPG", "not a picture");
  const ThumbnailCache cache(dir / "cache");
  const auto path = [&](const char* name) { return path_to_utf8(dir / "card" / name); };

  const auto fallback = cache.get_first({path("A.NEF"), path("A.JPG")}, 160);
  ASSERT_TRUE(fallback.has_value()) << fallback.error().message;
  EXPECT_EQ(fallback.value().width, 80);  // the JPEG's
  EXPECT_EQ(fallback.value().height, 160);
  // Once more from the cache: the RAW is remembered without a preview.
  EXPECT_EQ(cache.get_first({path("A.NEF"), path("A.JPG")}, 160).value().jpeg,
            fallback.value().jpeg);

  const auto raw = cache.get_first({path("B.NEF"), path("B.JPG")}, 160);
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  EXPECT_EQ(raw.value().width, 160);  // the RAW's preview
  EXPECT_EQ(raw.value().height, 120);

  const auto none = cache.get_first({path("A.NEF"), path("C.JPG")}, 160);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no preview");
  EXPECT_FALSE(cache.get_first({}, 160).has_value());
}

// What the card view shows as a placeholder tile: never a failure of more
// than the one file.
TEST(Thumbnail, BadInputGivesNoPreview) {
  TempDir dir;
  const std::string jpeg = jpeg_of(800, 600);
  write_file(dir / "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
  write_file(dir / "empty.jpg", "");
  write_file(dir / "garbage.jpg", std::string(5000, '\x5a'));
  write_file(dir / "header-only.jpg", jpeg.substr(0, 600));
  write_tiff(dir / "no-preview.NEF", TiffFields{"2024:07:14 18:32:05", "NIKON", "Z 6"});
  write_file(dir / "broken.mp4", std::string("\0\0\0\x18"
                                             "ftypisom",
                                             12) +
                                     std::string(4000, '\1'));
  write_file(dir / "notes.xmp", "<x:xmpmeta/>");
  // RAWs whose directories lie: a preview cut short, a length past the end
  // of the file, a directory that links to itself.
  write_file(dir / "cut-preview.NEF", raw_with_preview(jpeg.substr(0, jpeg.size() / 2), 1));
  write_file(dir / "past-the-end.NEF", raw_with_preview(jpeg, 1, 0x7FFFFFFF));
  write_file(dir / "loop.NEF", raw_with_preview(jpeg.substr(0, 100), 1, std::nullopt, 8));
  // A HEIC cut short after its meta box (the thumbnail's place past the
  // end), and one whose coded pictures are garbage.
  const std::string heic = read_file(realdata_dir() / "heif/exifr/heic-iphone7.heic");
  write_file(dir / "cut.heic", heic.substr(0, 4000));
  std::string garbled = heic;
  std::fill(garbled.begin() + 4000, garbled.end(), '\x5a');
  write_file(dir / "garbled.heic", garbled);
  for (const char* name :
       {"truncated.jpg", "empty.jpg", "garbage.jpg", "header-only.jpg", "no-preview.NEF",
        "broken.mp4", "notes.xmp", "missing.jpg", "cut-preview.NEF", "past-the-end.NEF", "loop.NEF",
        "cut.heic", "garbled.heic"}) {
    SCOPED_TRACE(name);
    const auto made = make_thumbnail(dir / name);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message, "no preview");
  }
  EXPECT_FALSE(thumbnail_from_jpeg(bytes_of(jpeg.substr(0, jpeg.size() - 200)), 256).has_value());
}

TEST(ThumbnailCache, ServesAgainUntilTheFileChanges) {
  TempDir dir;
  write_file(dir / "card/a.jpg", jpeg_of(640, 480));
  write_file(dir / "card/bad.jpg", "not a picture");
  const ThumbnailCache cache(dir / "cache");
  const auto first = cache.get(dir / "card/a.jpg");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first.value().width, 256);

  // The entry is what is served: altered in the cache, it comes back
  // altered; the file changed on the card, it is made again.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "cache"))
    if (entry.is_regular_file()) entries.push_back(entry.path());
  ASSERT_EQ(entries.size(), 1u);
  const std::string other = jpeg_of(200, 100);
  write_file(entries[0], other);
  EXPECT_EQ(cache.get(dir / "card/a.jpg").value().jpeg, other);
  write_file(dir / "card/a.jpg", jpeg_of(300, 600));
  const auto remade = cache.get(dir / "card/a.jpg");
  ASSERT_TRUE(remade.has_value());
  EXPECT_EQ(remade.value().height, 256);
  EXPECT_EQ(remade.value().width, 128);

  // A file without a preview is remembered as such.
  EXPECT_EQ(cache.get(dir / "card/bad.jpg").error().message, "no preview");
  size_t none = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "cache"))
    if (entry.path().extension() == ".none") ++none;
  EXPECT_EQ(none, 1u);
  EXPECT_EQ(cache.get(dir / "card/bad.jpg").error().message, "no preview");
}

TEST(ThumbnailCache, LivesInTheUsersCacheFolder) {
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  ::setenv("XDG_CACHE_HOME", "/tmp/somewhere", 1);
  EXPECT_EQ(ThumbnailCache::for_user().folder(), "/tmp/somewhere/org.trovana.app/thumbnails");
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  ::setenv("HOME", "/home/me", 1);
  EXPECT_EQ(ThumbnailCache::for_user().folder(), "/home/me/.cache/org.trovana.app/thumbnails");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace trovana
