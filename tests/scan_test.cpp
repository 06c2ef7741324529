/*
 * Takes a folder on disk through the stages of a scan: classification by extension, the recursive
 * walk, grouping by stem, and the passes that drop videos or one side of a RAW and JPEG pair. The
 * tests create real files in a temporary folder, pass the sorted list from scan_source to
 * group_files, and compare groups and leftover paths with names written relative to that folder.
 * exclude_videos and apply_pair_mode then edit the groups in place and add what they remove to the
 * caller's list, so they need finished groups. Order is part of what most comparisons check.
 */
#include "plan/scan.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "temp_dir.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using test::become_unprivileged_user;
using test::open_to_all_users;
using test::TempDir;
using test::write_file;

// Writes each file with its own relative name as contents, so that a file's
// size is the length of its name.
void make_files(const TempDir& dir, const std::vector<std::string>& names) {
  // Names may include folders, as in "a/b/c.jpg"; write_file is relied on to create the missing
  // parents.
  for (const auto& name : names) write_file(dir / name, name);
}

// Keeps the order of the names, so comparing with the result checks the order of a scan as well as
// its contents.
std::vector<fs::path> under(const TempDir& dir, const std::vector<std::string>& names) {
  std::vector<fs::path> paths;
  for (const auto& name : names) paths.push_back(dir / name);
  return paths;
}

// Carries no size because expected_groups derives it from the name.
struct ExpectedMember {
  std::string name;  // relative to the temporary folder
  // What follows the stem, first dot included and case kept: ".NEF.dop" for DSC_0042.NEF.dop.
  std::string suffix;
};

// Members are listed in the order the group must hold them, since groups are compared as a whole.
struct ExpectedGroup {
  std::string stem;
  GroupKind kind;
  std::vector<ExpectedMember> members;
};

// Fits only files written by make_files, because the expected size is the length of the relative
// name in bytes, folders included. "A/B/IMG_0001.CR3" gives 16, and an é counts as two bytes.
std::vector<FileGroup> expected_groups(const TempDir& dir,
                                       const std::vector<ExpectedGroup>& groups) {
  std::vector<FileGroup> out;
  for (const auto& expected : groups) {
    FileGroup group;
    group.stem = expected.stem;
    group.kind = expected.kind;
    for (const auto& member : expected.members)
      group.members.push_back({dir / member.name, member.suffix, member.name.size()});
    out.push_back(std::move(group));
  }
  return out;
}

// Flattens the groups into one line for failure messages, with the kind shown as its number and
// paths cut down to file names. A member reads like "DSC_0042.NEF(.NEF,12)".
std::string describe(const std::vector<FileGroup>& groups) {
  std::string text;
  for (const auto& group : groups) {
    text += "[" + group.stem + " kind=" + std::to_string(static_cast<int>(group.kind)) +
            " primary=" + group.primary().filename().string() + ":";
    for (const auto& member : group.members)
      text += " " + fs::path(member.path).filename().string() + "(" + member.suffix + "," +
              std::to_string(member.size) + ")";
    text += "] ";
  }
  return text;
}

// Both functions look at the last extension only: DSC_0042.NEF.dop is a sidecar with "dop", and
// archive.NEF.zip is unsupported although NEF is inside it. The returned extension is lower-cased
// and has no dot.
TEST(Scan, ClassifiesByExtension) {
  struct Case {
    std::string name;
    FileKind kind;
    std::string extension;
  };
  // In "..jpg" the first dot is the leading one, so the second can start an extension; ".jpg" has
  // just the leading dot and gets none. Invalid bytes matter in the extension but not before it.
  const Case cases[] = {
      {"DSC_0042.NEF", FileKind::photo, "nef"},
      {"A.JPEG", FileKind::photo, "jpeg"},
      {"A.jp\xC3\xA9g", FileKind::unsupported, "jp\xC3\xA9g"},  // no ASCII lower-casing of é
      {"A.J\xC3\x89PG", FileKind::unsupported, "j\xC3\x89pg"},
      {"x.Hif", FileKind::photo, "hif"},
      {"x.3FR", FileKind::photo, "3fr"},
      {"clip.M2TS", FileKind::video, "m2ts"},
      {"clip.mpeg", FileKind::video, "mpeg"},
      {"DSC_0042.NEF.dop", FileKind::sidecar, "dop"},
      {"MVI_0001.THM", FileKind::sidecar, "thm"},
      {"a.XMP", FileKind::sidecar, "xmp"},
      {"archive.NEF.zip", FileKind::unsupported, "zip"},
      {"README", FileKind::unsupported, ""},
      {".jpg", FileKind::unsupported, ""},  // a leading dot starts no extension
      {"..jpg", FileKind::photo, "jpg"},
      {"photo.", FileKind::unsupported, ""},
      {"photo.\xFF", FileKind::unsupported, ""},  // invalid UTF-8 counts as none
      {"\xFF.jpg", FileKind::photo, "jpg"},
      {"", FileKind::unsupported, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_file(c.name), c.kind) << c.name;
    // An unsupported file may still report an extension, as "zip" does, so the kind cannot be
    // inferred from an empty or filled string.
    EXPECT_EQ(extension_of(c.name), c.extension) << c.name;
  }
  // A full path is classified by its file name only.
  EXPECT_EQ(classify_file("/card/DCIM.jpg/README"), FileKind::unsupported);
  EXPECT_EQ(classify_file("/card/DCIM/IMG_1.CR3"), FileKind::photo);
}

