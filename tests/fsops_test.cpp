// The verified copy (part file, read-back, late existence check, clean-up on
// every failure) and the content fingerprints (whole file, JPEG image data,
// another name in the destination folder), on hand-made files and on real
// JPEGs whose metadata exiftool rewrites.

#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "fixtures.h"
#include "result_matchers.h"
#include "temp_dir.h"
#include "transfer/fsops.h"

extern char** environ;

namespace trovana {
namespace {

using test::IsErrorWith;
using test::IsOk;

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr size_t kMiB = 1 << 20;

std::string pattern(size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

using test::FileTime;
using test::modified_time;
using test::set_modified_time;

// The files of a folder, hidden ones included.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CopyVerified, CopiesBlockByBlockWithTheSourceTime) {
  struct Case {
    size_t size;
    std::vector<uint64_t> blocks;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {1}},
      {kMiB, {kMiB}},
      {kMiB + 1, {kMiB, 1}},
      {3 * kMiB + 17, {kMiB, kMiB, kMiB, 17}},
      // Large enough to be sent to the device and read back window by window.
      {27 * kMiB + 3,
       [] {
         std::vector<uint64_t> blocks(27, kMiB);
         blocks.push_back(3);
         return blocks;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const fs::path source = dir / "card/IMG_0001.NEF";
    const std::string bytes = pattern(c.size, static_cast<unsigned>(c.size));
    write_file(source, bytes);
    set_modified_time(source, FileTime{1721000000, 123456789});
    const fs::path destination = dir / "library/2024/07/14/20240714_183205_001.NEF";

    std::vector<uint64_t> blocks;
    const auto copied =
        copy_verified(source, destination, false, [&](uint64_t size) { blocks.push_back(size); });
    ASSERT_THAT(copied, IsOk());
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(read_file(destination), bytes);
    EXPECT_EQ(modified_time(destination), (FileTime{1721000000, 123456789}));
    EXPECT_EQ(names_in(destination.parent_path()),
              std::vector<std::string>{"20240714_183205_001.NEF"});
    EXPECT_EQ(hash_file(destination).value(), XXH3_64bits(bytes.data(), bytes.size()));
  }
}

TEST(CopyVerified, NeverReplacesAnExistingFileUnlessAsked) {
  TempDir dir;
  const fs::path source = dir / "new.jpg";
  const fs::path destination = dir / "lib/x.jpg";
  write_file(source, "new photo");
  write_file(destination, "the photo already there");

  const auto refused = copy_verified(source, destination, false, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "destination exists");
  EXPECT_EQ(read_file(destination), "the photo already there");
  EXPECT_EQ(names_in(dir / "lib"), std::vector<std::string>{"x.jpg"});

  const auto replaced = copy_verified(source, destination, true, nullptr);
  ASSERT_THAT(replaced, IsOk());
  EXPECT_EQ(read_file(destination), "new photo");
  EXPECT_EQ(names_in(dir / "lib"), std::vector<std::string>{"x.jpg"});
}

// A part file is always made new, never opened when one is there: another
// writer's (an import into a library nested in this one, another program)
// is neither written into nor removed, and the copy fails. (An import clears
// the part files left by a killed import from each folder, under its lock,
// before it writes there.)
TEST(CopyVerified, NeverOpensAPartFileThatExists) {
  TempDir dir;
  const fs::path source = dir / "a.NEF";
  write_file(source, "short");
  const fs::path destination = dir / "lib/b.NEF";
  const fs::path part = dir / "lib/.b.NEF.trovana-part";
  EXPECT_EQ(part_path(destination, PartName::hidden), part);
  const std::string theirs = pattern(3 * kMiB);
  write_file(part, theirs);

  EXPECT_THAT(copy_verified(source, destination, false, nullptr), IsErrorWith("File exists"));
  PartCopy copy;
  EXPECT_THAT(write_part_file(source, destination, false, nullptr, copy),
              IsErrorWith("File exists"));
  EXPECT_EQ(read_file(part), theirs);
  EXPECT_FALSE(fs::exists(destination));

  fs::remove(part);
  ASSERT_THAT(copy_verified(source, destination, false, nullptr), IsOk());
  EXPECT_EQ(read_file(destination), "short");
  EXPECT_FALSE(fs::exists(part));
}

TEST(CopyVerified, PartFileNameRepairsInvalidText) {
  EXPECT_EQ(part_path("/lib/caf\xE9.jpg", PartName::hidden),
            fs::path("/lib/.caf\xEF\xBF\xBD.jpg.trovana-part"));
}

// Names up to the file system's limit of 255 bytes: a part name that would
// pass it is shortened, keeps its ending, and differs between two long names
// that begin alike; the copy gets its whole name.
TEST(CopyVerified, LongNamesGetAShorterPartName) {
  TempDir dir;
  write_file(dir / "a.NEF", "photo");
  const std::string long_stem(251, 'x');
  struct Case {
    std::string name;
    std::string part;  // empty: shortened
  };
  const Case cases[] = {
      {std::string(241, 'x'), "." + std::string(241, 'x') + ".trovana-part"},
      {std::string(242, 'x'), ""},
      {long_stem + ".NEF", ""},
      {long_stem + ".JPG", ""},
      // The shortened name is cut before the "é", not inside it.
      {std::string(223, 'x') + "\u00e9" + std::string(26, 'x') + ".NEF", ""},
  };
  std::set<fs::path> parts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const fs::path destination = dir / "lib" / c.name;
    const fs::path part = part_path(destination, PartName::hidden);
    EXPECT_EQ(part.parent_path(), dir / "lib");
    const std::string name = part.filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.starts_with(".x")) << name;
    EXPECT_TRUE(name.ends_with(".trovana-part")) << name;
    EXPECT_TRUE(is_part_file_name(name)) << name;
    if (!c.part.empty()) {
      EXPECT_EQ(name, c.part);
    }
    EXPECT_TRUE(is_valid_utf8(name)) << name;
    EXPECT_TRUE(parts.insert(part).second) << name;
    ASSERT_THAT(copy_verified(dir / "a.NEF", destination, false, nullptr), IsOk());
    EXPECT_EQ(read_file(destination), "photo");
  }
  EXPECT_EQ(names_in(dir / "lib").size(), std::size(cases));
}

TEST(PartFiles, OnlyTheProgramsOwnNamesAreRemoved) {
  TempDir dir;
  const std::vector<std::string> ours = {".a.NEF.trovana-part", ".x~0123.trovana-part",
                                         "a.xmp.trovana-part", ".xmp.trovana-part"};
  const std::vector<std::string> others = {"a.NEF", ".trovana-part", "notes.trovana-part", "a.xmp",
                                           ".hidden"};
  for (const std::string& name : ours) write_file(dir / "lib" / name, "part");
  for (const std::string& name : others) write_file(dir / "lib" / name, "kept");
  fs::create_directory(dir / "lib/.folder.trovana-part");
  EXPECT_EQ(remove_part_files(dir / "lib"), ours.size());
  std::vector<std::string> left = others;
  left.push_back(".folder.trovana-part");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(dir / "lib"), left);
  EXPECT_EQ(remove_part_files(dir / "missing"), 0u);
}

