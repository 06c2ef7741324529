// Writing beside, then renaming: the part names of the three kinds, what
// replacing and not replacing do, exact permissions, and what a failure
// leaves behind.
#include "transfer/part_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "temp_dir.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string system_text(int code) { return std::system_category().message(code); }

TEST(PartPath, EachKindHasItsName) {
  struct Case {
    const char* destination;
    PartName kind;
    const char* part;
    bool recognised;  // by is_part_file_name, as left by an interrupted import
  };
  const Case cases[] = {
      {"lib/20240714_001.NEF", PartName::hidden, "lib/.20240714_001.NEF.trovana-part", true},
      {"lib/20240714_001.xmp", PartName::sidecar, "lib/20240714_001.xmp.trovana-part", true},
      // The sidecar's own extension, in any case, gives way to ".xmp".
      {"lib/IMG_1.CR2.XMP", PartName::sidecar, "lib/IMG_1.CR2.xmp.trovana-part", true},
      {"settings/config.json", PartName::temporary, "settings/config.json.tmp", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const fs::path part = part_path(dir / c.destination, c.kind);
    EXPECT_EQ(part, dir / c.part);
    EXPECT_EQ(is_part_file_name(part.filename().native()), c.recognised);
  }
}

// A sidecar's part name is shortened like a copy's, and still recognised.
TEST(PartPath, ALongSidecarNameIsShortenedAndRecognised) {
  TempDir dir;
  const fs::path sidecar = dir / (std::string(250, 's') + ".xmp");
  const fs::path part = part_path(sidecar, PartName::sidecar);
  const std::string name = part.filename().string();
  EXPECT_EQ(part.parent_path(), dir.path());
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.starts_with("sss")) << name;
  EXPECT_TRUE(name.ends_with(".xmp.trovana-part")) << name;
  EXPECT_TRUE(is_part_file_name(name)) << name;
  ASSERT_TRUE(write_beside_then_rename(sidecar, "keywords", PartName::sidecar, Replace::never,
                                       Durability::file)
                  .has_value());
  EXPECT_EQ(read_file(sidecar), "keywords");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{sidecar.filename().string()});
}

// Every durability gives the same file; replacing only when asked, and a
// part file left by an interrupted write is taken over.
TEST(WriteBesideThenRename, ReplacesOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // at the destination
    bool leftover_part;
    Replace replace;
    std::optional<std::string> error;
    std::string after;
  };
  const Case cases[] = {
      {"new file", std::nullopt, false, Replace::never, std::nullopt, "new"},
      {"new file over a left-over part", std::nullopt, true, Replace::never, std::nullopt, "new"},
      {"existing file kept", "old", false, Replace::never, "destination exists", "old"},
      {"existing file replaced", "old", true, Replace::existing, std::nullopt, "new"},
  };
  for (const Durability durability :
       {Durability::none, Durability::file, Durability::file_and_folder}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + std::string(" with durability ") +
                   std::to_string(static_cast<int>(durability)));
      TempDir dir;
      const fs::path destination = dir / "photo.xmp";
      if (c.before) write_file(destination, *c.before);
      // Only the settings file's part is taken over when one is left; an
      // import's never is (below).
      const PartName part = c.leftover_part ? PartName::temporary : PartName::sidecar;
      if (c.leftover_part) write_file(part_path(destination, part), std::string(5000, 'x'));
      const Result<void> written =
          write_beside_then_rename(destination, "new", part, c.replace, durability);
      if (c.error) {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message, *c.error);
      } else {
        EXPECT_TRUE(written.has_value()) << written.error().message;
      }
      EXPECT_EQ(read_file(destination), c.after);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.xmp"});
    }
  }
}

