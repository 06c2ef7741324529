// The duplicate decision under each policy, and the execution of a plan:
// statuses, claimed names, keyword sidecars, the backup copy, and move mode,
// which deletes an original only when every copy of its group is right.

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "import/import.h"
#include "temp_dir.h"

namespace trovana {

// Failure messages show a member's match by name (found by argument lookup,
// so beside the type's namespace, not in the unnamed one).
void PrintTo(MemberMatch match, std::ostream* out) {
  constexpr const char* kNames[] = {"none", "same_bytes", "same_image", "kept_sidecar"};
  *out << kNames[static_cast<int>(match)];
}

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A group of source files sharing a stem: each member given as its suffix
// and content, written under `card`.
PlannedGroup make_group(const fs::path& card, const std::string& stem,
                        const std::vector<std::pair<std::string, std::string>>& members,
                        std::string base_name,
                        std::vector<std::string> folder = {"2024", "07", "14"},
                        GroupKind kind = GroupKind::photo) {
  PlannedGroup planned;
  planned.group.stem = stem;
  planned.group.kind = kind;
  for (const auto& [suffix, content] : members) {
    const fs::path path = card / (stem + suffix);
    write_file(path, content);
    planned.group.members.push_back({path, suffix, content.size()});
  }
  planned.base_name = std::move(base_name);
  planned.folder = std::move(folder);
  return planned;
}

ImportPlan make_plan(std::vector<PlannedGroup> groups) {
  ImportPlan plan;
  for (const PlannedGroup& planned : groups) {
    for (const GroupMember& member : planned.group.members) {
      ++plan.total_files;
      plan.total_bytes += member.size;
    }
  }
  plan.groups = std::move(groups);
  return plan;
}

// A minimal JPEG whose image data is `scan` and whose EXIF segment is `exif`.
std::string jpeg(const std::string& exif, const std::string& scan) {
  const size_t length = exif.size() + 2;
  return std::string("\xFF\xD8\xFF\xE1", 4) + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + exif + "\xFF\xDA" + scan + "\xFF\xD9";
}

std::vector<MemberMatch> matches_of(const Decision& decision) {
  std::vector<MemberMatch> matches;
  for (const MemberDecision& member : decision.members) matches.push_back(member.match);
  return matches;
}

std::vector<fs::path> destinations_of(const Decision& decision) {
  std::vector<fs::path> destinations;
  for (const MemberDecision& member : decision.members) {
    destinations.push_back(member.destination);
  }
  return destinations;
}

constexpr MemberMatch kNone = MemberMatch::none;
constexpr MemberMatch kSame = MemberMatch::same_bytes;

struct DecisionCase {
  const char* name;
  DuplicatePolicy policy;
  std::map<std::string, std::string> library;  // file name in the group folder -> content
  std::vector<std::string> claimed;            // file names claimed by earlier groups
  std::string name_decided;
  std::optional<RenameReason> reason;
  std::optional<std::string> wanted;  // file name
  bool skip = false;
  bool overwrite = false;
  std::vector<MemberMatch> matches = {kNone, kNone, kNone};
  Originals originals = Originals::may_go;
};

TEST(DecideGroup, ByPolicyAndLibraryContent) {
  const std::string raw = "RAW bytes of the photo";
  const std::string photo = jpeg("Exif camera", "image data of the photo");
  const std::string xmp = "<x:xmpmeta>camera sidecar</x:xmpmeta>";
  const std::string retouched =
      jpeg("Exif rewritten by another program, longer", "image data of the photo");
  const std::string base = "20240714_183205_001";
  const std::vector<DecisionCase> cases = {
      {"nothing there", DuplicatePolicy::hash_compare, {}, {}, base, {}, {}},
      {"skip: the RAW exists",
       DuplicatePolicy::skip,
       {{base + ".NEF", "other"}},
       {},
       base,
       {},
       {},
       true,
       false,
       {kNone, kNone, kNone},
       Originals::stay},
      {"overwrite: the RAW exists",
       DuplicatePolicy::overwrite,
       {{base + ".NEF", "other"}},
       {},
       base,
       {},
       {},
       false,
       true},
      {"rename: nothing taken", DuplicatePolicy::rename, {}, {}, base, {}, {}},
      {"rename: the JPEG exists",
       DuplicatePolicy::rename,
       {{base + ".JPG", "other"}},
       {},
       base + "_1",
       RenameReason::name_exists,
       base + ".JPG"},
      {"rename: _1 taken too",
       DuplicatePolicy::rename,
       {{base + ".NEF", "other"}, {base + "_1.xmp", "other"}},
       {},
       base + "_2",
       RenameReason::name_exists,
       base + ".NEF"},
      {"rename: claimed by this import",
       DuplicatePolicy::rename,
       {},
       {base + ".nef"},
       base + "_1",
       RenameReason::same_import,
       base + ".NEF"},
      {"overwrite: claimed by this import",
       DuplicatePolicy::overwrite,
       {{base + ".NEF", "written by an earlier group"}},
       {base + ".NEF"},
       base + "_1",
       RenameReason::same_import,
       base + ".NEF"},
      {"hash_compare: claimed in another case",
       DuplicatePolicy::hash_compare,
       {},
       {base + ".jpg"},
       base + "_1",
       RenameReason::same_import,
       base + ".JPG"},
      {"hash_compare: all there, sidecar edited since",
       DuplicatePolicy::hash_compare,
       {{base + ".NEF", raw}, {base + ".JPG", photo}, {base + ".xmp", xmp + " edited"}},
       {},
       base,
       {},
       {},
       false,
       false,
       {kSame, kSame, MemberMatch::kept_sidecar},
       Originals::stay},
      {"hash_compare: RAW same, JPEG different",
       DuplicatePolicy::hash_compare,
       {{base + ".NEF", raw}, {base + ".JPG", jpeg("Exif", "another photo")}},
       {},
       base + "_1",
       RenameReason::different_content,
       base + ".JPG"},
      {"hash_compare: different RAW only",
       DuplicatePolicy::hash_compare,
       {{base + ".NEF", "another RAW"}},
       {},
       base + "_1",
       RenameReason::different_content,
       base + ".NEF"},
      {"hash_compare: the RAW under another name",
       DuplicatePolicy::hash_compare,
       {{"DSC_0042.NEF", raw}, {base + ".NEF", "another RAW"}},
       {},
       "DSC_0042",
       {},
       {},
       false,
       false,
       {kSame, kNone, kNone}},
      {"hash_compare: JPEG metadata rewritten by another program",
       DuplicatePolicy::hash_compare,
       {{base + ".NEF", raw}, {base + ".JPG", retouched}, {base + ".xmp", xmp}},
       {},
       base,
       {},
       {},
       false,
       false,
       {kSame, MemberMatch::same_image, kSame}},
      // One name never joins the files of two photos.
      {"hash_compare: another photo's JPEG under the name",
       DuplicatePolicy::hash_compare,
       {{base + ".jpg", jpeg("Exif", "another photo")}},
       {},
       base + "_1",
       RenameReason::different_content,
       base + ".NEF"},
      {"hash_compare: another photo's sidecar under the name",
       DuplicatePolicy::hash_compare,
       {{base + ".xmp", "another photo's keywords"}},
       {},
       base + "_1",
       RenameReason::different_content,
       base + ".NEF"},
      {"hash_compare: the photo there, with an edit file of its own",
       DuplicatePolicy::hash_compare,
       {{base + ".NEF", raw}, {base + ".JPG", photo}, {base + ".NEF.dop", "edits"}},
       {},
       base,
       {},
       {},
       false,
       false,
       {kSame, kSame, kNone}},
      {"hash_compare: an earlier group of this import used the name",
       DuplicatePolicy::hash_compare,
       {},
       {base + ".CR2"},
       base + "_1",
       RenameReason::same_import,
       base + ".NEF"},
      {"skip: another photo's edit file under the name",
       DuplicatePolicy::skip,
       {{base + ".ORF.dop", "edits of another photo"}},
       {},
       base + "_1",
       RenameReason::name_exists,
       base + ".NEF"},
      {"rename: the next name holds another photo",
       DuplicatePolicy::rename,
       {{base + ".NEF", "other"}, {base + "_1.HEIC", "other"}},
       {},
       base + "_2",
       RenameReason::name_exists,
       base + ".NEF"},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "lib";
    for (const auto& [name, content] : c.library) write_file(folder / name, content);
    const PlannedGroup planned =
        make_group(dir / "card", "DSC_0042", {{".NEF", raw}, {".JPG", photo}, {".xmp", xmp}}, base);
    ClaimedNames claimed;
    for (const std::string& name : c.claimed) claimed.claim(folder / name);
    FolderIndexCache cache;
    const Decision decision = decide_group(c.policy, planned, folder, claimed, cache);
    EXPECT_EQ(decision.name, c.name_decided);
    EXPECT_EQ(decision.renamed, c.reason.has_value());
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.wanted,
              c.wanted ? std::optional<fs::path>(folder / *c.wanted) : std::nullopt);
    EXPECT_EQ(decision.skip, c.skip);
    EXPECT_EQ(decision.overwrite, c.overwrite);
    EXPECT_EQ(matches_of(decision), c.matches);
    EXPECT_EQ(decision.originals, c.originals);
    // Each member's record is about the decided name, also after a rename:
    // its file there, and whether one was there before.
    ASSERT_EQ(decision.members.size(), planned.group.members.size());
    for (size_t i = 0; i < decision.members.size(); ++i) {
      const std::string file = c.name_decided + planned.group.members[i].suffix;
      EXPECT_EQ(decision.members[i].destination, folder / file);
      EXPECT_EQ(decision.members[i].taken, c.library.count(file) > 0) << file;
    }
  }
}

