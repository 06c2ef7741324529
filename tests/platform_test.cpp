// The file layer's promises that the engine's durability rests on, checked
// on each system's implementation (Linux, and Windows under wine): names
// never replaced, the read-back returning exactly the file's bytes at any
// offset, identity and times, listings that tell links apart, and the
// folder lock. Self-contained, so that it builds wherever the engine does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file.h"
#include "platform/folder.h"
#include "transfer/fsops.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    root_ = fs::temp_directory_path() / ("trovana-platform-" + std::to_string(stamp));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path put(const fs::path& name, const std::string& bytes) {
    File file = File::create_new(root_ / name).value();
    EXPECT_TRUE(file.write_all(bytes).has_value());
    EXPECT_TRUE(file.close().has_value());
    return root_ / name;
  }

  fs::path root_;
};

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(7);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST_F(PlatformTest, NewFilesAndRenamesNeverReplaceAName) {
  const fs::path first = put("first.jpg", "first");
  const fs::path second = put("second.jpg", "second");

  const Result<File> again = File::create_new(first);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(std::errc::file_exists)) << again.error().message;

  const Result<void> moved = rename_not_replacing(second, first);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().is(std::errc::file_exists)) << moved.error().message;
  EXPECT_EQ(read_whole_file(first).value(), "first");
  EXPECT_EQ(read_whole_file(second).value(), "second");

  ASSERT_TRUE(rename_not_replacing(second, root_ / "third.jpg").has_value());
  EXPECT_FALSE(entry_exists(second));
  ASSERT_TRUE(rename_replacing(root_ / "third.jpg", first).has_value());
  EXPECT_EQ(read_whole_file(first).value(), "second");

  const Result<FileInfo> missing = file_info(root_ / "none.jpg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

// The Windows read-back goes through whole sectors: ranges that start and
// end inside one, and the tail past the end, must still give exactly the
// file's bytes.
TEST_F(PlatformTest, ReadBackGivesTheFileBytesAtAnyOffset) {
  const std::string bytes = pattern(3 * 4096 + 123);
  File writer = File::create_new(root_ / "copy.mov", File::Access::read_write).value();
  ASSERT_TRUE(writer.write_all(bytes).has_value());
  ASSERT_TRUE(writer.flush().has_value());

  const DeviceReader reader = DeviceReader::of(writer, root_ / "copy.mov").value();
  struct Range {
    uint64_t offset;
    size_t size;
  };
  for (const Range range :
       {Range{0, bytes.size() + 100}, Range{0, 4096}, Range{1, 10}, Range{4090, 20},
        Range{8192, 4096}, Range{12000, 500}, Range{bytes.size() - 1, 64}, Range{bytes.size(), 64},
        Range{bytes.size() + 5000, 10}}) {
    std::string got(range.size, '\0');
    const size_t read = reader.read_at(got.data(), got.size(), range.offset).value();
    const size_t expected =
        range.offset >= bytes.size() ? 0 : std::min(range.size, bytes.size() - range.offset);
    EXPECT_EQ(read, expected) << "at " << range.offset;
    EXPECT_EQ(got.substr(0, read), bytes.substr(std::min<size_t>(range.offset, bytes.size()), read))
        << "at " << range.offset;
  }
  // Read front to back in odd pieces, as a verifier does.
  std::string whole;
  std::string piece(5000, '\0');
  for (size_t got = 0;
       (got = reader.read_at(piece.data(), piece.size(), whole.size()).value()) > 0;)
    whole.append(piece, 0, got);
  EXPECT_EQ(whole, bytes);
}

TEST_F(PlatformTest, PositionedReadsLeaveThePosition) {
  const fs::path path = put("a.jpg", "0123456789");
  File file = File::open_for_reading(path).value();
  char buffer[4] = {};
  ASSERT_EQ(file.read(buffer, 2).value(), 2u);
  ASSERT_EQ(file.read_at(buffer, 4, 6).value(), 4u);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  ASSERT_EQ(file.read(buffer, 3).value(), 3u);
  EXPECT_EQ(std::string(buffer, 3), "234");
}

TEST_F(PlatformTest, IdentityFollowsTheFileAndTimesAreKept) {
  const fs::path a = put("a.jpg", "a");
  const fs::path b = put("b.jpg", "bb");
  const FileInfo before = file_info(a).value();
  EXPECT_EQ(before.kind, EntryKind::regular);
  EXPECT_NE(before.id, file_info(b).value().id);
  ASSERT_TRUE(rename_not_replacing(a, root_ / "c.jpg").has_value());
  EXPECT_EQ(file_info(root_ / "c.jpg").value().id, before.id);

  // A time before 1970 and one with nanoseconds, kept to the 100 ns that
  // Windows counts in.
  for (const FileTime time : {FileTime{1'500'000'000, 123'456'700}, FileTime{-86'400, 0}}) {
    File writer = File::create_or_truncate(root_ / "t.jpg").value();
    ASSERT_TRUE(writer.set_modified(time).has_value());
    ASSERT_TRUE(writer.close().has_value());
    EXPECT_EQ(file_info(root_ / "t.jpg").value().modified, time);
    EXPECT_EQ(file_dates(root_ / "t.jpg").value().modified, time);
  }
}

TEST_F(PlatformTest, OpeningForReadingRefusesWhatIsNotARegularFile) {
  fs::create_directory(root_ / "DCIM");
  const Result<File> folder = File::open_regular(root_ / "DCIM");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, "not a regular file");
  FileInfo info;
  const fs::path file = put("x.jpg", "12345");
  ASSERT_TRUE(File::open_regular(file, false, &info).has_value());
  EXPECT_EQ(info.size, 5u);
}

