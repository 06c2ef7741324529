/*
 * Runs plan_import on small cards built in a temporary folder and compares the planned groups, the
 * ignored and excluded files and the totals with expected values. A test writes its files below
 * dir/card, sets the options it is about on a Config and plans. Photos carry their capture date in
 * a TIFF header; the other files carry none and may be given a fixed modification time, which
 * dates them once date_fallback is set to modified. Tests using that fallback set the zone to UTC
 * before they create files. Plans are flattened to text relative to the card, so expectations
 * don't depend on where the temporary folder lies.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "fixtures.h"
#include "plan/scan.h"
#include "temp_dir.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using test::become_unprivileged_user;
using test::open_to_all_users;
using test::ScopedTimeZone;
using test::set_modified_time;
using test::TempDir;
using test::TiffFields;
using test::write_file;
using test::write_tiff;

// Neither folder is created here. Planning with this config before a file has been written to the
// card fails with "source not found", which the test of the missing source relies on. Options not
// set here keep their defaults.
Config config_for(const TempDir& dir) {
  Config config;
  config.source = dir / "card";
  config.destination = dir / "library";
  return config;
}

// A photo file whose header carries its capture date, written "2024:07:14 18:32:05".
void photo(const TempDir& dir, const std::string& name, const std::string& date,
           const std::string& make = "NIKON CORPORATION") {
  // The content is TIFF data whatever the name's extension says, so a name such as Y.JPG also gets
  // its date and make from the header.
  write_tiff(dir / "card" / name, TiffFields{date, make, "NIKON Z 6_2"});
}

// A file without capture data, dated by its modification time.
void dated_file(const TempDir& dir, const std::string& name, int day, int hour, int minute,
                int second) {
  // The time has to be set after the write, because writing would move it to the present. Year and
  // month are fixed at July 2024; only the day and the time of day vary.
  write_file(dir / "card" / name, "no metadata in here");
  set_modified_time(dir / "card" / name, 2024, 7, day, hour, minute, second);
}

// Puts "/" between names but not before the first, so {"2024", "07", "14"} gives "2024/07/14" and
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& folder) {
  std::string text;
  for (const auto& name : folder) text += (text.empty() ? "" : "/") + name;
  return text;
}

// One line per planned group: "folder | base_name | primary relative to the card".
std::vector<std::string> rows(const TempDir& dir, const ImportPlan& plan) {
  // Rows keep the order of plan.groups, so comparing them checks the plan's sorting as well as its
  // contents.
  std::vector<std::string> out;
  for (const auto& entry : plan.groups)
    out.push_back(join(entry.folder) + " | " + entry.base_name + " | " +
                  display_path(entry.group.primary(), dir / "card"));
  return out;
}

// Keeps the order of the paths, so the ignored and excluded lists are compared in order too.
std::vector<std::string> relative(const TempDir& dir, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(display_path(path, dir / "card"));
  return out;
}

// Records a failure without stopping the test, since ASSERT macros can't be used in a function
// that returns a value. The caller then goes on with an empty plan, which is why tests assert the
// number of groups before they index into them.
ImportPlan plan_or_fail(const Config& config) {
  auto plan = plan_import(config);
  if (!plan.has_value()) {
    ADD_FAILURE() << "planning failed: " << plan.error().message;
    return {};
  }
  return std::move(plan).value();
}

// Tests the fixture itself: if the header were written or read wrongly, the dates, makes and
// models expected in the tests below would mean nothing. A field the header doesn't have, here the
// lens, reads back as nullopt.
TEST(Plan, FixtureCarriesItsCaptureData) {
  const TiffInfo info = read_tiff_bytes(test::tiff_bytes({"2024:07:14 18:32:05", "Make", "Model"}));
  EXPECT_EQ(info.taken, (LocalDateTime{2024, 7, 14, 18, 32, 5, 0}));
  EXPECT_EQ(info.make, "Make");
  EXPECT_EQ(info.model, "Model");
  EXPECT_EQ(info.lens, std::nullopt);
}

// Most failing cases contain several mistakes at once, and the one reported shows which check runs
// first. The order is source, destination, destination inside source, then the folder, video and
// filename templates.
TEST(Plan, ChecksComeFirstAndInOrder) {
  TempDir dir;
  photo(dir, "DSC_0001.NEF", "2024:07:14 18:32:05");
  struct Case {
    std::string what;
    std::optional<fs::path> source;
    std::optional<fs::path> destination;
    std::string folder_template = "{YYYY}/{MM}/{DD}";
    std::string video_template = "Videos";
    std::string filename_template = "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}";
    VideoMode video_mode = VideoMode::separate;
    std::string error;  // empty when planning succeeds
  };
  const fs::path card = dir / "card";
  // "nothing set" also has three bad templates, yet must report the missing source. The video
  // template is checked even in the exclude and include modes, variable names are case-sensitive
  // ({yyyy} is unknown), and a filename of three blanks counts as empty. The last case keeps the
  // inside check from comparing plain text: "card2" begins with "card" but is a folder beside it.
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, "{YYYY", "{x}", "", VideoMode::separate, "no source"},
      {"no destination", card, {}, "{YYYY", "{x}", "", VideoMode::separate, "no destination"},
      {"same folder", card, card, "{YYYY", "{x}", "", VideoMode::separate,
       "destination is inside source"},
      {"inside", card, card / "Library", "{YYYY}", "Videos", "{seq}", VideoMode::separate,
       "destination is inside source"},
      {"folder first", card, dir / "lib", "{YYYY", "{x}", "", VideoMode::separate,
       "folder: missing '}'"},
      {"video before filename", card, dir / "lib", "{YYYY}", "Videos/{Foo}", "", VideoMode::exclude,
       "video: unknown variable {Foo}"},
      {"video even when included", card, dir / "lib", "{YYYY}", "{yyyy}", "{seq}",
       VideoMode::include, "video: unknown variable {yyyy}"},
      {"filename", card, dir / "lib", "{YYYY}", "Videos", "   ", VideoMode::separate,
       "filename: empty template"},
      {"sibling folder is fine", card, dir / "card2", "{YYYY}", "Videos", "{seq}",
       VideoMode::separate, ""},
  };
  for (const auto& c : cases) {
    Config config;
    config.source = c.source;
    config.destination = c.destination;
    config.folder_template = c.folder_template;
    config.video_template = c.video_template;
    config.filename_template = c.filename_template;
    config.video_mode = c.video_mode;
    const auto plan = plan_import(config);
    if (c.error.empty()) {
      // The message is evaluated only when the assertion fails, so error() isn't called on a plan
      // that succeeded.
      ASSERT_TRUE(plan.has_value()) << c.what << ": " << plan.error().message;
      ASSERT_EQ(plan.value().groups.size(), 1u) << c.what;
      // The filename template of the passing case is "{seq}", which is padded to three digits by
      // default, so the single photo is named "001".
      EXPECT_EQ(plan.value().groups[0].base_name, "001") << c.what;
    } else {
      ASSERT_FALSE(plan.has_value()) << c.what;
      EXPECT_EQ(plan.error().message, c.error) << c.what;
    }
  }
}

// An empty source gives an empty plan; a missing one is no empty card (it
// may have been taken out), and fails.
TEST(Plan, EmptySourceGivesAnEmptyPlanAndAMissingOneFails) {
  TempDir dir;
  Config config = config_for(dir);
  const Result<ImportPlan> missing = plan_import(config);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "source not found");

  fs::create_directories(dir / "card");
  ImportPlan plan = plan_or_fail(config);
  EXPECT_TRUE(plan.groups.empty());
  EXPECT_TRUE(plan.ignored.empty());
  EXPECT_TRUE(plan.excluded.empty());
  EXPECT_EQ(plan.total_files, 0u);
  EXPECT_EQ(plan.total_bytes, 0u);

  // Only the last extension counts, so archive.NEF.zip is ignored and not taken for a photo. The
  // hidden file isn't even listed as ignored. The ignored files come back sorted by path, not in
  // the order written here, and add nothing to the totals.
  write_file(dir / "card/README.txt", "hello");
  write_file(dir / "card/DCIM/archive.NEF.zip", "zip");
  write_file(dir / "card/.hidden.jpg", "not seen");
  plan = plan_or_fail(config);
  EXPECT_TRUE(plan.groups.empty());
  EXPECT_EQ(relative(dir, plan.ignored),
            (std::vector<std::string>{"DCIM/archive.NEF.zip", "README.txt"}));
  EXPECT_EQ(plan.total_files, 0u);
  EXPECT_EQ(plan.total_bytes, 0u);
}

TEST(Plan, NumbersByCaptureTimeAcrossSourceFolders) {
  TempDir dir;
  photo(dir, "A/DSC_0001.NEF", "2024:07:14 10:00:00");
  photo(dir, "B/DSC_0002.NEF", "2024:07:14 09:00:00");
  photo(dir, "A/sub/IMG_0003.NEF", "2024:07:14 11:00:00");
  photo(dir, "A/IMG_0004.NEF", "2024:07:15 08:00:00");
  const ImportPlan plan = plan_or_fail(config_for(dir));
  // The 09:00 photo gets 001 although it lies in folder B, so the numbers follow capture time and
  // not the source folders. The counter belongs to the destination folder: it reaches 003 on 14
  // July and starts again at 001 on 15 July.
  EXPECT_EQ(rows(dir, plan), (std::vector<std::string>{
                                 "2024/07/14 | 20240714_090000_001 | B/DSC_0002.NEF",
                                 "2024/07/14 | 20240714_100000_002 | A/DSC_0001.NEF",
                                 "2024/07/14 | 20240714_110000_003 | A/sub/IMG_0003.NEF",
                                 "2024/07/15 | 20240715_080000_001 | A/IMG_0004.NEF",
                             }));
  ASSERT_EQ(plan.groups.size(), 4u);
  EXPECT_EQ(plan.groups[0].capture.make, "NIKON CORPORATION");
  EXPECT_EQ(plan.groups[0].capture.model, "NIKON Z 6_2");
  EXPECT_EQ(format_iso(plan.groups[0].capture.taken), "2024-07-14T09:00:00");
  // Each date must come from the header; one taken from the file's time would show here.
  for (const PlannedGroup& group : plan.groups) {
    EXPECT_EQ(group.capture.date_source, DateSource::exif) << group.group.stem;
  }
}

TEST(Plan, EqualTimesFollowThePrimaryPath) {
  TempDir dir;
  photo(dir, "b/IMG_1.NEF", "2024:07:14 10:00:00");
  photo(dir, "a/IMG_9.NEF", "2024:07:14 10:00:00");
  photo(dir, "a/B.NEF", "2024:07:14 10:00:00");
  photo(dir, "a.NEF", "2024:07:14 10:00:00");  // component order puts a/... first
  Config config = config_for(dir);
  // With equal times only the path is left to decide. Compared as plain text, "a.NEF" would come
  // before "a/B.NEF", because "." sorts before "/"; by component, "a" comes before "a.NEF". With
  // {Name} in the template the rows show which file got which number.
  config.filename_template = "{Name}_{seq}";
  EXPECT_EQ(rows(dir, plan_or_fail(config)), (std::vector<std::string>{
                                                 "2024/07/14 | B_001 | a/B.NEF",
                                                 "2024/07/14 | IMG_9_002 | a/IMG_9.NEF",
                                                 "2024/07/14 | a_003 | a.NEF",
                                                 "2024/07/14 | IMG_1_004 | b/IMG_1.NEF",
                                             }));
  // Without {seq} two groups may be given the same name; execution resolves it.
  config.filename_template = "{YYYY}";
  const ImportPlan plan = plan_or_fail(config);
  ASSERT_EQ(plan.groups.size(), 4u);
  for (const auto& entry : plan.groups) EXPECT_EQ(entry.base_name, "2024");
}

TEST(Plan, VideosCountApartOnlyInTheirOwnFolder) {
  ScopedTimeZone zone("UTC");
  TempDir dir;
  for (int i = 1; i <= 5; ++i)
    photo(dir, "DSC_000" + std::to_string(i) + ".NEF", "2024:07:14 09:00:0" + std::to_string(i));
  // The .THM file shares the clip's stem and joins its group, so these three files make two
  // groups.
  dated_file(dir, "CLIP_1.MP4", 14, 12, 0, 0);
  dated_file(dir, "CLIP_1.THM", 14, 12, 0, 0);
  dated_file(dir, "CLIP_2.MOV", 15, 8, 0, 0);
  Config config = config_for(dir);
  config.date_fallback = DateFallback::modified;
  struct Case {
    VideoMode mode;
    std::string video_template;
    std::vector<std::string> clips;  // the rows of the two clips
    std::vector<std::string> excluded;
  };
  // In separate mode the clips have a folder of their own, so CLIP_1 starts at 001 there. In
  // include mode it shares 2024/07/14 with five earlier photos and becomes 006, while CLIP_2 is
  // alone on 15 July and gets 001. A "/" in the video template adds a folder level, and {seq} in
  // it stays 000. The month name is in the default language, as none is set here. Exclude mode
  // lists the .THM along with its clip.
  const std::vector<Case> cases = {
      {VideoMode::separate,
       "Videos",
       {"2024/07/14/Videos | 20240714_120000_001 | CLIP_1.MP4",
        "2024/07/15/Videos | 20240715_080000_001 | CLIP_2.MOV"},
       {}},
      {VideoMode::separate,
       "Clips {seq}/{MMMM}",
       {"2024/07/14/Clips 000/Juillet | 20240714_120000_001 | CLIP_1.MP4",
        "2024/07/15/Clips 000/Juillet | 20240715_080000_001 | CLIP_2.MOV"},
       {}},
      {VideoMode::include,
       "Videos",
       {"2024/07/14 | 20240714_120000_006 | CLIP_1.MP4",
        "2024/07/15 | 20240715_080000_001 | CLIP_2.MOV"},
       {}},
      {VideoMode::exclude, "Videos", {}, {"CLIP_1.MP4", "CLIP_1.THM", "CLIP_2.MOV"}},
  };
  for (const auto& c : cases) {
    config.video_mode = c.mode;
    config.video_template = c.video_template;
    const ImportPlan plan = plan_or_fail(config);
    // The photos' rows must be the same in each mode: whatever happens to the clips, it may not
    // change the photos' numbers.
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i)
      expected.push_back("2024/07/14 | 20240714_09000" + std::to_string(i) + "_00" +
                         std::to_string(i) + " | DSC_000" + std::to_string(i) + ".NEF");
    expected.insert(expected.end(), c.clips.begin(), c.clips.end());
    EXPECT_EQ(rows(dir, plan), expected) << c.video_template;
    EXPECT_EQ(relative(dir, plan.excluded), c.excluded);
    // Counts files, not groups: two clips and one .THM, so the total is 8, or 5 when videos are
    // excluded.
    const uint64_t clip_files = c.mode == VideoMode::exclude ? 0 : 3;
    EXPECT_EQ(plan.total_files, 5 + clip_files);
  }
}

TEST(Plan, SeqInFolderTemplateIsAlwaysZero) {
  TempDir dir;
  photo(dir, "A.NEF", "2024:07:14 09:00:00");
  photo(dir, "B.NEF", "2024:08:01 09:00:00");
  photo(dir, "C.NEF", "2024:12:31 23:59:59");
  photo(dir, "D.NEF", "2023:01:01 00:00:00");
  Config config = config_for(dir);
  // The number in a filename depends on the folder it goes to, so the folder can't depend on the
  // number. As {seq} stays 000 there, the three photos of 2024 share one folder and count 0001 to
  // 0003 across the months, and the one of 2023 has its own count.
  config.folder_template = "{YYYY}/{seq}";
  config.filename_template = "{seq:4}";
  EXPECT_EQ(rows(dir, plan_or_fail(config)), (std::vector<std::string>{
                                                 "2023/000 | 0001 | D.NEF",
                                                 "2024/000 | 0001 | A.NEF",
                                                 "2024/000 | 0002 | B.NEF",
                                                 "2024/000 | 0003 | C.NEF",
                                             }));
}

TEST(Plan, PairModesKeepTheRawCaptureData) {
  ScopedTimeZone zone("UTC");
  TempDir dir;
  photo(dir, "X.NEF", "2024:07:14 18:32:05");
  write_file(dir / "card/X.JPG", "a JPEG without metadata");
  // A date far from the raw file's makes a mix-up visible: if the JPEG's own time were used, its
  // name would begin with 20200101_000000.
  set_modified_time(dir / "card/X.JPG", 2020, 1, 1, 0, 0, 0);
  write_file(dir / "card/X.NEF.xmp", "nef sidecar");
  write_file(dir / "card/X.xmp", "shared sidecar");
  photo(dir, "Y.JPG", "2024:07:14 19:00:00");
  struct Case {
    PairMode mode;
    std::vector<std::string> rows;
    std::vector<std::string> members;  // of the X group
    std::vector<std::string> excluded;
  };
  // With jpeg_only the raw file is left out, yet its date and make still name the JPEG. X.NEF.xmp
  // goes with the raw file, while X.xmp belongs to the whole stem and stays in each mode. Y.JPG
  // has no raw partner, so raw_only keeps it. {Ext} is the primary file's extension in lower case.
  const std::vector<Case> cases = {
      {PairMode::jpeg_only,
       {"2024/07/14 | 20240714_183205_NIKON CORPORATION_jpg_X_001 | X.JPG",
        "2024/07/14 | 20240714_190000_NIKON CORPORATION_jpg_Y_002 | Y.JPG"},
       {"X.JPG", "X.xmp"},
       {"X.NEF", "X.NEF.xmp"}},
      {PairMode::raw_only,
       {"2024/07/14 | 20240714_183205_NIKON CORPORATION_nef_X_001 | X.NEF",
        "2024/07/14 | 20240714_190000_NIKON CORPORATION_jpg_Y_002 | Y.JPG"},
       {"X.NEF", "X.NEF.xmp", "X.xmp"},
       {"X.JPG"}},
      {PairMode::both,
       {"2024/07/14 | 20240714_183205_NIKON CORPORATION_nef_X_001 | X.NEF",
        "2024/07/14 | 20240714_190000_NIKON CORPORATION_jpg_Y_002 | Y.JPG"},
       {"X.NEF", "X.JPG", "X.NEF.xmp", "X.xmp"},
       {}},
  };
  for (const auto& c : cases) {
    Config config = config_for(dir);
    config.date_fallback = DateFallback::modified;
    config.pair_mode = c.mode;
    config.filename_template = "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{Make}_{Ext}_{Name}_{seq}";
    const ImportPlan plan = plan_or_fail(config);
    EXPECT_EQ(rows(dir, plan), c.rows) << to_string(c.mode);
    ASSERT_EQ(plan.groups.size(), 2u);
    std::vector<fs::path> members;
    // Group 0 is X in each mode, because 18:32:05 comes before Y's 19:00:00.
    for (const auto& member : plan.groups[0].group.members) members.push_back(member.path);
    EXPECT_EQ(relative(dir, members), c.members) << to_string(c.mode);
    EXPECT_EQ(relative(dir, plan.excluded), c.excluded) << to_string(c.mode);
    EXPECT_EQ(plan.groups[0].capture.model, "NIKON Z 6_2");
  }
}

TEST(Plan, TotalsCountPlannedMembersOnly) {
  TempDir dir;
  photo(dir, "DSC_0042.NEF", "2024:07:14 18:32:05");
  write_file(dir / "card/DSC_0042.JPG", std::string(1000, 'j'));
  write_file(dir / "card/DSC_0042.NEF.dop", std::string(20, 'd'));
  write_file(dir / "card/DSC_0042.xmp", std::string(300, 'x'));
  write_file(dir / "card/README.txt", std::string(5000, 'r'));
  write_file(dir / "card/MVI_0001.MP4", std::string(7000, 'v'));
  Config config = config_for(dir);
  config.video_mode = VideoMode::exclude;
  const ImportPlan plan = plan_or_fail(config);
  ASSERT_EQ(plan.groups.size(), 1u);
  const uint64_t nef_size = fs::file_size(dir / "card/DSC_0042.NEF");
  EXPECT_EQ(plan.total_files, 4u);
  // The group's four files count. The 5000 bytes of README.txt and the 7000 of the excluded video
  // would show up at once if they were added; the sizes all differ, so the sum also tells which
  // file is wrong.
  EXPECT_EQ(plan.total_bytes, nef_size + 1000 + 20 + 300);
  EXPECT_EQ(relative(dir, plan.ignored), std::vector<std::string>{"README.txt"});
  EXPECT_EQ(relative(dir, plan.excluded), std::vector<std::string>{"MVI_0001.MP4"});
  // Each member keeps its suffix after the new base name.
  std::vector<std::string> suffixes;
  for (const auto& member : plan.groups[0].group.members) suffixes.push_back(member.suffix);
  // The suffix is everything after the shared stem, so DSC_0042.NEF.dop becomes
  // 20240714_183205_001.NEF.dop and still matches its renamed raw file.
  EXPECT_EQ(suffixes, (std::vector<std::string>{".NEF", ".JPG", ".NEF.dop", ".xmp"}));
  EXPECT_EQ(plan.groups[0].base_name, "20240714_183205_001");
}

TEST(Plan, SidecarGroupIsDatedByItsFile) {
  ScopedTimeZone zone("UTC");
  TempDir dir;
  dated_file(dir, "DSC_0042.xmp", 14, 18, 32, 5);
  Config config = config_for(dir);
  config.date_fallback = DateFallback::modified;
  config.language = "en";
  config.folder_template = "{Make}";
  // A sidecar with no photo beside it forms a group of its own and is its primary, so {Ext} gives
  // "xmp". It has no make, which becomes "Unknown" in the folder.
  config.filename_template = "{Name}-{Ext}-{MMMM}-{seq}";
  const ImportPlan plan = plan_or_fail(config);
  EXPECT_EQ(rows(dir, plan),
            std::vector<std::string>{"Unknown | DSC_0042-xmp-July-001 | DSC_0042.xmp"});
  ASSERT_EQ(plan.groups.size(), 1u);
  EXPECT_EQ(plan.groups[0].group.kind, GroupKind::sidecar);
  EXPECT_EQ(plan.groups[0].capture.date_source, DateSource::file_time);
}

TEST(Plan, HostileNamesStayInsideTheDestination) {
  TempDir dir;
  // Names that a Linux card can hold but that are trouble elsewhere: backslashes with "..", device
  // names of Windows, characters it forbids, bytes that aren't UTF-8, and trailing dots or blanks.
  const std::vector<std::string> names = {"a\\..\\..\\evil.jpg", "CON.jpg",     "x: y?.jpg",
                                          "\xFF\xFE.jpg",        "trail. .jpg", " .jpg",
                                          "up\\..\\..jpg.xmp",   "nul.NEF",     "a*b|c.NEF"};
  for (const auto& name : names) photo(dir, name, "2024:07:14 18:32:05");
  // The templates try to climb out as well, so each pairing of a folder and a filename template is
  // planned with all the names. No name may be dropped: the number of groups has to match.
  for (const auto& folder_template : {"{Name}/../{Name}/..", "{Name}", ".."}) {
    for (const auto& file_template : {"{Name}", "../{Name}", "{Name}/..", ".."}) {
      Config config = config_for(dir);
      config.folder_template = folder_template;
      config.filename_template = file_template;
      const ImportPlan plan = plan_or_fail(config);
      ASSERT_EQ(plan.groups.size(), names.size());
      const fs::path library = *config.destination;
      for (const auto& entry : plan.groups) {
        const std::string what = std::string(folder_template) + " " + file_template + " " +
                                 path_to_text(entry.group.primary().filename());
        fs::path folder = library;
        for (const auto& name : entry.folder) {
          // Each folder name must be one plain path component. An empty name, a dot name or a
          // separator inside it would change the depth of the path built here.
          EXPECT_TRUE(name != "" && name != "." && name != "..") << what;
          EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << what;
          folder /= name;
        }
        EXPECT_FALSE(entry.base_name.empty()) << what;
        EXPECT_EQ(entry.base_name.find('/'), std::string::npos) << what;
        for (const auto& member : entry.group.members) {
          // Resolves ".." in the text alone, so the target needn't exist on disk.
          const fs::path target = (folder / (entry.base_name + member.suffix)).lexically_normal();
          EXPECT_TRUE(path_is_under(target, library)) << what << " -> " << target;
          // Stricter than lying under the library: a suffix or base name that led to a
          // neighbouring folder inside the library would pass the check above but fail here.
          EXPECT_EQ(target.parent_path(), folder.lexically_normal()) << what << " -> " << target;
        }
      }
    }
  }
}

TEST(Plan, GroupThatCannotBeExaminedIsDropped) {
  TempDir dir;
  photo(dir, "ok/A.NEF", "2024:07:14 09:00:00");
  photo(dir, "blind/B.NEF", "2024:07:14 10:00:00");
  // The child process gives up root and must still be able to reach the card.
  open_to_all_users(dir);
  // Names can be listed in a folder without search permission, but the files
  // in it cannot be examined. Root examines them anyway, so planning runs as
  // an ordinary user in a child process.
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  // Done after the photos are written, since nothing can be created in the folder once its search
  // permission is gone.
  fs::permissions(dir / "card/blind", read_only);
  // Dropping privileges in the child leaves this process as it was. The child ends with _Exit,
  // which runs no destructors, so its copy of dir doesn't delete the folder that the parent still
  // uses. Planning must succeed without B.NEF, which may not appear as ignored or excluded or
  // count in the total; the exit code carries the verdict back.
  EXPECT_EXIT(
      {
        become_unprivileged_user();
        const auto plan = plan_import(config_for(dir));
        const bool ok =
            plan.has_value() &&
            rows(dir, plan.value()) ==
                std::vector<std::string>{"2024/07/14 | 20240714_090000_001 | ok/A.NEF"} &&
            plan.value().ignored.empty() && plan.value().excluded.empty() &&
            plan.value().total_files == 1u;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Gives the owner access again, so that the folder's contents can be deleted when the test ends.
  fs::permissions(dir / "card/blind", fs::perms::owner_all);
}

}  // namespace
}  // namespace trovana