// Another program renamed the photo and wrote its extensions in lower case:
// the photo is recognised, and its sidecar there too, whatever the case.
TEST(DecideGroup, FindsTheSamePhotoUnderAnotherNameAndCopiesWhatIsMissing) {
  TempDir dir;
  const fs::path folder = dir / "lib";
  const std::string photo = jpeg("Exif camera", "image data of the photo");
  write_file(folder / "DSC_0042.jpg",
             jpeg("Exif rewritten by another program", "image data of the photo"));
  write_file(folder / "DSC_0042.xmp", "sidecar edited in the library");
  const PlannedGroup planned =
      make_group(dir / "card", "IMG_0042", {{".JPG", photo}, {".XMP", "sidecar"}, {".dop", "dop"}},
                 "20240714_001");
  FolderIndexCache cache;
  const Decision decision = decide_group(DuplicatePolicy::hash_compare, planned, folder, {}, cache);
  EXPECT_EQ(decision.name, "DSC_0042");
  EXPECT_FALSE(decision.renamed);
  EXPECT_EQ(matches_of(decision),
            (std::vector<MemberMatch>{MemberMatch::same_image, MemberMatch::kept_sidecar, kNone}));
  EXPECT_EQ(destinations_of(decision),
            (std::vector<fs::path>{folder / "DSC_0042.jpg", folder / "DSC_0042.xmp",
                                   folder / "DSC_0042.dop"}));
  // The card's sidecar differs from the library's: a move keeps the originals.
  EXPECT_EQ(decision.originals, Originals::stay);
}

TEST(DecideGroup, FindsThePhotoUnderItsPlannedNameInAnotherCase) {
  TempDir dir;
  const fs::path folder = dir / "lib";
  write_file(folder / "20240714_001.jpg", jpeg("Exif rewritten", "image data of the photo"));
  const PlannedGroup planned =
      make_group(dir / "card", "IMG_0042", {{".JPG", jpeg("Exif", "image data of the photo")}},
                 "20240714_001");
  FolderIndexCache cache;
  const Decision decision = decide_group(DuplicatePolicy::hash_compare, planned, folder, {}, cache);
  EXPECT_EQ(decision.name, "20240714_001");
  EXPECT_FALSE(decision.renamed);
  EXPECT_EQ(matches_of(decision), std::vector<MemberMatch>{MemberMatch::same_image});
  EXPECT_EQ(destinations_of(decision), std::vector<fs::path>{folder / "20240714_001.jpg"});
  EXPECT_EQ(decision.originals, Originals::may_go);
}