// Every failure leaves neither a part file nor anything under the final name.
TEST(CopyVerified, FailuresCleanUpAndReportTheirText) {
  TempDir dir;
  write_file(dir / "source.jpg", pattern(kMiB + 5));
  write_file(dir / "not-a-folder", "a file where a folder should be");

  struct Case {
    const char* name;
    fs::path source;
    fs::path destination;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no parent", dir / "source.jpg", "x.jpg", "no parent"},
      {"source gone", dir / "vanished.jpg", dir / "lib/x.jpg", "No such file or directory"},
      {"folder refused", dir / "source.jpg", dir / "not-a-folder/x.jpg", "Not a directory"},
      {"source is a folder", dir / "lib", dir / "lib2/x.jpg", "not a regular file"},
  };
  fs::create_directories(dir / "lib");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    const auto copied =
        copy_verified(c.source, c.destination, false, [&](uint64_t) { called = true; });
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message, c.message);
    EXPECT_FALSE(fs::exists(c.destination));
    EXPECT_FALSE(fs::exists(part_path(c.destination, PartName::hidden)));
    EXPECT_FALSE(called);
  }
  // The folder chain made for a copy that then failed stays.
  EXPECT_TRUE(fs::is_directory(dir / "lib2"));
}

// A source written to, cut short or given a new time while it is copied:
// the copy would be neither the old file nor the new one.
TEST(CopyVerified, ASourceThatChangesDuringTheCopyFails) {
  TempDir dir;
  const fs::path source = dir / "photo.NEF";
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"grows", [&] { std::ofstream(source, std::ios::app) << "more"; }},
      {"shrinks", [&] { fs::resize_file(source, kMiB / 2); }},
      {"rewritten in place",
       [&] {
         std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(10);
         file << "x";
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    write_file(source, pattern(3 * kMiB + 1));
    set_modified_time(source, 2024, 7, 14, 18, 32, 5);
    const fs::path destination = dir / "lib/photo.NEF";
    int blocks = 0;
    const auto copied = copy_verified(source, destination, false, [&](uint64_t) {
      if (++blocks == 1) change();
    });
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message, "source changed during the copy");
    EXPECT_TRUE(names_in(dir / "lib").empty());
  }
}