// The part files of an import (a copy's, a keyword sidecar's) are always
// made new: one that exists belongs to another writer, and is neither written
// into nor removed; the write fails and the destination stays as it was.
TEST(WriteBesideThenRename, AnImportsPartFileThatExistsIsNeverOpened) {
  for (const PartName name : {PartName::hidden, PartName::sidecar}) {
    SCOPED_TRACE(static_cast<int>(name));
    TempDir dir;
    const fs::path destination = dir / "photo.xmp";
    write_file(destination, "old");
    const fs::path part = part_path(destination, name);
    write_file(part, "another writer's");
    const Result<void> written =
        write_beside_then_rename(destination, "new", name, Replace::existing, Durability::file);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "File exists");
    EXPECT_EQ(read_file(destination), "old");
    EXPECT_EQ(read_file(part), "another writer's");
  }
}

// Permissions asked for are set exactly, whatever the umask; otherwise the
// umask applies as to any new file.
TEST(WriteBesideThenRename, PermissionsAreExactWhenGiven) {
  struct Case {
    std::optional<mode_t> permissions;
    mode_t expected;
  };
  const Case cases[] = {{0640, 0640}, {0606, 0606}, {std::nullopt, 0666 & ~027}};
  struct UmaskForTheTest {
    UmaskForTheTest() : before(::umask(027)) {}
    ~UmaskForTheTest() { ::umask(before); }
    mode_t before;
  } umask_for_the_test;
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path destination = dir / "photo.xmp";
    write_file(destination, "old");
    ASSERT_TRUE(write_beside_then_rename(destination, "new", PartName::sidecar, Replace::existing,
                                         Durability::file, c.permissions)
                    .has_value());
    struct stat info {};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expected);
  }
}

// A failed rename leaves the destination as it was, and the part file gone
// or left as asked; a part file that cannot be made touches nothing.
TEST(WriteBesideThenRename, FailuresLeaveTheDestinationAsItWas) {
  for (const FailedPart failed_part : {FailedPart::removed, FailedPart::left}) {
    SCOPED_TRACE(static_cast<int>(failed_part));
    TempDir dir;
    // A folder that is not empty cannot be replaced by a file.
    const fs::path destination = dir / "config.json";
    write_file(destination / "keep", "old");
    const Result<void> written =
        write_beside_then_rename(destination, "new", PartName::temporary, Replace::existing,
                                 Durability::none, std::nullopt, failed_part);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, system_text(EISDIR));
    EXPECT_EQ(read_file(destination / "keep"), "old");
    const fs::path part = dir / "config.json.tmp";
    if (failed_part == FailedPart::left) {
      EXPECT_EQ(read_file(part), "new");
    } else {
      EXPECT_FALSE(fs::exists(part));
    }
  }

  // Something already at an import's part name is never opened.
  TempDir dir;
  const fs::path destination = dir / "a.NEF";
  fs::create_directory(part_path(destination, PartName::hidden));
  const Result<void> written = write_beside_then_rename(
      destination, "new", PartName::hidden, Replace::never, Durability::file_and_folder);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, system_text(EEXIST));
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(fs::is_directory(part_path(destination, PartName::hidden)));
}

// The last step alone, as a verified copy takes it: a part file refused its
// name stays for the caller, who removes it.
TEST(RenameIntoPlace, NeverReplacingKeepsBothFiles) {
  TempDir dir;
  const fs::path destination = dir / "a.NEF";
  const fs::path part = part_path(destination, PartName::hidden);
  write_file(destination, "in the library");
  write_file(part, "verified copy");
  const Result<void> renamed =
      rename_into_place(part, destination, Replace::never, Durability::file);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message, "destination exists");
  EXPECT_EQ(read_file(destination), "in the library");
  EXPECT_EQ(read_file(part), "verified copy");

  ASSERT_TRUE(rename_into_place(part, destination, Replace::existing, Durability::file_and_folder)
                  .has_value());
  EXPECT_EQ(read_file(destination), "verified copy");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.NEF"});
}

TEST(SyncFolder, AMissingFolderIsAnError) {
  TempDir dir;
  EXPECT_TRUE(sync_folder(dir.path()).has_value());
  const Result<void> synced = sync_folder(dir / "missing");
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().message, system_text(ENOENT));
}

}  // namespace
}  // namespace trovana