TEST(DecideGroup, SidecarOnlyGroupKeepsADifferingSidecarWithoutSearching) {
  TempDir dir;
  const fs::path folder = dir / "lib";
  write_file(folder / "x.xmp", "edited in the library");
  write_file(folder / "other.xmp", "card sidecar");  // same bytes elsewhere: not searched
  const PlannedGroup planned =
      make_group(dir / "card", "x", {{".xmp", "card sidecar"}}, "x", {}, GroupKind::sidecar);
  FolderIndexCache cache;
  const Decision decision = decide_group(DuplicatePolicy::hash_compare, planned, folder, {}, cache);
  EXPECT_EQ(decision.name, "x");
  EXPECT_EQ(matches_of(decision), std::vector<MemberMatch>{MemberMatch::kept_sidecar});
}

TEST(NormalizeKeywords, TrimsPiecesAndDropsEmptiesAndRepeats) {
  EXPECT_EQ(normalize_keywords({"Places | France|Paris", "a||b", " | | ", "Holiday", "Holiday ",
                                "\u00A0Été\u2003", "a|b"}),
            (std::vector<std::string>{"Places|France|Paris", "a|b", "Holiday", "Été"}));
}

// --- execution -------------------------------------------------------------

struct Fixture {
  TempDir dir;
  Config config;
  std::atomic<bool> cancel{false};
  std::vector<ImportProgress> progress;

  Fixture() {
    config.source = dir / "card";
    config.destination = dir / "lib";
  }
  ExecutionReport execute(const ImportPlan& plan) {
    return execute_plan(config, plan, cancel,
                        [&](const ImportProgress& record) { progress.push_back(record); });
  }
  fs::path lib(const std::string& relative) const { return dir / "lib/2024/07/14" / relative; }
};

std::vector<FileStatus> statuses(const ExecutionReport& report) {
  std::vector<FileStatus> result;
  for (const FileOutcome& outcome : report.files) result.push_back(outcome.status);
  return result;
}

TEST(ExecutePlan, CopiesReportsProgressAndClaimsNames) {
  Fixture f;
  const ImportPlan plan = make_plan({
      make_group(f.dir / "card", "A", {{".NEF", "raw A"}, {".JPG", "jpeg A"}}, "photo"),
      // Planned under the same name (no sequence number in the template).
      make_group(f.dir / "card", "B", {{".nef", "raw B, different"}}, "PHOTO"),
  });
  const ExecutionReport report = f.execute(plan);
  ASSERT_EQ(statuses(report),
            (std::vector{FileStatus::copied, FileStatus::copied, FileStatus::renamed}));
  EXPECT_EQ(report.files[2].destination, f.lib("PHOTO_1.nef"));
  EXPECT_EQ(report.files[2].reason, RenameReason::same_import);
  EXPECT_EQ(report.files[2].wanted, f.lib("PHOTO.nef"));
  EXPECT_EQ(read_file(f.lib("photo.NEF")), "raw A");
  EXPECT_EQ(read_file(f.lib("PHOTO_1.nef")), "raw B, different");
  EXPECT_FALSE(report.cancelled);

  // Each file announced before it is copied, then the group's end; the last
  // record holds the final counts.
  ASSERT_FALSE(f.progress.empty());
  EXPECT_EQ(f.progress.front().current, f.dir / "card/A.NEF");
  EXPECT_EQ(f.progress.front().done_files, 0u);
  EXPECT_EQ(f.progress.back().done_files, 3u);
  EXPECT_EQ(f.progress.back().total_files, 3u);
  EXPECT_EQ(f.progress.back().done_bytes, plan.total_bytes);
  EXPECT_EQ(f.progress.back().current, f.dir / "card/B.nef");
  for (size_t i = 1; i < f.progress.size(); ++i) {
    EXPECT_GE(f.progress[i].done_bytes, f.progress[i - 1].done_bytes);
  }
}

TEST(ExecutePlan, EmptyPlanReportsNothing) {
  Fixture f;
  ImportPlan plan;
  plan.ignored = {f.dir / "card/notes.txt"};
  plan.excluded = {f.dir / "card/clip.MOV"};
  const ExecutionReport report = f.execute(plan);
  EXPECT_TRUE(report.files.empty());
  EXPECT_EQ(report.ignored, plan.ignored);
  EXPECT_EQ(report.excluded, plan.excluded);
  EXPECT_TRUE(f.progress.empty());
}

TEST(ExecutePlan, CancelLetsTheCurrentGroupFinish) {
  Fixture f;
  f.config.mode = Mode::move;
  std::vector<PlannedGroup> groups;
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    groups.push_back(make_group(f.dir / "card", "IMG_" + n,
                                {{".NEF", "raw " + n}, {".JPG", "jpg " + n}}, "photo_" + n));
  }
  const ImportPlan plan = make_plan(std::move(groups));
  const ExecutionReport report =
      execute_plan(f.config, plan, f.cancel, [&](const ImportProgress& p) {
        if (p.current == f.dir / "card/IMG_3.NEF") f.cancel = true;
      });
  EXPECT_TRUE(report.cancelled);
  ASSERT_EQ(report.files.size(), 6u);  // whole groups only
  EXPECT_TRUE(report.files[5].removed);
  EXPECT_TRUE(fs::exists(f.lib("photo_3.JPG")));
  EXPECT_FALSE(fs::exists(f.lib("photo_4.NEF")));
  EXPECT_TRUE(fs::exists(f.dir / "card/IMG_4.NEF"));

  Fixture g;
  g.cancel = true;
  const ExecutionReport none = g.execute(plan);
  EXPECT_TRUE(none.cancelled);
  EXPECT_TRUE(none.files.empty());
  EXPECT_TRUE(g.progress.empty());
}