TEST(CopyVerified, ACorruptReadBackIsACheckSumMismatch) {
  TempDir dir;
  const fs::path source = dir / "photo.NEF";
  write_file(source, pattern(2 * kMiB + 3));
  const fs::path destination = dir / "lib/photo.NEF";
  int blocks_seen = 0;
  set_read_back_filter([&](const fs::path& part, std::span<char> block) {
    EXPECT_EQ(part, part_path(destination, PartName::hidden));
    if (++blocks_seen == 2) block[block.size() / 2] ^= 0x01;  // one bit flips on the way back
  });
  const auto copied = copy_verified(source, destination, false, nullptr);
  set_read_back_filter(nullptr);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message, "checksum mismatch");
  EXPECT_EQ(blocks_seen, 3);
  EXPECT_TRUE(names_in(dir / "lib").empty());
}

// The same in a large file, whose early windows are read back while later
// ones are still being written: a flipped bit anywhere is caught.
TEST(CopyVerified, ACorruptWindowOfALargeFileIsCaught) {
  TempDir dir;
  const fs::path source = dir / "video.MOV";
  write_file(source, pattern(30 * kMiB + 11, 4));
  for (const size_t corrupt_block : {3, 17, 31}) {
    SCOPED_TRACE(corrupt_block);
    const fs::path destination = dir / "lib/video.MOV";
    size_t blocks_seen = 0;
    uint64_t bytes_seen = 0;
    set_read_back_filter([&](const fs::path&, std::span<char> block) {
      bytes_seen += block.size();
      if (++blocks_seen == corrupt_block) block[7] ^= 0x40;
    });
    const auto copied = copy_verified(source, destination, false, nullptr);
    set_read_back_filter(nullptr);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message, "checksum mismatch");
    EXPECT_EQ(bytes_seen, 30 * kMiB + 11);  // every byte was read back
    EXPECT_TRUE(names_in(dir / "lib").empty());
  }
}

TEST(CopyVerified, TwoDestinationsInOneFolderUseTheirOwnPartFiles) {
  TempDir dir;
  write_file(dir / "a", "first");
  write_file(dir / "b", "second");
  ASSERT_TRUE(copy_verified(dir / "a", dir / "lib/one.jpg", false, [&](uint64_t) {
                // While the first copy runs, a second one completes beside it.
                ASSERT_TRUE(
                    copy_verified(dir / "b", dir / "lib/two.jpg", false, nullptr).has_value());
              }).has_value());
  EXPECT_EQ(read_file(dir / "lib/one.jpg"), "first");
  EXPECT_EQ(read_file(dir / "lib/two.jpg"), "second");
  EXPECT_EQ(names_in(dir / "lib"), (std::vector<std::string>{"one.jpg", "two.jpg"}));
}