// Pins which photo formats count as rendered and which as JPEG-like. Pair mode depends on the
// second set, so a change there also changes which files leave a pair.
TEST(Scan, PhotoSubsets) {
  const std::vector<std::string> photos = {
      "jpg", "jpeg", "heic", "heif", "hif", "avif", "png", "tif", "tiff", "webp", "dng",
      "cr2", "cr3",  "crw",  "nef",  "nrw", "arw",  "srf", "sr2", "raf",  "orf",  "rw2",
      "rwl", "pef",  "srw",  "3fr",  "fff", "iiq",  "erf", "mos", "mrw",  "x3f",  "gpr"};
  int rendered = 0;
  int jpeg_like = 0;
  for (const auto& extension : photos) {
    EXPECT_EQ(classify_file("a." + extension), FileKind::photo) << extension;
    rendered += is_rendered(extension) ? 1 : 0;
    jpeg_like += is_jpeg_like(extension) ? 1 : 0;
    // Every JPEG-like format is also rendered.
    if (is_jpeg_like(extension)) {
      EXPECT_TRUE(is_rendered(extension)) << extension;
    }
  }
  // Of the 33 extensions listed, ten are rendered. The five JPEG-like ones lie within those ten,
  // as the loop checks for each.
  EXPECT_EQ(rendered, 10);
  EXPECT_EQ(jpeg_like, 5);
  EXPECT_TRUE(is_rendered("webp"));
  EXPECT_FALSE(is_rendered("dng"));
  EXPECT_FALSE(is_jpeg_like("png"));
  EXPECT_FALSE(is_jpeg_like("avif"));
  EXPECT_FALSE(is_rendered("JPG"));  // callers pass lower-cased extensions
}

// A name that starts with a dot is skipped whether it is a file or a folder, and a hidden folder
// hides all it contains. Links are skipped whatever they point to.
TEST(Scan, WalkSkipsHiddenNamesAndLinks) {
  TempDir dir;
  make_files(dir,
             {"DCIM/100NIKON/DSC_0001.NEF", "DCIM/100NIKON/DSC_0001.JPG", "DCIM/.DS_Store",
              ".thumbnails/a.jpg", "DCIM/.hidden/b.jpg", "notes.txt", "Thumbs.db", "empty/.keep"});
  // Folders that hold no files leave no trace in the result, which lists files only.
  fs::create_directories(dir / "nothing/inside");
  fs::create_symlink(dir / "DCIM/100NIKON/DSC_0001.NEF", dir / "link.NEF");
  fs::create_directory_symlink(dir / "DCIM", dir / "linked_folder");
  // This link points back to the top folder, so a walk that followed it would meet the same tree
  // again and again.
  fs::create_directory_symlink(dir.path(), dir / "DCIM/loop");
  fs::create_symlink(dir / "missing.jpg", dir / "dangling.jpg");

  const auto found = scan_source(dir.path());
  // Thumbs.db and notes.txt are present because the walk does not filter by extension; unsupported
  // files are set aside later by group_files. Upper case sorts before lower case, hence
  // "Thumbs.db" before "notes.txt".
  EXPECT_EQ(found, under(dir, {"DCIM/100NIKON/DSC_0001.JPG", "DCIM/100NIKON/DSC_0001.NEF",
                               "Thumbs.db", "notes.txt"}));
}