// Files are written on a thread of their own, behind the decisions, and a
// batch holds hundreds of them. A cancel that comes while they are written
// stops the import within a few dozen files of where the writing is.
TEST(ExecutePlan, CancelWhileFilesAreWrittenStopsSoon) {
  Fixture f;
  std::vector<PlannedGroup> groups;
  const std::string bytes(128 << 10, 'x');
  for (int i = 1; i <= 300; ++i) {
    const std::string n = std::to_string(i);
    groups.push_back(make_group(f.dir / "card", "IMG_" + n,
                                {{".NEF", "raw " + n + bytes}, {".JPG", "jpg " + n}},
                                "photo_" + n));
  }
  const ImportPlan plan = make_plan(std::move(groups));
  uint64_t written_at_cancel = 0;
  const ExecutionReport report =
      execute_plan(f.config, plan, f.cancel, [&](const ImportProgress& p) {
        if (p.done_files > 0 && !f.cancel) {
          written_at_cancel = p.done_files;
          f.cancel = true;
        }
      });
  EXPECT_TRUE(report.cancelled);
  ASSERT_GT(report.files.size(), 0u);
  EXPECT_LE(report.files.size(), written_at_cancel + 100);
  EXPECT_EQ(report.files.size() % 2, 0u);  // whole groups only
  std::set<fs::path> written;
  for (const auto& entry : fs::recursive_directory_iterator(f.dir / "lib")) {
    if (entry.is_regular_file()) written.insert(entry.path());
  }
  std::set<fs::path> reported;
  for (const FileOutcome& outcome : report.files) {
    EXPECT_EQ(outcome.status, FileStatus::copied) << outcome.error;
    reported.insert(*outcome.destination);
  }
  EXPECT_EQ(written, reported);  // every copy reported, no part file left
}

// A file larger than a batch is copied on its own, block by block. A cancel
// that comes while it is copied stops the import within it: its part file is
// removed, nothing of its group is named in the library or reported, and
// its originals stay.
TEST(ExecutePlan, CancelInsideAFileLargerThanABatchStopsWithinIt) {
  Fixture f;
  f.config.mode = Mode::move;
  const std::string big(48 << 20, 'v');
  const ImportPlan plan = make_plan({
      make_group(f.dir / "card", "A", {{".JPG", "jpeg A"}}, "a"),
      make_group(f.dir / "card", "CLIP", {{".MOV", big}, {".THM", "thumbnail"}}, "clip"),
      make_group(f.dir / "card", "B", {{".JPG", "jpeg B"}}, "b"),
  });
  uint64_t bytes_at_cancel = 0;
  const ExecutionReport report =
      execute_plan(f.config, plan, f.cancel, [&](const ImportProgress& p) {
        if (!f.cancel && p.current == f.dir / "card/CLIP.MOV" && p.done_bytes > (4u << 20)) {
          bytes_at_cancel = p.done_bytes;
          f.cancel = true;
        }
      });
  ASSERT_GT(bytes_at_cancel, 0u);
  EXPECT_TRUE(report.cancelled);
  ASSERT_EQ(report.files.size(), 1u);
  EXPECT_EQ(report.files[0].source, (f.dir / "card/A.JPG").native());
  EXPECT_TRUE(report.files[0].removed);
  EXPECT_TRUE(fs::exists(f.dir / "card/CLIP.MOV"));
  EXPECT_TRUE(fs::exists(f.dir / "card/CLIP.THM"));
  EXPECT_TRUE(fs::exists(f.dir / "card/B.JPG"));
  std::vector<fs::path> in_library;
  for (const auto& entry : fs::recursive_directory_iterator(f.dir / "lib")) {
    if (entry.is_regular_file()) in_library.push_back(entry.path());
  }
  EXPECT_EQ(in_library, std::vector<fs::path>{f.lib("a.JPG")});
}

// A cancel that comes while a large file waits for its backup copy stops
// that copy inside the file: the library keeps its verified copy, the backup
// has neither the file nor a part file, and the originals stay.
TEST(ExecutePlan, CancelStopsALargeBackupCopyWithinIt) {
  Fixture f;
  f.config.mode = Mode::move;
  f.config.backup_destination = f.dir / "backup";
  const std::string big(48 << 20, 'v');
  const ImportPlan plan = make_plan({
      make_group(f.dir / "card", "CLIP", {{".MOV", big}, {".THM", "thumbnail"}}, "clip"),
  });
  const ExecutionReport report =
      execute_plan(f.config, plan, f.cancel, [&](const ImportProgress& p) {
        if (p.done_files >= 1) f.cancel = true;
      });
  ASSERT_TRUE(f.cancel);
  EXPECT_TRUE(fs::exists(f.dir / "card/CLIP.MOV"));
  EXPECT_TRUE(fs::exists(f.dir / "card/CLIP.THM"));
  EXPECT_EQ(fs::file_size(f.lib("clip.MOV")), big.size());
  std::vector<fs::path> in_backup;
  if (fs::exists(f.dir / "backup")) {
    for (const auto& entry : fs::recursive_directory_iterator(f.dir / "backup")) {
      if (entry.is_regular_file() && entry.path().extension() != ".THM")
        in_backup.push_back(entry.path());
    }
  }
  EXPECT_EQ(in_backup, std::vector<fs::path>{});
  bool found = false;
  for (const FileOutcome& outcome : report.files) {
    EXPECT_FALSE(outcome.removed) << outcome.source;
    if (outcome.source == (f.dir / "card/CLIP.MOV").native()) {
      found = true;
      EXPECT_EQ(outcome.status, FileStatus::error);
      EXPECT_EQ(outcome.error, "backup: cancelled");
    }
  }
  EXPECT_TRUE(found);
}