TEST(HashFile, MatchesTheReferenceDigestAndReportsErrors) {
  TempDir dir;
  const std::string bytes = pattern(kMiB * 2 + 99);
  write_file(dir / "f", bytes);
  EXPECT_EQ(hash_file(dir / "f").value(), XXH3_64bits(bytes.data(), bytes.size()));
  EXPECT_EQ(hash_file_from(dir / "f", 1000).value(),
            XXH3_64bits(bytes.data() + 1000, bytes.size() - 1000));
  EXPECT_EQ(hash_file_from(dir / "f", bytes.size() + 10).value(), XXH3_64bits(nullptr, 0));
  const auto missing = hash_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// A minimal JPEG: SOI, the given segments (marker, payload), SOS and data.
std::string jpeg(const std::vector<std::pair<uint8_t, std::string>>& segments,
                 const std::string& scan) {
  std::string bytes = "\xFF\xD8";
  for (const auto& [marker, payload] : segments) {
    const size_t length = payload.size() + 2;
    bytes += '\xFF';
    bytes += static_cast<char>(marker);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length & 0xFF);
    bytes += payload;
  }
  return bytes + "\xFF\xDA" + scan + "\xFF\xD9";
}

TEST(JpegImageOffset, WalksSegmentHeaders) {
  TempDir dir;
  const std::string exif = "Exif" + std::string(2, '\0') + pattern(300);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> offset;
  };
  const std::vector<Case> cases = {
      {"two segments", jpeg({{0xE1, exif}, {0xDB, pattern(65)}}, "scan"),
       2 + (4 + exif.size()) + (4 + 65)},
      {"no segment", jpeg({}, "scan"), 2},
      {"not a jpeg", "GIF89a" + pattern(20), std::nullopt},
      {"empty", "", std::nullopt},
      {"byte other than FF at a marker",
       "\xFF\xD8\xFF\xE1\x00\x04"
       "ab"
       "Q" +
           pattern(10),
       std::nullopt},
      {"cut in a segment header", std::string("\xFF\xD8\xFF\xE1\x00", 5), std::nullopt},
      {"segment running past the end", "\xFF\xD8\xFF\xE1\xFF\xF0" + pattern(10), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "f.jpg", c.bytes);
    EXPECT_EQ(jpeg_image_offset(dir / "f.jpg"), c.offset);
  }
  EXPECT_EQ(jpeg_image_offset(dir / "missing.jpg"), std::nullopt);
}

TEST(SameContent, ComparesWholeFilesThenJpegImageData) {
  TempDir dir;
  const std::string scan = pattern(5000, 7);
  const std::string raw = pattern(4096, 3);
  std::string raw_edited = raw;
  raw_edited[100] ^= 0x20;
  std::string scan_changed = scan;
  scan_changed[2500] ^= 0x01;
  const std::string video = pattern(5 * kMiB + 1, 8);  // large enough to be hashed side by side
  std::string video_edited = video;
  video_edited.back() ^= 0x01;
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"identical RAW", raw, raw, true},
      {"identical large video", video, video, true},
      {"large video with its last byte changed", video, video_edited, false},
      {"RAW with one byte edited", raw, raw_edited, false},
      {"two empty files", "", "", true},
      {"JPEG with rewritten EXIF", jpeg({{0xE1, "Exif" + pattern(100)}}, scan),
       jpeg({{0xE1, "Exif" + pattern(400, 9)}, {0xE2, "ICC"}}, scan), true},
      {"JPEG with changed image data", jpeg({{0xE1, "Exif"}}, scan),
       jpeg({{0xE1, "Exif"}}, scan_changed), false},
      {"JPEG with other appended data", jpeg({}, scan) + "motion-1",
       jpeg({{0xFE, "c"}}, scan) + "motion-2", false},
      {"JPEG with the same appended data", jpeg({}, scan) + "motion",
       jpeg({{0xFE, "c"}}, scan) + "motion", true},
      {"JPEG against its image data alone", jpeg({}, scan), scan, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "a", c.a);
    write_file(dir / "b", c.b);
    EXPECT_EQ(same_content(dir / "a", dir / "b"), c.same);
    EXPECT_EQ(same_content(dir / "b", dir / "a"), c.same);
  }
  EXPECT_FALSE(same_content(dir / "a", dir / "missing"));
  EXPECT_FALSE(same_content(dir / "missing", dir / "missing"));
}