// Only a real ASCII dot in first place hides a name. Neither a leading space nor an invalid byte
// does.
TEST(Scan, WalkKeepsOddNamesAndLeavesSpecialFiles) {
  TempDir dir;
  // Names that are not UTF-8, and names whose first character only looks like
  // a dot (U+FF0E), are ordinary files.
  const std::string fullwidth_dot = "\xEF\xBC\x8E";
  make_files(dir, {"\xFF.jpg", fullwidth_dot + "jpg", " .jpg"});
  // A pipe would block whoever opens it for its capture data or its copy.
  ASSERT_EQ(mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  const auto found = scan_source(dir.path());
  // Bytes must compare as unsigned: space is 0x20, the full-width dot starts with 0xEF, and then
  // comes 0xFF. Signed bytes would put the space last.
  EXPECT_EQ(found, under(dir, {" .jpg", fullwidth_dot + "jpg", "\xFF.jpg"}));
}

TEST(Scan, WalkOrdersPathsByComponent) {
  TempDir dir;
  // As whole strings "a-b.jpg" < "a.jpg" < "a/z.jpg"; by component the folder
  // "a" comes first because it is a prefix of the other names.
  make_files(dir, {"a.jpg", "a/z.jpg", "a-b.jpg", "B.jpg", "a/b/c.jpg", "a/b.jpg"});
  const auto found = scan_source(dir.path());
  // The same rule applies one level down: folder "b" comes before "b.jpg", so a/b/c.jpg precedes
  // a/b.jpg. Then "a-b.jpg" precedes "a.jpg" because '-' is 0x2D and '.' is 0x2E.
  EXPECT_EQ(found, under(dir, {"B.jpg", "a/b/c.jpg", "a/b.jpg", "a/z.jpg", "a-b.jpg", "a.jpg"}));
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return compare_paths(a, b) < 0;
  }));
  // A source written with a trailing separator finds the same files.
  EXPECT_EQ(scan_source(dir.path().string() + "/").size(), found.size());
}

// Checks the walk against compare_paths on a larger tree, where names with characters close to the
// separator would expose an order based on whole strings.
TEST(Scan, WalkOrderMatchesComponentCompareOnManyNames) {
  TempDir dir;
  // Random names from a small alphabet rich in separators' neighbours.
  std::mt19937 random(7);
  // '-' (0x2D) and '.' (0x2E) sort just below '/' (0x2F), and '0' (0x30) just above it. These are
  // the characters for which whole-string order and component order disagree.
  const std::string alphabet = "a.-_A0 ";
  std::vector<std::string> names;
  // The fixed seed gives the same names on every run, so a failure can be repeated.
  for (int i = 0; i < 200; ++i) {
    std::string name;
    const int components = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < components; ++c) {
      if (c > 0) name += "/";
      // The leading x keeps a component from being empty or starting with a dot, which the walk
      // would skip as hidden.
      name += "x";
      const int length = static_cast<int>(random() % 4);
      for (int k = 0; k < length; ++k) name += alphabet[random() % alphabet.size()];
    }
    // The alphabet has no f, so a folder can never carry a name that ends in ".f" and collide with
    // a file. A name drawn twice just rewrites the same file.
    names.push_back(name + ".f");
  }
  for (const auto& name : names) {
    std::error_code ignored;
    fs::create_directories((dir / name).parent_path(), ignored);
    if (!fs::is_directory(dir / name, ignored)) write_file(dir / name, "x");
  }
  const auto found = scan_source(dir.path());
  // Repeated names leave fewer than 200 files. The lower bound keeps the comparison below from
  // passing on a nearly empty list.
  EXPECT_GT(found.size(), 100u);
  auto expected = found;
  // Sorting the shuffled copy must bring back the walk's own order. This tests order alone, as the
  // expected list is made from the found one.
  std::shuffle(expected.begin(), expected.end(), random);
  std::sort(expected.begin(), expected.end(),
            [](const fs::path& a, const fs::path& b) { return compare_paths(a, b) < 0; });
  EXPECT_EQ(found, expected);
}