// A sidecar is named in the library only once every file of its photo has
// its name there: a photo whose JPEG fails its check leaves no sidecar
// behind to be imported again, beside it, by the next run. The RAW, verified,
// keeps its name; the originals all stay.
TEST(ExecutePlan, ASidecarTakesItsNameOnlyAfterItsPhotosFiles) {
  Fixture f;
  f.config.mode = Mode::move;
  f.config.backup_destination = f.dir / "backup";
  const ImportPlan plan = make_plan({
      make_group(f.dir / "card", "A",
                 {{".NEF", "raw A"}, {".JPG", "jpeg A"}, {".xmp", "sidecar A"}}, "a"),
      make_group(f.dir / "card", "B", {{".NEF", "raw B"}, {".xmp", "sidecar B"}}, "b"),
  });
  set_read_back_filter([&](const fs::path& part, std::span<char> block) {
    if (part == part_path(f.lib("a.JPG"), PartName::hidden)) block[0] ^= 1;
  });
  const ExecutionReport report = f.execute(plan);
  set_read_back_filter(nullptr);
  ASSERT_EQ(statuses(report), (std::vector{FileStatus::copied, FileStatus::error, FileStatus::error,
                                           FileStatus::copied, FileStatus::copied}));
  EXPECT_EQ(report.files[1].error, "checksum mismatch");
  EXPECT_EQ(report.files[2].error, "another file of its photo failed");
  EXPECT_FALSE(report.files[2].destination);
  EXPECT_TRUE(fs::exists(f.lib("a.NEF")));
  EXPECT_FALSE(fs::exists(f.lib("a.JPG")));
  EXPECT_FALSE(fs::exists(f.lib("a.xmp")));
  EXPECT_FALSE(fs::exists(f.dir / "backup/2024/07/14/a.xmp"));
  for (const char* name : {"A.NEF", "A.JPG", "A.xmp"}) {
    EXPECT_TRUE(fs::exists(f.dir / "card" / name)) << name;
  }
  EXPECT_EQ(read_file(f.lib("b.xmp")), "sidecar B");
  EXPECT_TRUE(report.files[3].removed && report.files[4].removed);
}

// Move mode deletes a group's originals only when every copy is right.
TEST(ExecutePlan, MoveModeKeepsOriginalsOfAnyGroupWithAFault) {
  Fixture f;
  f.config.mode = Mode::move;
  f.config.backup_destination = f.dir / "backup";
  f.config.duplicates = DuplicatePolicy::skip;
  // The backup already holds a different file for group C's RAW.
  write_file(f.dir / "backup/2024/07/14/c.NEF", "something else");
  // Group D's JPEG already has its name in the library.
  write_file(f.lib("d.JPG"), "older photo");
  // Group E's identical backup file is fine.
  write_file(f.dir / "backup/2024/07/14/e.NEF", "raw E");
  const ImportPlan plan = make_plan({
      make_group(f.dir / "card", "A", {{".NEF", "raw A"}, {".JPG", "jpeg A"}}, "a"),
      make_group(f.dir / "card", "B",
                 {{".NEF", "raw B"}, {".JPG", "jpeg B is corrupted on read-back"}}, "b"),
      make_group(f.dir / "card", "C", {{".NEF", "raw C"}, {".JPG", "jpeg C"}}, "c"),
      make_group(f.dir / "card", "D", {{".NEF", "raw D"}, {".JPG", "jpeg D"}}, "d"),
      make_group(f.dir / "card", "E", {{".NEF", "raw E"}}, "e"),
  });
  set_read_back_filter([&](const fs::path& part, std::span<char> block) {
    if (part == part_path(f.lib("b.JPG"), PartName::hidden)) block[0] ^= 1;
  });
  const ExecutionReport report = f.execute(plan);
  set_read_back_filter(nullptr);

  ASSERT_EQ(report.files.size(), 9u);
  // A: copied, backed up, originals gone.
  EXPECT_EQ(statuses(report)[0], FileStatus::copied);
  EXPECT_TRUE(report.files[0].removed && report.files[1].removed);
  EXPECT_FALSE(fs::exists(f.dir / "card/A.NEF"));
  EXPECT_EQ(read_file(f.dir / "backup/2024/07/14/a.JPG"), "jpeg A");
  // B: the JPEG's copy failed its check; the RAW copy stays, both originals stay.
  EXPECT_EQ(report.files[2].status, FileStatus::copied);
  EXPECT_EQ(report.files[3].status, FileStatus::error);
  EXPECT_EQ(report.files[3].error, "checksum mismatch");
  EXPECT_FALSE(report.files[3].destination);
  EXPECT_FALSE(fs::exists(f.lib("b.JPG")));
  EXPECT_TRUE(fs::exists(f.dir / "card/B.NEF") && fs::exists(f.dir / "card/B.JPG"));
  // C: a different file at the backup path.
  EXPECT_EQ(report.files[4].status, FileStatus::error);
  EXPECT_EQ(report.files[4].error, "backup: different file exists");
  EXPECT_EQ(report.files[4].destination, f.lib("c.NEF"));
  EXPECT_EQ(read_file(f.dir / "backup/2024/07/14/c.NEF"), "something else");
  EXPECT_TRUE(fs::exists(f.dir / "card/C.NEF") && fs::exists(f.dir / "card/C.JPG"));
  // D: skipped because a name exists; nothing copied, nothing deleted.
  EXPECT_EQ(statuses(report)[6], FileStatus::existing);
  EXPECT_EQ(statuses(report)[7], FileStatus::existing);
  EXPECT_TRUE(fs::exists(f.dir / "card/D.NEF"));
  EXPECT_EQ(read_file(f.lib("d.JPG")), "older photo");
  // E: backup already right.
  EXPECT_EQ(report.files[8].status, FileStatus::copied);
  EXPECT_TRUE(report.files[8].removed);
  for (const FileOutcome& outcome : report.files) {
    if (outcome.removed) {
      EXPECT_FALSE(fs::exists(outcome.source));
      ASSERT_TRUE(outcome.destination);
      EXPECT_TRUE(fs::exists(*outcome.destination));
    } else {
      EXPECT_TRUE(fs::exists(outcome.source)) << outcome.source;
    }
  }
}