// A digest hashed ahead stands for the file only as it was hashed: a file
// rewritten since, even to the same size and modification time, is hashed
// again, so that a comparison never takes an old digest for new bytes.
TEST(PrefetchedDigests, ADigestCountsOnlyForTheFileAsItWasHashed) {
  TempDir dir;
  const fs::path card = dir / "card.NEF";
  const fs::path library = dir / "library.NEF";
  const std::string bytes = pattern(20000, 4);
  write_file(card, bytes);
  write_file(library, bytes);
  const auto stat_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info;
  };
  const auto info_of = [](const fs::path& path) {
    const Result<FileInfo> info = file_info(path);
    EXPECT_TRUE(info.has_value());
    return info.value_or(FileInfo{});
  };

  PrefetchedDigests known;
  known.hash_ahead(card);
  known.hash_ahead(dir / "missing");
  const auto digest = known.take(card, info_of(card));
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, hash_file(card).value());
  EXPECT_EQ(known.take(card, info_of(card)), std::nullopt);  // taken once
  EXPECT_EQ(known.take(dir / "missing", info_of(card)), std::nullopt);

  // The library file is hashed ahead, then one byte of it changes and its
  // modification time is put back: the comparison must see the change.
  known.hash_ahead(card);
  known.hash_ahead(library);
  const struct stat before = stat_of(library);
  std::string changed = bytes;
  changed[12345] ^= 0x01;
  {
    std::FILE* out = std::fopen(library.c_str(), "r+b");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(changed.data(), 1, changed.size(), out), changed.size());
    std::fclose(out);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, library.c_str(), times, 0), 0);
  EXPECT_EQ(compare_content(card, library, &known), ContentMatch::different);

  // Unchanged files compare the same from their digests.
  write_file(library, bytes);
  known.hash_ahead(card);
  known.hash_ahead(library);
  EXPECT_EQ(compare_content(card, library, &known), ContentMatch::same_bytes);
  EXPECT_EQ(known.take(card, info_of(card)), std::nullopt);
  EXPECT_EQ(known.take(library, info_of(library)), std::nullopt);
}

// Runs exiftool with an argument vector; true when it exits with 0.
bool exiftool(std::vector<std::string> args) {
  args.insert(args.begin(), "exiftool");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, "exiftool", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Real camera JPEGs whose metadata another program rewrote are still the same
// photo, also under another name in the destination folder.
TEST(SameContent, RealJpegsAfterExiftoolRewritesTheirMetadata) {
  TempDir dir;
  const std::vector<fs::path> originals = {
      test::realdata_dir() / "jpeg/exiftool/Apple.jpg",
      test::realdata_dir() / "jpeg/exiftool/Panasonic.jpg",
      test::realdata_dir() / "jpeg/metadata-extractor-images/Olympus PEN E-P3.jpg",
  };
  int n = 0;
  for (const fs::path& original : originals) {
    SCOPED_TRACE(original);
    ASSERT_TRUE(fs::exists(original));
    const fs::path folder = dir / ("lib" + std::to_string(++n));
    const fs::path edited = folder / "DSC_0042.jpg";
    fs::create_directories(folder);
    fs::copy_file(original, edited);
    ASSERT_TRUE(
        exiftool({"-q", "-overwrite_original", "-Artist=Somebody Else", "-XMP-dc:Subject=retouched",
                  "-DateTimeOriginal=2001:02:03 04:05:06", edited.string()}));
    ASSERT_NE(fs::file_size(edited), fs::file_size(original));
    EXPECT_TRUE(same_content(original, edited));
    write_file(folder / "unrelated.jpg", read_file(original).substr(0, 2000));

    FolderIndexCache cache;
    const GroupMember member{original, ".JPG", fs::file_size(original)};
    EXPECT_EQ(find_other_name(folder, member, cache), "DSC_0042");
    // One byte of the image data changed: not the same photo any more.
    const fs::path recompressed = folder / "other.jpg";
    ASSERT_TRUE(exiftool({"-q", "-o", recompressed.string(), original.string()}));
    std::string bytes = read_file(recompressed);
    bytes[bytes.size() - 10] ^= 0x55;
    write_file(recompressed, bytes);
    EXPECT_FALSE(same_content(original, recompressed));
  }
}

TEST(FindOtherName, MatchesByLengthOrImageDataAndKeepsTheListingOfTheRun) {
  TempDir dir;
  const std::string scan = pattern(3000, 5);
  const fs::path source = dir / "card/IMG_0042.JPG";
  write_file(source, jpeg({{0xE1, "Exif-original"}}, scan));
  const fs::path folder = dir / "lib";
  write_file(folder / ".jpg", jpeg({{0xE1, "Exif-original"}}, scan));  // name is only the suffix
  write_file(folder / "DSC_0042.JpG", jpeg({{0xE1, "Exif rewritten, longer"}}, scan));
  write_file(folder / "DSC_0043.jpg", jpeg({{0xE1, "Exif-original"}}, pattern(3000, 6)));
  fs::create_directories(folder / "sub.jpg");

  const GroupMember member{source, ".JPG", fs::file_size(source)};
  FolderIndexCache cache;
  EXPECT_EQ(find_other_name(folder, member, cache), "DSC_0042");

  // A RAW is matched by its whole bytes only.
  const fs::path raw = dir / "card/IMG_0042.NEF";
  write_file(raw, pattern(777, 1));
  write_file(dir / "lib2/20240714_001.nef", pattern(777, 1));
  write_file(dir / "lib2/20240714_002.NEF.dop", pattern(777, 1));
  EXPECT_EQ(find_other_name(dir / "lib2", GroupMember{raw, ".NEF", 777}, cache), "20240714_001");

  // The folder is listed once per run: a file written later is not seen.
  FolderIndexCache run;
  EXPECT_EQ(find_other_name(dir / "lib3", member, run), std::nullopt);
  write_file(dir / "lib3/copy.jpg", read_file(source));
  EXPECT_EQ(find_other_name(dir / "lib3", member, run), std::nullopt);
  FolderIndexCache next_run;
  EXPECT_EQ(find_other_name(dir / "lib3", member, next_run), "copy");
}

}  // namespace
}  // namespace trovana