// A source that cannot be listed yields an empty list rather than an exception, so callers see the
// same result as for an empty folder.
TEST(Scan, MissingOrUnlistableSourceGivesNothing) {
  TempDir dir;
  EXPECT_TRUE(scan_source(dir / "missing").empty());
  write_file(dir / "file.jpg", "x");
  EXPECT_TRUE(scan_source(dir / "file.jpg").empty());
  // The file is found through its parent, so the empty result above comes from using a file as the
  // source.
  EXPECT_TRUE(scan_source(dir.path()).size() == 1);
  // Results start with the source as it was given, so the path stays "link/file.jpg" and is not
  // resolved. The link is also an entry of the folder it leads to, and is skipped there.
  fs::create_directory_symlink(dir.path(), dir / "link");
  // The source itself is listed even when reached through a link; only
  // entries found inside are tested for links.
  EXPECT_EQ(scan_source(dir / "link"), std::vector<fs::path>{dir / "link/file.jpg"});
}

// One closed folder must not end the walk: its siblings are still returned, and the closed folder
// used as the source gives nothing. The child reports both checks through its exit status, 0 when
// they hold, and its change of user does not reach later tests.
TEST(Scan, UnreadableFolderIsSkipped) {
  TempDir dir;
  make_files(dir, {"ok/a.jpg", "locked/b.jpg", "locked/deeper/c.jpg"});
  // The tree is opened first and one folder closed afterwards, so that only "locked" stops the
  // ordinary user.
  open_to_all_users(dir);
  fs::permissions(dir / "locked", fs::perms::none);
  // Root lists every folder whatever its permissions, so the walk runs as an
  // ordinary user in a child process.
  EXPECT_EXIT(
      {
        become_unprivileged_user();
        const bool ok = scan_source(dir.path()) == under(dir, {"ok/a.jpg"}) &&
                        scan_source(dir / "locked").empty();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Gives the owner access again, without which an ordinary user could not empty the folder during
  // cleanup.
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

// The file lies 200 folders down, so a walk with a smaller depth limit would return an empty list.
TEST(Scan, DeepTreeIsWalked) {
  TempDir dir;
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  make_files(dir, {deep + "x.jpg"});
  EXPECT_EQ(scan_source(dir.path()), under(dir, {deep + "x.jpg"}));
}

// Files share a group when they have the same parent folder and the same stem without regard to
// case. Photos of one stem form one group, each clip forms its own, and sidecars join the photo
// group if there is one, otherwise the first clip, otherwise a group of their own. A photo group
// lists RAW files, then rendered ones, then sidecars, each in path order.
TEST(Scan, GroupsFilesByStem) {
  struct Case {
    std::string what;
    std::vector<std::string> files;
    std::vector<ExpectedGroup> groups;
    // Unsupported files, which belong to no group, in the order of the walk.
    std::vector<std::string> ignored;
  };
  const auto photo = GroupKind::photo;
  const auto video = GroupKind::video;
  const auto sidecar = GroupKind::sidecar;
  // Files arrive in path order and each sets the group's stem anew. DSC_0042.NEF sorts before
  // dsc_0042.jpg, so the stem ends as "dsc_0042" while the RAW file still comes first. A sidecar
  // loses a second extension only if that one is supported: IMG_1.JPG.xmp has stem IMG_1, but
  // notes.txt.xmp has notes.txt. A photo loses just its own, so d.JPG.NEF has stem d.JPG.
  const std::vector<Case> cases = {
      {"RAW, JPEG and sidecars",
       {"DSC_0042.NEF", "DSC_0042.NEF.dop", "DSC_0042.JPG", "DSC_0042.xmp"},
       {{"DSC_0042",
         photo,
         {{"DSC_0042.NEF", ".NEF"},
          {"DSC_0042.JPG", ".JPG"},
          {"DSC_0042.NEF.dop", ".NEF.dop"},
          {"DSC_0042.xmp", ".xmp"}}}},
       {}},
      {"RAW first, RAWs and rendered each in path order",
       {"X.TIF", "X.JPG", "X.NEF", "X.DNG"},
       {{"X", photo, {{"X.DNG", ".DNG"}, {"X.NEF", ".NEF"}, {"X.JPG", ".JPG"}, {"X.TIF", ".TIF"}}}},
       {}},
      {"CR3 before JPG",
       {"IMG_0001.JPG", "IMG_0001.CR3"},
       {{"IMG_0001", photo, {{"IMG_0001.CR3", ".CR3"}, {"IMG_0001.JPG", ".JPG"}}}},
       {}},
      {"different folders never group; parent order first",
       {"A/IMG_0001.JPG", "A/B/IMG_0001.CR3", "A/Z.jpg"},
       {{"IMG_0001", photo, {{"A/IMG_0001.JPG", ".JPG"}}},
        {"Z", photo, {{"A/Z.jpg", ".jpg"}}},
        {"IMG_0001", photo, {{"A/B/IMG_0001.CR3", ".CR3"}}}},
       {}},
      {"stems differing in case share a group; the last stem wins",
       {"DSC_0042.NEF", "dsc_0042.jpg"},
       {{"dsc_0042", photo, {{"DSC_0042.NEF", ".NEF"}, {"dsc_0042.jpg", ".jpg"}}}},
       {}},
      {"full Unicode case",
       {"\xC3\x89T\xC3\x89.jpg", "\xC3\xA9t\xC3\xA9.NEF"},
       {{"\xC3\xA9t\xC3\xA9",
         photo,
         {{"\xC3\xA9t\xC3\xA9.NEF", ".NEF"}, {"\xC3\x89T\xC3\x89.jpg", ".jpg"}}}},
       {}},
      {"keys in lower-cased stem order, not path order",
       {"b.jpg", "A.jpg", "Z.jpg"},
       {{"A", photo, {{"A.jpg", ".jpg"}}},
        {"b", photo, {{"b.jpg", ".jpg"}}},
        {"Z", photo, {{"Z.jpg", ".jpg"}}}},
       {}},
      {"THM with its clip",
       {"MVI_0001.MP4", "MVI_0001.THM"},
       {{"MVI_0001", video, {{"MVI_0001.MP4", ".MP4"}, {"MVI_0001.THM", ".THM"}}}},
       {}},
      {"a photo takes the sidecar from the clip",
       {"MVI_0001.MP4", "MVI_0001.JPG", "MVI_0001.THM"},
       {{"MVI_0001", photo, {{"MVI_0001.JPG", ".JPG"}, {"MVI_0001.THM", ".THM"}}},
        {"MVI_0001", video, {{"MVI_0001.MP4", ".MP4"}}}},
       {}},
      {"two clips with one stem; the first takes the sidecar",
       {"CLIP.MP4", "CLIP.MOV", "CLIP.xmp"},
       {{"CLIP", video, {{"CLIP.MOV", ".MOV"}, {"CLIP.xmp", ".xmp"}}},
        {"CLIP", video, {{"CLIP.MP4", ".MP4"}}}},
       {}},
      {"lone sidecar and unsupported files",
       {"DSC_0042.xmp", "README.txt", "Thumbs.db", "archive.NEF.zip"},
       {{"DSC_0042", sidecar, {{"DSC_0042.xmp", ".xmp"}}}},
       {"README.txt", "Thumbs.db", "archive.NEF.zip"}},
      {"stripping rules",
       {"IMG_1.JPG.xmp", "a.b.NEF", "notes.txt.xmp", "c.xmp.dop", "d.JPG.NEF"},
       {{"a.b", photo, {{"a.b.NEF", ".NEF"}}},
        {"c", sidecar, {{"c.xmp.dop", ".xmp.dop"}}},
        {"d.JPG", photo, {{"d.JPG.NEF", ".NEF"}}},
        {"IMG_1", sidecar, {{"IMG_1.JPG.xmp", ".JPG.xmp"}}},
        {"notes.txt", sidecar, {{"notes.txt.xmp", ".xmp"}}}},
       {}},
      {"accented extension is unsupported",
       {"A.JPEG", "A.jp\xC3\xA9g"},
       {{"A", photo, {{"A.JPEG", ".JPEG"}}}},
       {"A.jp\xC3\xA9g"}},
      {"only unsupported files", {"a.txt", "b", "c.zip"}, {}, {"a.txt", "b", "c.zip"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the files of one case out of the next.
    TempDir dir;
    make_files(dir, c.files);
    const ScanResult result = group_files(dir.path(), scan_source(dir.path()));
    const auto expected = expected_groups(dir, c.groups);
    EXPECT_EQ(result.groups, expected) << c.what << "\n got:      " << describe(result.groups)
                                       << "\n expected: " << describe(expected);
    EXPECT_EQ(result.ignored, under(dir, c.ignored)) << c.what;
  }
}

// A stem is text to display, so invalid bytes are replaced in it, while member paths keep the
// bytes found on disk.
TEST(Scan, GroupNamesAreRepairedText) {
  TempDir dir;
  const std::string invalid = "\xFF";
  // U+FFFD in UTF-8, which stands in for the invalid byte.
  const std::string replacement = "\xEF\xBF\xBD";
  make_files(dir, {invalid + "A.jpg", invalid + "a.NEF.xmp"});
  const ScanResult result = group_files(dir.path(), scan_source(dir.path()));
  // The stems differ only in the case of the letter after the invalid byte, which does not stop
  // them from sharing a group.
  ASSERT_EQ(result.groups.size(), 1u);
  const FileGroup& group = result.groups[0];
  EXPECT_EQ(group.stem, replacement + "a");  // the last to arrive, repaired
  ASSERT_EQ(group.members.size(), 2u);
  // The paths keep their bytes so that the files can still be opened.
  EXPECT_EQ(group.members[0].path, dir / (invalid + "A.jpg"));
  EXPECT_EQ(group.members[1].suffix, ".NEF.xmp");
}

TEST(Scan, GroupSizesFollowLinksAndFallBackToZero) {
  TempDir dir;
  write_file(dir / "real/target.bin", std::string(1234, 'x'));
  fs::create_directories(dir / "card");
  fs::create_symlink(dir / "real/target.bin", dir / "card/linked.jpg");
  // The list is written by hand because scan_source would return neither path: gone.NEF does not
  // exist, and the other is a link.
  const std::vector<fs::path> candidates = {dir / "card/gone.NEF", dir / "card/linked.jpg"};
  const ScanResult result = group_files(dir / "card", candidates);
  ASSERT_EQ(result.groups.size(), 2u);
  // A file whose size cannot be read keeps its place in the groups with size 0.
  EXPECT_EQ(result.groups[0].members[0].size, 0u);
  EXPECT_EQ(result.groups[0].stem, "gone");
  // This is the size of the target, not of the link itself.
  EXPECT_EQ(result.groups[1].members[0].size, 1234u);
}

// Makes the files and runs both stages, dropping the ignored list. The groups are returned by
// value so that a test can edit them in place.
std::vector<FileGroup> groups_of(const TempDir& dir, const std::vector<std::string>& files) {
  make_files(dir, files);
  return group_files(dir.path(), scan_source(dir.path())).groups;
}

// Removes whole video groups, so a sidecar leaves only if grouping gave it to a clip.
TEST(Scan, ExcludeVideosTakesTheirSidecars) {
  TempDir dir;
  auto groups = groups_of(dir, {"MVI_1.MP4", "MVI_1.THM", "IMG_2.JPG", "IMG_2.xmp", "C.MP4",
                                "C.JPG", "C.xmp", "C.MOV", "L.xmp"});
  // Starts with one entry to show that removed paths are appended and earlier ones kept.
  std::vector<fs::path> excluded = {dir / "earlier"};
  exclude_videos(groups, excluded);
  // MVI_1.THM leaves with its clip, but C.xmp stays because the photo group C took it. C.MOV and
  // C.MP4 are separate groups, so each adds its own path.
  EXPECT_EQ(excluded, under(dir, {"earlier", "C.MOV", "C.MP4", "MVI_1.MP4", "MVI_1.THM"}));
  const auto expected = expected_groups(
      dir, {{"C", GroupKind::photo, {{"C.JPG", ".JPG"}, {"C.xmp", ".xmp"}}},
            {"IMG_2", GroupKind::photo, {{"IMG_2.JPG", ".JPG"}, {"IMG_2.xmp", ".xmp"}}},
            {"L", GroupKind::sidecar, {{"L.xmp", ".xmp"}}}});
  EXPECT_EQ(groups, expected) << describe(groups);
}

// A pair is a photo group with at least one JPEG-like photo and at least one that is not. The mode
// removes the photos of one side along with the sidecars named after them; without a pair, nothing
// changes.
TEST(Scan, PairModeLeavesOneSide) {
  struct Case {
    std::string what;
    PairMode mode;
    std::vector<std::string> files;
    std::vector<std::string> kept;  // member order of the first group
    std::vector<std::string> excluded;
  };
  // Two photos, a sidecar named after each, and X.xmp, which names neither and so stays in both
  // one-sided modes.
  const std::vector<std::string> pair = {"X.NEF", "X.JPG", "X.NEF.dop", "X.JPG.dop", "X.xmp"};
  // A sidecar follows a photo when its inner extension equals that of the photo, ignoring case:
  // X.nef.xmp leaves with X.NEF. The spelling must still match, so X.tiff.xmp stays when X.TIF
  // leaves.
  const std::vector<Case> cases = {
      {"raw_only",
       PairMode::raw_only,
       pair,
       {"X.NEF", "X.NEF.dop", "X.xmp"},
       {"X.JPG", "X.JPG.dop"}},
      {"jpeg_only",
       PairMode::jpeg_only,
       pair,
       {"X.JPG", "X.JPG.dop", "X.xmp"},
       {"X.NEF", "X.NEF.dop"}},
      {"both", PairMode::both, pair, {"X.NEF", "X.JPG", "X.JPG.dop", "X.NEF.dop", "X.xmp"}, {}},
      {"TIF is on the RAW side", PairMode::raw_only, {"X.TIF", "X.JPG"}, {"X.TIF"}, {"X.JPG"}},
      {"PNG is on the RAW side", PairMode::jpeg_only, {"X.PNG", "X.HEIC"}, {"X.HEIC"}, {"X.PNG"}},
      {"two non-JPEG photos leave together",
       PairMode::jpeg_only,
       {"X.NEF", "X.TIF", "X.JPG", "X.nef.xmp", "X.TIF.dop", "X.tiff.xmp", "X.JPG.dop"},
       {"X.JPG", "X.JPG.dop", "X.tiff.xmp"},
       {"X.NEF", "X.TIF", "X.TIF.dop", "X.nef.xmp"}},
      {"suffixes compare without case",
       PairMode::raw_only,
       {"X.NEF", "x.jpg", "X.JPG.xmp", "x.Jpg.dop"},
       {"X.NEF"},
       {"x.jpg", "X.JPG.xmp", "x.Jpg.dop"}},
      {"a lone JPEG stays in raw_only",
       PairMode::raw_only,
       {"X.JPG", "X.JPG.xmp"},
       {"X.JPG", "X.JPG.xmp"},
       {}},
      {"a lone RAW stays in jpeg_only",
       PairMode::jpeg_only,
       {"X.NEF", "X.NEF.xmp"},
       {"X.NEF", "X.NEF.xmp"},
       {}},
      {"two JPEG-like photos are no pair",
       PairMode::raw_only,
       {"X.HEIC", "X.JPG"},
       {"X.HEIC", "X.JPG"},
       {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto groups = groups_of(dir, c.files);
    std::vector<fs::path> excluded;
    apply_pair_mode(groups, c.mode, excluded);
    ASSERT_EQ(groups.size(), 1u) << c.what;
    std::vector<fs::path> kept;
    for (const auto& member : groups[0].members) kept.push_back(member.path);
    EXPECT_EQ(kept, under(dir, c.kept)) << c.what << ": " << describe(groups);
    // The primary file must follow the removal: in jpeg_only it moves from X.NEF to X.JPG.
    EXPECT_EQ(groups[0].primary(), dir / c.kept.front()) << c.what;
    // Removed paths keep member order, photos before sidecars. X.TIF.dop precedes X.nef.xmp
    // because 'T' sorts before 'n'.
    EXPECT_EQ(excluded, under(dir, c.excluded)) << c.what;
  }
}

// B.JPG has no RAW partner, since the clip of the same stem is a group of its own, so B stays
// whole. Removed paths are gathered group by group, those of A before those of C.
TEST(Scan, PairModeTouchesOnlyPhotoGroupsInOrder) {
  TempDir dir;
  auto groups = groups_of(
      dir, {"A.NEF", "A.JPG", "B.JPG", "B.MP4", "B.THM", "C.NEF", "C.JPG", "C.JPG.xmp", "D.xmp"});
  std::vector<fs::path> excluded;
  apply_pair_mode(groups, PairMode::raw_only, excluded);
  EXPECT_EQ(excluded, under(dir, {"A.JPG", "C.JPG", "C.JPG.xmp"}));
  const auto expected =
      expected_groups(dir, {{"A", GroupKind::photo, {{"A.NEF", ".NEF"}}},
                            {"B", GroupKind::photo, {{"B.JPG", ".JPG"}, {"B.THM", ".THM"}}},
                            {"B", GroupKind::video, {{"B.MP4", ".MP4"}}},
                            {"C", GroupKind::photo, {{"C.NEF", ".NEF"}}},
                            {"D", GroupKind::sidecar, {{"D.xmp", ".xmp"}}}});
  EXPECT_EQ(groups, expected) << describe(groups);
}

}  // namespace
}  // namespace trovana