// A plan of `count` RAW+JPEG pairs on `card`: IMG_<n>.NEF and IMG_<n>.JPG,
// holding "raw <n>" and "jpeg <n>", to be named photo_<n>.
ImportPlan raw_and_jpeg_plan(const fs::path& card, int count) {
  std::vector<PlannedGroup> groups;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    groups.push_back(
        make_group(card, "IMG_" + n, {{".NEF", "raw " + n}, {".JPG", "jpeg " + n}}, "photo_" + n));
  }
  return make_plan(std::move(groups));
}

// Enough groups for four batches of part files, so that one is flushed while
// another is read back: a bad read-back in the middle of the third fails its
// own file and keeps its group's originals, every other original goes once
// its copy is in place, and the rows keep plan order. No part file stays.
TEST(ExecutePlan, ManyGroupsAcrossBatchesKeepOrderAndFailAlone) {
  Fixture f;
  f.config.mode = Mode::move;
  constexpr int kGroups = 1600;
  constexpr int kBad = 1300;
  const ImportPlan plan = raw_and_jpeg_plan(f.dir / "card", kGroups);
  set_read_back_filter([&](const fs::path& part, std::span<char> block) {
    if (part == part_path(f.lib("photo_1300.NEF"), PartName::hidden)) block[0] ^= 1;
  });
  const ExecutionReport report = f.execute(plan);
  set_read_back_filter(nullptr);

  ASSERT_EQ(report.files.size(), 2u * kGroups);
  for (int i = 0; i < kGroups; ++i) {
    const std::string n = std::to_string(i);
    const FileOutcome& raw = report.files[2 * static_cast<size_t>(i)];
    const FileOutcome& jpeg = report.files[2 * static_cast<size_t>(i) + 1];
    ASSERT_EQ(raw.source, (f.dir / ("card/IMG_" + n + ".NEF")).native());
    ASSERT_EQ(jpeg.source, (f.dir / ("card/IMG_" + n + ".JPG")).native());
    if (i == kBad) {
      EXPECT_EQ(raw.status, FileStatus::error);
      EXPECT_EQ(raw.error, "checksum mismatch");
      EXPECT_FALSE(fs::exists(f.lib("photo_1300.NEF")));
      EXPECT_EQ(jpeg.status, FileStatus::copied);
      EXPECT_FALSE(raw.removed || jpeg.removed);
      EXPECT_TRUE(fs::exists(raw.source) && fs::exists(jpeg.source));
      continue;
    }
    EXPECT_EQ(raw.status, FileStatus::copied) << n;
    EXPECT_TRUE(raw.removed && jpeg.removed) << n;
    EXPECT_FALSE(fs::exists(raw.source));
    EXPECT_EQ(read_file(f.lib("photo_" + n + ".NEF")), "raw " + n);
    EXPECT_EQ(read_file(f.lib("photo_" + n + ".JPG")), "jpeg " + n);
  }
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(f.lib(""))) {
    EXPECT_FALSE(is_part_file_name(entry.path().filename().native())) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2u * kGroups - 1);
}

// Importing a card again finds every photo already there, from digests
// computed ahead of the decisions; a library file rewritten to the same size
// in between is not taken for the card's.
TEST(ExecutePlan, ImportingAgainFindsEveryPhotoButOneChangedInTheLibrary) {
  Fixture f;
  constexpr int kGroups = 300;
  const ImportPlan plan = raw_and_jpeg_plan(f.dir / "card", kGroups);
  const ExecutionReport first = f.execute(plan);
  ASSERT_EQ(first.files.size(), 2u * kGroups);
  for (const FileOutcome& outcome : first.files) ASSERT_EQ(outcome.status, FileStatus::copied);
  for (const int changed : {7, 150, 299}) {
    const std::string n = std::to_string(changed);
    write_file(f.lib("photo_" + n + ".NEF"), "RAW " + n);
  }

  const ExecutionReport again = f.execute(plan);
  ASSERT_EQ(again.files.size(), 2u * kGroups);
  for (int i = 0; i < kGroups; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    const FileOutcome& raw = again.files[2 * static_cast<size_t>(i)];
    const FileOutcome& jpeg = again.files[2 * static_cast<size_t>(i) + 1];
    if (i == 7 || i == 150 || i == 299) {
      EXPECT_EQ(raw.status, FileStatus::renamed);
      EXPECT_EQ(raw.destination, f.lib("photo_" + n + "_1.NEF"));
      EXPECT_EQ(read_file(f.lib("photo_" + n + "_1.NEF")), "raw " + n);
      EXPECT_EQ(read_file(f.lib("photo_" + n + ".NEF")), "RAW " + n);
    } else {
      EXPECT_EQ(raw.status, FileStatus::identical);
      EXPECT_EQ(jpeg.status, FileStatus::identical);
    }
  }
}

TEST(ExecutePlan, IdenticalGroupsAreRemovedInMoveModeButNotWithAChangedSidecar) {
  Fixture f;
  f.config.mode = Mode::move;
  f.config.keywords = {"Holiday"};
  write_file(f.lib("a.NEF"), "raw A");
  write_file(f.lib("a.JPG"), "jpeg A");
  write_file(f.lib("b.NEF"), "raw B");
  write_file(f.lib("b.xmp"), "sidecar B, edited in the library");
  const ImportPlan plan = make_plan({
      make_group(f.dir / "card", "A", {{".NEF", "raw A"}, {".JPG", "jpeg A"}}, "a"),
      make_group(f.dir / "card", "B", {{".NEF", "raw B"}, {".xmp", "sidecar B"}}, "b"),
  });
  const ExecutionReport report = f.execute(plan);
  EXPECT_EQ(statuses(report), (std::vector{FileStatus::identical, FileStatus::identical,
                                           FileStatus::identical, FileStatus::existing}));
  EXPECT_TRUE(report.files[0].removed && report.files[1].removed);
  EXPECT_FALSE(report.files[2].removed || report.files[3].removed);
  EXPECT_TRUE(fs::exists(f.dir / "card/B.NEF"));
  // Nothing written, so no keyword step.
  EXPECT_TRUE(report.sidecars.empty());
  EXPECT_EQ(read_file(f.lib("b.xmp")), "sidecar B, edited in the library");
  EXPECT_EQ(f.progress.back().done_bytes, plan.total_bytes);
}