namespace trovana {
namespace {

// A folder's absence is looked at once a run: made later, it still counts as
// new, so that its names are known to be the run's own.
TEST(FolderIndexCache, AFolderMissingAtFirstLookStaysNewForTheRun) {
  TempDir dir;
  fs::create_directories(dir / "old");
  write_file(dir / "file", "not a folder");
  FolderIndexCache run;
  EXPECT_FALSE(run.missing_at_first_look(dir / "old"));
  EXPECT_FALSE(run.missing_at_first_look(dir / "file"));
  EXPECT_TRUE(run.missing_at_first_look(dir / "new"));
  EXPECT_TRUE(run.missing_at_first_look(dir / "new/deeper"));
  fs::create_directories(dir / "new/deeper");
  write_file(dir / "new/deeper/a.JPG", "written by the run");
  EXPECT_TRUE(run.missing_at_first_look(dir / "new"));
  EXPECT_TRUE(run.missing_at_first_look(dir / "new/deeper"));
  fs::remove_all(dir / "old");
  EXPECT_FALSE(run.missing_at_first_look(dir / "old"));
  FolderIndexCache next_run;
  EXPECT_FALSE(next_run.missing_at_first_look(dir / "new/deeper"));
  EXPECT_TRUE(next_run.missing_at_first_look(dir / "old"));
}

// Whether the file system holding `folder` is one that a batch flushes whole.
bool flushed_whole_here(const fs::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// A batch of part files, committed under both ways of flushing: the good ones
// get their names with the bytes and time of their source, a bad read-back
// and a name taken meanwhile fail against their own file only, and no part
// file stays.
TEST(CommitPartFiles, EachCopyOfABatchSucceedsOrFailsAlone) {
  for (const BatchFlush flush : {BatchFlush::per_file, BatchFlush::file_system}) {
    SCOPED_TRACE(flush == BatchFlush::per_file ? "per file" : "file system");
    TempDir dir;
    constexpr int kFiles = 9;
    std::vector<PartCopy> copies(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path source = dir / ("card/" + std::to_string(i) + ".JPG");
      write_file(source, pattern(16384 + static_cast<size_t>(i), static_cast<unsigned>(i)));
      set_modified_time(source, FileTime{1700000000 + i, 250});
      uint64_t bytes = 0;
      ASSERT_TRUE(write_part_file(
                      source, dir / ("lib/sub/" + std::to_string(i) + ".JPG"), i == 5,
                      [&](uint64_t size) { bytes += size; }, copies[i])
                      .has_value());
      EXPECT_EQ(bytes, 16384u + static_cast<uint64_t>(i));
      // Nothing is under its final name before the commit.
      EXPECT_FALSE(fs::exists(dir / ("lib/sub/" + std::to_string(i) + ".JPG")));
    }
    write_file(dir / "lib/sub/4.JPG", "appeared meanwhile");
    write_file(dir / "lib/sub/5.JPG", "replaced");  // copy 5 overwrites
    const fs::path corrupt_part = copies[2].part;
    set_read_back_filter([&](const fs::path& part, std::span<char> block) {
      if (part == corrupt_part) block[100] ^= 0x08;
    });
    const CommittedBatch committed = commit_part_files(copies, flush);
    const std::vector<Result<void>>& results = committed.results;
    set_read_back_filter(nullptr);
    // A file system flushed whole is told, so that the names given before
    // this batch need no flush of their own.
    if (flush == BatchFlush::per_file) {
      EXPECT_FALSE(committed.flushed_device.has_value());
    } else if (flushed_whole_here(dir / "lib")) {
      struct stat info {};
      ASSERT_EQ(::stat((dir / "lib").c_str(), &info), 0);
      EXPECT_EQ(committed.flushed_device, info.st_dev);
    }
    ASSERT_EQ(results.size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(i);
      const fs::path destination = dir / ("lib/sub/" + std::to_string(i) + ".JPG");
      if (i == 2) {
        ASSERT_FALSE(results[i].has_value());
        EXPECT_EQ(results[i].error().message, "checksum mismatch");
        EXPECT_FALSE(fs::exists(destination));
      } else if (i == 4) {
        ASSERT_FALSE(results[i].has_value());
        EXPECT_EQ(results[i].error().message, "destination exists");
        EXPECT_EQ(read_file(destination), "appeared meanwhile");
      } else {
        ASSERT_THAT(results[i], IsOk());
        EXPECT_EQ(read_file(destination),
                  pattern(16384 + static_cast<size_t>(i), static_cast<unsigned>(i)));
        EXPECT_EQ(modified_time(destination), (FileTime{1700000000 + i, 250}));
      }
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kFiles; ++i) {
      if (i != 2) expected.push_back(std::to_string(i) + ".JPG");
    }
    EXPECT_EQ(names_in(dir / "lib/sub"), expected);
  }
}

// Small part files are read back together and large ones alone: either way
// a file is read whole, from its first byte to the end, however many files
// are in flight. A part file that lost or gained a byte after it was written,
// or whose bytes come back changed, fails; every other file is in place.
TEST(CommitPartFiles, EveryPartFileIsReadBackWholeWhateverItsLength) {
  TempDir dir;
  struct Case {
    size_t size;
    enum { intact, shortened, lengthened, corrupt_at_end } change;
  };
  std::vector<Case> cases = {
      {0, Case::intact},
      {1, Case::intact},
      {4095, Case::intact},
      {4096, Case::shortened},
      {16384, Case::lengthened},
      {16384, Case::corrupt_at_end},
      {(256 << 10) - 1, Case::corrupt_at_end},
      {256 << 10, Case::intact},
      {256 << 10, Case::corrupt_at_end},
      {(1 << 20) + 3, Case::shortened},
      {(1 << 20) + 3, Case::lengthened},
  };
  // More small files than are read at once, and more bytes than are held.
  for (int i = 0; i < 300; ++i) cases.push_back({40000, i == 150 ? Case::shortened : Case::intact});

  std::vector<PartCopy> copies(cases.size());
  std::map<fs::path, size_t> corrupt_end;  // part file to the offset of its last byte
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path source = dir / ("card/" + std::to_string(i) + ".JPG");
    write_file(source, pattern(cases[i].size, static_cast<unsigned>(i)));
    ASSERT_TRUE(write_part_file(source, dir / ("lib/" + std::to_string(i) + ".JPG"), false, nullptr,
                                copies[i])
                    .has_value());
    // Changed through a descriptor of its own, as another program would.
    const int fd = ::open(copies[i].part.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    switch (cases[i].change) {
      case Case::intact:
        break;
      case Case::shortened:
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cases[i].size - 1)), 0);
        break;
      case Case::lengthened:
        ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(cases[i].size)), 1);
        break;
      case Case::corrupt_at_end:
        corrupt_end[copies[i].part] = cases[i].size - 1;
        break;
    }
    ::close(fd);
  }
  std::mutex mutex;
  std::map<fs::path, size_t> read_so_far;
  set_read_back_filter([&](const fs::path& part, std::span<char> block) {
    const std::lock_guard lock(mutex);
    size_t& offset = read_so_far[part];
    const auto last = corrupt_end.find(part);
    if (last != corrupt_end.end() && last->second >= offset &&
        last->second < offset + block.size()) {
      block[last->second - offset] ^= 0x01;
    }
    offset += block.size();
  });
  const CommittedBatch committed = commit_part_files(copies, BatchFlush::file_system);
  set_read_back_filter(nullptr);

  ASSERT_EQ(committed.results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i) + " of " + std::to_string(cases[i].size) + " bytes");
    const fs::path destination = dir / ("lib/" + std::to_string(i) + ".JPG");
    if (cases[i].change == Case::intact) {
      ASSERT_THAT(committed.results[i], IsOk());
      EXPECT_EQ(read_file(destination), pattern(cases[i].size, static_cast<unsigned>(i)));
      // Read to the end: the byte past the length was asked for and not found.
      EXPECT_EQ(read_so_far[copies[i].part], cases[i].size);
    } else {
      ASSERT_FALSE(committed.results[i].has_value());
      EXPECT_EQ(committed.results[i].error().message, "checksum mismatch");
      EXPECT_FALSE(fs::exists(destination));
    }
  }
  for (const auto& entry : fs::directory_iterator(dir / "lib")) {
    EXPECT_FALSE(is_part_file_name(entry.path().filename().native())) << entry.path();
  }
}