// Names that are not ASCII come back as they went in, and links (symbolic
// links; name-surrogate reparse points on Windows) are told apart, never
// followed.
TEST_F(PlatformTest, ListingsKeepNamesAndTellLinksApart) {
  const fs::path photo = fs::path(u8"Été_Ωμέγα_写真.jpg");
  put(photo, "12345");
  fs::create_directory(root_ / "100CANON");
  std::error_code no_link;
  fs::create_symlink(root_ / photo, root_ / "link.jpg", no_link);

  std::vector<FolderEntry> entries = list_folder(root_).value();
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& x, const FolderEntry& y) { return x.name < y.name; });
  std::vector<std::pair<fs::path, EntryKind>> seen;
  for (const FolderEntry& entry : entries) seen.emplace_back(entry.name, entry.kind);
  std::vector<std::pair<fs::path, EntryKind>> expected = {{"100CANON", EntryKind::folder},
                                                          {photo, EntryKind::regular}};
  if (!no_link) expected.emplace_back("link.jpg", EntryKind::link);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  for (const FolderEntry& entry : entries) {
    if (entry.name == photo) {
      EXPECT_EQ(entry.size, 5u);
    }
  }
  if (!no_link) {
    EXPECT_EQ(file_info(root_ / "link.jpg", false).value().kind, EntryKind::link);
    EXPECT_EQ(file_info(root_ / "link.jpg", true).value().kind, EntryKind::regular);
    EXPECT_FALSE(File::open_regular(root_ / "link.jpg", false).has_value());
  }
  EXPECT_TRUE(list_folder(root_ / "missing").error().is(std::errc::no_such_file_or_directory));
}