TEST(ExecutePlan, OverwriteReplacesTheTakenMemberAndCopiesTheOther) {
  Fixture f;
  f.config.mode = Mode::move;
  f.config.duplicates = DuplicatePolicy::overwrite;
  write_file(f.lib("a.NEF"), "an older RAW");
  const ImportPlan plan =
      make_plan({make_group(f.dir / "card", "A", {{".NEF", "raw A"}, {".JPG", "jpeg A"}}, "a")});
  const ExecutionReport report = f.execute(plan);
  EXPECT_EQ(statuses(report), (std::vector{FileStatus::overwritten, FileStatus::copied}));
  EXPECT_EQ(read_file(f.lib("a.NEF")), "raw A");
  EXPECT_TRUE(report.files[0].removed && report.files[1].removed);
}

// Two photos of this card planned under one name: overwrite must not replace
// the first with the second, whose original move mode then deletes.
TEST(ExecutePlan, OverwriteNeverReplacesAFileOfTheSameImport) {
  Fixture f;
  f.config.mode = Mode::move;
  f.config.duplicates = DuplicatePolicy::overwrite;
  const ImportPlan plan = make_plan({
      make_group(f.dir / "card", "IMG_0001", {{".JPG", "first photo"}}, "20240714_183205"),
      make_group(f.dir / "card", "IMG_0002", {{".JPG", "second photo"}}, "20240714_183205"),
  });
  const ExecutionReport report = f.execute(plan);
  EXPECT_EQ(statuses(report), (std::vector{FileStatus::copied, FileStatus::renamed}));
  EXPECT_EQ(report.files[1].reason, RenameReason::same_import);
  EXPECT_EQ(read_file(f.lib("20240714_183205.JPG")), "first photo");
  EXPECT_EQ(read_file(f.lib("20240714_183205_1.JPG")), "second photo");
  EXPECT_TRUE(report.files[0].removed && report.files[1].removed);
}

TEST(ExecutePlan, APhotoFoundUnderAnotherNameIsNotCopiedAgain) {
  Fixture f;
  f.config.mode = Mode::move;
  write_file(f.lib("DSC_0042.jpg"), jpeg("Exif rewritten by another program", "the photo"));
  const ImportPlan plan = make_plan(
      {make_group(f.dir / "card", "IMG_0042",
                  {{".JPG", jpeg("Exif", "the photo")}, {".XMP", "sidecar"}}, "20240714_001")});
  const ExecutionReport report = f.execute(plan);
  ASSERT_EQ(statuses(report), (std::vector{FileStatus::identical, FileStatus::copied}));
  EXPECT_EQ(report.files[0].destination, f.lib("DSC_0042.jpg"));
  EXPECT_EQ(report.files[1].destination, f.lib("DSC_0042.XMP"));
  // Only the image data matched: the original keeps the camera's metadata,
  // which the library's copy lacks, and stays. Its sidecar, copied whole, goes.
  EXPECT_FALSE(report.files[0].removed);
  EXPECT_TRUE(report.files[0].keep_original);
  EXPECT_TRUE(fs::exists(f.dir / "card/IMG_0042.JPG"));
  EXPECT_TRUE(report.files[1].removed);
  EXPECT_FALSE(fs::exists(f.lib("DSC_0042.JPG")));
  EXPECT_EQ(read_file(f.lib("DSC_0042.XMP")), "sidecar");
}

// A card folder that lies inside the library: the photo found "already there"
// is the source file itself, and move mode must not delete it.
TEST(ExecutePlan, MoveModeKeepsASourceThatIsTheLibraryFile) {
  Fixture f;
  f.config.mode = Mode::move;
  f.config.source = f.dir / "lib/2024/07/14";
  const ImportPlan plan =
      make_plan({make_group(f.dir / "lib/2024/07/14", "IMG_0042",
                            {{".JPG", jpeg("Exif", "the only copy")}}, "20240714_001")});
  const ExecutionReport report = f.execute(plan);
  ASSERT_EQ(statuses(report), std::vector{FileStatus::identical});
  EXPECT_EQ(report.files[0].destination, f.lib("IMG_0042.JPG"));
  EXPECT_FALSE(report.files[0].removed);
  EXPECT_EQ(read_file(f.lib("IMG_0042.JPG")), jpeg("Exif", "the only copy"));
}

TEST(ExecutePlan, KeywordsCompleteACopiedSidecarOrCreateOne) {
  Fixture f;
  f.config.keywords = {"Places | France|Paris", "Holiday"};
  f.config.backup_destination = f.dir / "backup";
  const std::string camera_xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n  <rdf:Description "
      "rdf:about=\"\"/>\n </rdf:RDF>\n</x:xmpmeta>\n";
  const ImportPlan plan = make_plan({
      make_group(f.dir / "card", "A", {{".NEF", "raw A"}, {".xmp", camera_xmp}}, "a"),
      make_group(f.dir / "card", "B", {{".NEF", "raw B"}}, "b"),
      make_group(f.dir / "card", "C", {{".MOV", "video C"}}, "c", {"Videos"}, GroupKind::video),
  });
  const ExecutionReport report = f.execute(plan);
  ASSERT_EQ(report.sidecars.size(), 2u);
  EXPECT_EQ(report.sidecars[0].path, f.lib("a.xmp"));
  EXPECT_EQ(report.sidecars[0].action, SidecarAction::updated);
  EXPECT_EQ(report.sidecars[1].path, f.lib("b.xmp"));
  EXPECT_EQ(report.sidecars[1].action, SidecarAction::created);
  EXPECT_EQ(report.keywords_written, 1u);
  EXPECT_EQ(report.keywords_updated, 1u);
  EXPECT_EQ(report.keywords_skipped, 0u);
  EXPECT_NE(read_file(f.lib("a.xmp")).find("<rdf:li>Places|France|Paris</rdf:li>"),
            std::string::npos);
  EXPECT_EQ(read_file(f.dir / "card/A.xmp"), camera_xmp);  // the card is never touched
  // Backups: the completed sidecar as it is now, and the created one.
  EXPECT_EQ(read_file(f.dir / "backup/2024/07/14/a.xmp"), read_file(f.lib("a.xmp")));
  EXPECT_EQ(read_file(f.dir / "backup/2024/07/14/b.xmp"), read_file(f.lib("b.xmp")));
  EXPECT_FALSE(fs::exists(f.dir / "lib/Videos/c.xmp"));
}