// Large part files are sent to the device from a thread of their own, more
// of them than it keeps waiting; the writer's descriptors stay its own, and
// the thread may end before it came to every file. Every file is committed
// with its bytes, and one bit changed on the way back is still found.
TEST(CommitPartFiles, LargeFilesSentOnByTheWritebackThreadAreCommittedWhole) {
  TempDir dir;
  constexpr size_t kFiles = 40;
  const size_t size = (1 << 20) + 4097;
  std::vector<PartCopy> copies(kFiles);
  {
    WritebackStarter writeback;
    for (size_t i = 0; i < kFiles; ++i) {
      const fs::path source = dir / ("card/" + std::to_string(i) + ".CR3");
      write_file(source, pattern(size, static_cast<unsigned>(i)));
      ASSERT_THAT(write_part_file(source, dir / ("lib/" + std::to_string(i) + ".CR3"), false,
                                  nullptr, copies[i], &writeback),
                  IsOk());
    }
  }
  // Still open: the thread worked on handles of its own.
  for (const PartCopy& copy : copies) ASSERT_THAT(copy.output.info(), IsOk());
  const fs::path flipped = copies[7].part;
  set_read_back_filter([&](const fs::path& part, std::span<char> block) {
    if (part == flipped && !block.empty()) block[0] ^= 0x04;
  });
  const CommittedBatch committed = commit_part_files(copies, BatchFlush::file_system);
  set_read_back_filter(nullptr);
  ASSERT_EQ(committed.results.size(), kFiles);
  for (size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    const fs::path destination = dir / ("lib/" + std::to_string(i) + ".CR3");
    if (i == 7) {
      ASSERT_FALSE(committed.results[i].has_value());
      EXPECT_EQ(committed.results[i].error().message, "checksum mismatch");
      EXPECT_FALSE(fs::exists(destination));
    } else {
      ASSERT_THAT(committed.results[i], IsOk());
      EXPECT_EQ(read_file(destination), pattern(size, static_cast<unsigned>(i)));
    }
  }
}

TEST(CommitPartFiles, AWriteFailureRemovesThePartFile) {
  TempDir dir;
  PartCopy copy;
  const auto written =
      write_part_file(dir / "missing.JPG", dir / "lib/a.JPG", false, nullptr, copy);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "No such file or directory");
  // Nothing is left behind, not even the folder made for the part file.
  EXPECT_FALSE(fs::exists(dir / "lib"));
  std::vector<PartCopy> none;
  EXPECT_TRUE(commit_part_files(none).results.empty());
}

}  // namespace
}  // namespace trovana