TEST_F(PlatformTest, FolderLockExcludesAsItsModeSays) {
  using Mode = FolderLockHandle::Mode;
  using Outcome = FolderLockHandle::Outcome;
  FolderLockHandle library;
  ASSERT_EQ(FolderLockHandle::take(root_, Mode::exclusive, library), Outcome::locked);
  FolderLockHandle other;
  EXPECT_EQ(FolderLockHandle::take(root_, Mode::exclusive, other), Outcome::held_elsewhere);
  EXPECT_EQ(FolderLockHandle::take(root_, Mode::shared, other), Outcome::held_elsewhere);
  // The holder's own work in the folder goes on: a copy written, renamed
  // into place and made durable there, the folder's flush included.
  put("inside.jpg.part", "x");
  ASSERT_TRUE(rename_not_replacing(root_ / "inside.jpg.part", root_ / "inside.jpg").has_value());
  EXPECT_TRUE(flush_folder(root_).has_value());
  EXPECT_EQ(list_folder(root_).value().size(), 1u);
  // Moved, the lock is still held (and still flushes); dropped, it is gone.
  FolderLockHandle moved = std::move(library);
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(FolderLockHandle::take(root_, Mode::exclusive, other), Outcome::held_elsewhere);
  EXPECT_TRUE(flush_folder(root_).has_value());
  moved = FolderLockHandle();
  EXPECT_FALSE(moved.held());
  ASSERT_EQ(FolderLockHandle::take(root_, Mode::exclusive, library), Outcome::locked);
  library = FolderLockHandle();

  FolderLockHandle card_a, card_b;
  EXPECT_EQ(FolderLockHandle::take(root_, Mode::shared, card_a), Outcome::locked);
  EXPECT_EQ(FolderLockHandle::take(root_, Mode::shared, card_b), Outcome::locked);
  EXPECT_EQ(FolderLockHandle::take(root_, Mode::exclusive, other), Outcome::held_elsewhere);

  for (const fs::path& not_folder : {root_ / "missing", put("file.txt", "not a folder")}) {
    std::string error;
    EXPECT_EQ(FolderLockHandle::take(not_folder, Mode::shared, other, &error), Outcome::cannot_open)
        << not_folder;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(other.held());
  }
}

// An import's lock keeps other imports out of its library, out of the
// folders inside it and out of those around it, and keeps out nobody else:
// files moved into the library and into the folder above it, as the
// system's moves and other programs' saves do, go through while it is
// held, and the folders are flushed.
TEST_F(PlatformTest, ImportLockRefusesNestedImportsAndNoRename) {
  using Outcome = FolderLock::Outcome;
  const fs::path library = root_ / "library";
  FolderLock held;
  ASSERT_EQ(FolderLock::take(library, held), Outcome::locked);
  for (const fs::path& other : {library, library / "2024", root_}) {
    FolderLock refused;
    EXPECT_EQ(FolderLock::take(other, refused), Outcome::held_elsewhere) << other;
  }
  EXPECT_FALSE(entry_exists(library / "2024"));
  {
    FolderLock beside;
    EXPECT_EQ(FolderLock::take(root_ / "backup", beside), Outcome::locked);
  }

  fs::create_directories(root_ / "elsewhere");
  const fs::path photo = put(fs::path("elsewhere") / "photo.jpg.part", "photo");
  const fs::path saved = put(fs::path("elsewhere") / "notes.txt", "notes");
  const fs::path in_library = library / "photo.jpg";
  const fs::path above = root_ / "notes.txt";
  ASSERT_TRUE(rename_not_replacing(photo, in_library).has_value());
  ASSERT_TRUE(rename_not_replacing(saved, above).has_value());
  // And back out again, and a copy's part file renamed in place.
  ASSERT_TRUE(rename_not_replacing(above, root_ / "elsewhere" / "notes.txt").has_value());
  put(fs::path("library") / "second.jpg.part", "second");
  ASSERT_TRUE(
      rename_not_replacing(library / "second.jpg.part", library / "second.jpg").has_value());
  EXPECT_TRUE(flush_folder(library).has_value());
  EXPECT_TRUE(flush_folder(root_).has_value());
  EXPECT_EQ(list_folder(library).value().size(), 2u);
}

TEST_F(PlatformTest, FileSystemFacts) {
  EXPECT_GT(free_space(root_).value(), 0u);
  EXPECT_GE(name_length_limit(root_), 255u);
  EXPECT_EQ(name_length_limit(root_ / "not" / "yet"), name_length_limit(root_));
  ASSERT_TRUE(check_can_create_in(root_, root_ / ".probe").has_value());
  EXPECT_FALSE(entry_exists(root_ / ".probe"));
  EXPECT_TRUE(flush_folder(root_).has_value());
  EXPECT_TRUE(check_folder_lists(root_).has_value());
}

}  // namespace
}  // namespace trovana