TEST(ExecutePlan, AFailedCopyStillClaimsItsName) {
  Fixture f;
  PlannedGroup a = make_group(f.dir / "card", "A", {{".NEF", "raw A"}}, "photo");
  fs::remove(a.group.members[0].path);  // vanishes before the import reaches it
  const ImportPlan plan =
      make_plan({a, make_group(f.dir / "card", "B", {{".NEF", "raw B"}}, "photo")});
  const ExecutionReport report = f.execute(plan);
  EXPECT_EQ(statuses(report), (std::vector{FileStatus::error, FileStatus::renamed}));
  EXPECT_EQ(report.files[0].error, "No such file or directory");
  EXPECT_EQ(report.files[1].destination, f.lib("photo_1.NEF"));
  EXPECT_EQ(report.files[1].reason, RenameReason::same_import);
}

TEST(ExecutePlan, AFolderThatCannotBeWrittenFailsItsFilesOnly) {
  Fixture f;
  write_file(f.dir / "lib/2024", "a file where the year folder should be");
  const ImportPlan plan = make_plan({
      make_group(f.dir / "card", "A", {{".NEF", "raw A"}}, "a"),
      make_group(f.dir / "card", "B", {{".NEF", "raw B"}}, "b", {"2025"}),
  });
  f.config.mode = Mode::move;
  const ExecutionReport report = f.execute(plan);
  EXPECT_EQ(statuses(report), (std::vector{FileStatus::error, FileStatus::copied}));
  EXPECT_EQ(report.files[0].error, "Not a directory");
  EXPECT_TRUE(fs::exists(f.dir / "card/A.NEF"));
  EXPECT_TRUE(report.files[1].removed);
}

// Files the system refuses: an unreadable original and a library folder that
// cannot be written. Root may do anything, so this runs as an ordinary user
// in a child process.
TEST(ExecutePlan, RefusedFilesBecomeErrorRowsAndTheRestGoesOn) {
  Fixture f;
  f.config.mode = Mode::move;
  const ImportPlan plan = make_plan({
      make_group(f.dir / "card", "A", {{".NEF", "raw A"}, {".JPG", "jpeg A, unreadable"}}, "a"),
      make_group(f.dir / "card", "B", {{".NEF", "raw B"}}, "b", {"locked"}),
      make_group(f.dir / "card", "C", {{".NEF", "raw C"}}, "c"),
  });
  test::open_to_all_users(f.dir);
  fs::create_directories(f.dir / "lib/locked");
  fs::create_directories(f.dir / "lib/2024/07/14");
  for (const char* folder : {"card", "lib", "lib/2024", "lib/2024/07", "lib/2024/07/14"}) {
    fs::permissions(f.dir / folder, fs::perms::all);
  }
  fs::permissions(f.dir / "card/A.JPG", fs::perms::none);
  fs::permissions(f.dir / "lib/locked", fs::perms::owner_read | fs::perms::owner_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  const auto as_an_ordinary_user = [&] {
    test::become_unprivileged_user();
    const ExecutionReport report = f.execute(plan);
    const std::vector<FileStatus> expected = {FileStatus::copied, FileStatus::error,
                                              FileStatus::error, FileStatus::copied};
    return statuses(report) == expected && report.files[1].error == "Permission denied" &&
           report.files[2].error == "Permission denied" && !report.files[0].removed &&
           fs::exists(f.dir / "card/A.NEF") && fs::exists(f.dir / "card/B.NEF") &&
           report.files[3].removed && !fs::exists(f.dir / "card/C.NEF") &&
           fs::is_empty(f.dir / "lib/locked") && !fs::exists(f.lib("a.JPG")) &&
           !fs::exists(part_path(f.lib("a.JPG"), PartName::hidden));
  };
  EXPECT_EXIT(std::_Exit(as_an_ordinary_user() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A library on a small file system that fills up during the import.
TEST(ExecutePlan, AFullDiskFailsTheFilesThatDoNotFitAndKeepsTheirOriginals) {
  Fixture f;
  const fs::path library = f.dir / "small";
  fs::create_directories(library);
  if (::mount("tmpfs", library.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here (needs root): " << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{library};
  f.config.destination = library;
  f.config.mode = Mode::move;
  std::vector<PlannedGroup> groups;
  const std::string big(400 * 1024, 'x');
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    groups.push_back(make_group(f.dir / "card", "IMG_" + n, {{".NEF", big + n}}, "p" + n, {}));
  }
  const ExecutionReport report = f.execute(make_plan(std::move(groups)));
  ASSERT_EQ(report.files.size(), 4u);
  size_t failed = 0;
  for (const FileOutcome& outcome : report.files) {
    if (outcome.status == FileStatus::error) {
      ++failed;
      EXPECT_EQ(outcome.error, "No space left on device");
      EXPECT_FALSE(outcome.removed);
      EXPECT_TRUE(fs::exists(outcome.source));
    } else {
      EXPECT_EQ(outcome.status, FileStatus::copied);
      EXPECT_TRUE(outcome.removed);
      EXPECT_EQ(read_file(*outcome.destination).size(), big.size() + 1);
    }
  }
  EXPECT_GE(failed, 2u);
  // Nothing partial: only whole copies, no part file.
  for (const auto& entry : fs::directory_iterator(library)) {
    EXPECT_EQ(fs::file_size(entry.path()), big.size() + 1) << entry.path();
  }
}

}  // namespace
}  // namespace trovana
