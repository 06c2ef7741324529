// Imports through the real trovana-cli, on copies of real camera files, in the
// cases where a photo could be lost or filed under another photo's name: move
// mode over a library copy whose metadata another program stripped, backup
// folders that give no second copy, two cards shot in the same second, a
// second import into a library in use, part files left by an interrupted
// import, names at the file system's length limit, and a completed sidecar's
// permissions.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli_process.h"
#include "temp_dir.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::CliRun;
using test::run_cli;

// Runs an import with these settings (source and destination always given)
// and returns the run; --json, so that stdout holds the summary.
CliRun import(const TempDir& dir, const fs::path& card, const fs::path& library,
              const Json& extra = Json::object()) {
  Json settings = Json::object();
  settings["source"] = card.string();
  settings["destination"] = library.string();
  for (const auto& [key, value] : extra.items()) settings[key] = value;
  const fs::path file = dir / "settings.json";
  write_file(file, settings.dump());
  return run_cli({"--json", file.string()}, dir / "run");
}

// Copies a real camera file into a test's card under `name`.
fs::path copy_real(const std::string& relative, const fs::path& card, const std::string& name) {
  const fs::path to = card / name;
  fs::create_directories(to.parent_path());
  fs::copy_file(test::realdata_dir() / relative, to);
  return to;
}

// Every file under `root`, hidden ones included, by relative path.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(entry.path().lexically_relative(root).string());
  }
  return files;
}

// The summary's file rows by source path (display form), keyword sidecar rows
// by destination.
std::map<std::string, Json> rows_by_source(const Json& summary) {
  std::map<std::string, Json> rows;
  for (const Json& row : summary["rows"]) {
    const std::string key =
        row["src"] == "" ? "xmp:" + row["dst"].get<std::string>() : row["src"].get<std::string>();
    rows[key] = row;
  }
  return rows;
}

int mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Another program strips every metadata segment from the library's JPEG: the
// image data is the same, the date, camera and GPS position are gone. A move
// import of the card then finds the photo identical, but its original is the
// only file left holding that metadata: it stays on the card. A photo whose
// library copy is byte for byte the card's still has its original removed.
TEST(CliImportSafety, MoveKeepsAnOriginalWhoseMetadataTheLibraryLacks) {
  TempDir dir;
  const fs::path card = dir / "card";
  const fs::path stripped_card =
      copy_real("jpeg/metadata-extractor-images/Apple iPhone 4.jpg", card, "DCIM/IMG_0001.JPG");
  const fs::path kept_card =
      copy_real("jpeg/metadata-extractor-images/Canon EOS 7D.jpg", card, "DCIM/IMG_0002.JPG");
  const std::string original = read_file(stripped_card);
  const fs::path library = dir / "library";

  const CliRun first = import(dir, card, library);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto copied = rows_by_source(Json::parse(first.out));
  const fs::path stripped = library / copied.at("DCIM/IMG_0001.JPG")["dst"].get<std::string>();
  const fs::path untouched = library / copied.at("DCIM/IMG_0002.JPG")["dst"].get<std::string>();
  const std::string command = "exiftool -q -all= -overwrite_original '" + stripped.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string without_metadata = read_file(stripped);
  ASSERT_LT(without_metadata.size(), original.size());

  const fs::path backup = dir / "backup";
  const CliRun move =
      import(dir, card, library, {{"mode", "move"}, {"backup_destination", backup.string()}});
  ASSERT_EQ(move.status, 0) << move.err;
  const Json summary = Json::parse(move.out);
  const auto rows = rows_by_source(summary);
  const Json& kept = rows.at("DCIM/IMG_0001.JPG");
  EXPECT_EQ(kept["status"], "identical") << kept.dump();
  EXPECT_EQ(kept["removed"], false) << kept.dump();
  EXPECT_EQ(read_file(stripped_card), original);     // date, camera and GPS position still there
  EXPECT_EQ(read_file(stripped), without_metadata);  // nothing copied over the library's file

  const Json& removed = rows.at("DCIM/IMG_0002.JPG");
  EXPECT_EQ(removed["status"], "identical") << removed.dump();
  EXPECT_EQ(removed["removed"], true) << removed.dump();
  EXPECT_FALSE(fs::exists(kept_card));
  EXPECT_EQ(read_file(backup / removed["dst"].get<std::string>()), read_file(untouched));
  EXPECT_EQ(summary["removed"], 1);
}

// Backup folders that would give no second copy, or that a later import
// would read as new photos, are refused before anything is read or written,
// also when a path reaches there through ".." or a link.
TEST(CliImportSafety, BackupThatGivesNoSecondCopyIsRefused) {
  TempDir dir;
  const fs::path card = dir / "card";
  copy_real("jpeg/metadata-extractor-images/Canon EOS 7D.jpg", card, "DCIM/IMG_0001.JPG");
  const fs::path library = dir / "photos/library";
  fs::create_directories(dir / "photos");
  fs::create_directory_symlink(dir / "photos", dir / "link-to-photos");
  fs::create_directory_symlink(card, dir / "link-to-card");
  struct Case {
    const char* name;
    std::string destination;
    std::string backup;
    const char* message;
  };
  const std::string lib = library.string();
  const Case cases[] = {
      {"backup is the destination", lib, lib, "backup is inside destination"},
      {"backup written with a trailing slash", lib, lib + "/", "backup is inside destination"},
      {"backup inside the destination", lib, lib + "/Backup", "backup is inside destination"},
      {"backup through a link to the destination", lib, (dir / "link-to-photos/library").string(),
       "backup is inside destination"},
      {"backup holding the destination", lib, (dir / "photos").string(),
       "destination is inside backup"},
      {"backup inside the card", lib, (card / "backup").string(), "backup is inside source"},
      {"backup through a link into the card", lib, (dir / "link-to-card/backup").string(),
       "backup is inside source"},
      {"destination through '..' into the card", (dir / "photos/../card/library").string(),
       (dir / "backup").string(), "destination is inside source"},
      {"destination through a link into the card", (dir / "link-to-card/library").string(),
       (dir / "backup").string(), "destination is inside source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun run = import(dir, card, c.destination, {{"backup_destination", c.backup}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string("trovana-cli: ") + c.message + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(library));
    EXPECT_EQ(files_under(card), std::set<std::string>{"DCIM/IMG_0001.JPG"});
  }

  // A backup beside the library, whose name merely begins with its name, is
  // a second copy.
  const CliRun accepted = import(dir, card, library, {{"backup_destination", lib + "2"}});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(files_under(library), files_under(lib + "2"));
  EXPECT_EQ(files_under(library).size(), 1u);
}

// Two cards from two cameras, each with a photo shot in the same second:
// both plan the same name. The second card's RAW and its sidecar take a new
// name of their own, its keywords go into its own sidecar, and the first
// photo's files are left as they were. Imported again, the second card is
// found in the library under its new name.
TEST(CliImportSafety, PhotosShotInTheSameSecondOnTwoCardsKeepTheirOwnNames) {
  TempDir dir;
  const fs::path first_card = dir / "card1";
  const fs::path second_card = dir / "card2";
  copy_real("raw/exiftool/CanonRaw.cr2", first_card, "DCIM/IMG_0001.CR2");
  copy_real("raw/exiftool/DNG.dng", second_card, "DCIM/IMG_7000.DNG");
  copy_real("sidecar/exifr__P1/IMG_5910.xmp", second_card, "DCIM/IMG_7000.xmp");
  const fs::path library = dir / "library";
  const fs::path folder = library / "2005/08/03";
  const std::string base = "20050803_185918_001";

  const CliRun first = import(dir, first_card, library, {{"keywords", {"First card"}}});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(files_under(folder), (std::set<std::string>{base + ".CR2", base + ".xmp"}));
  const std::string first_sidecar = read_file(folder / (base + ".xmp"));

  const CliRun second = import(dir, second_card, library, {{"keywords", {"Second card"}}});
  ASSERT_EQ(second.status, 0) << second.err;
  const auto rows = rows_by_source(Json::parse(second.out));
  for (const auto& [src, name] : {std::pair{"DCIM/IMG_7000.DNG", base + "_1.DNG"},
                                  std::pair{"DCIM/IMG_7000.xmp", base + "_1.xmp"}}) {
    const Json& row = rows.at(src);
    EXPECT_EQ(row["status"], "renamed") << row.dump();
    EXPECT_EQ(row["dst"], "2005/08/03/" + name) << row.dump();
    EXPECT_EQ(row["reason"], "different_content") << row.dump();
    EXPECT_EQ(row["wanted"], "2005/08/03/" + base + ".DNG") << row.dump();
  }
  EXPECT_EQ(rows.at("xmp:2005/08/03/" + base + "_1.xmp")["status"], "xmp_updated");
  EXPECT_EQ(read_file(folder / (base + ".xmp")), first_sidecar);
  const std::string second_sidecar = read_file(folder / (base + "_1.xmp"));
  EXPECT_NE(second_sidecar.find("<rdf:li>Second card</rdf:li>"), std::string::npos);
  EXPECT_EQ(second_sidecar.find("First card"), std::string::npos);
  EXPECT_EQ(files_under(folder), (std::set<std::string>{base + ".CR2", base + ".xmp",
                                                        base + "_1.DNG", base + "_1.xmp"}));

  // The sidecar in the library holds the keywords now: it is kept as it is.
  const CliRun again = import(dir, second_card, library);
  ASSERT_EQ(again.status, 0) << again.err;
  const auto found = rows_by_source(Json::parse(again.out));
  EXPECT_EQ(found.at("DCIM/IMG_7000.DNG")["status"], "identical");
  EXPECT_EQ(found.at("DCIM/IMG_7000.DNG")["dst"], "2005/08/03/" + base + "_1.DNG");
  EXPECT_EQ(found.at("DCIM/IMG_7000.xmp")["status"], "existing");
  EXPECT_EQ(files_under(folder).size(), 4u);
}

// Holds an flock on a folder for the test, as a running import does.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// While one import writes to a library (or a backup folder), another one is
// refused at once, with exit status 2, and writes nothing.
TEST(CliImportSafety, SecondImportIntoALibraryInUseIsRefused) {
  TempDir dir;
  const fs::path card = dir / "card";
  copy_real("jpeg/metadata-extractor-images/Canon EOS 7D.jpg", card, "DCIM/IMG_0001.JPG");
  const fs::path library = dir / "library";
  const fs::path backup = dir / "backup";
  fs::create_directories(library);
  fs::create_directories(backup);
  const Json with_backup = {{"backup_destination", backup.string()}, {"mode", "move"}};
  {
    HeldLock held(library);
    ASSERT_TRUE(held.locked());
    const CliRun run = import(dir, card, library, with_backup);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.ends_with("\ntrovana-cli: destination is in use by another import\n"))
        << run.err;
    EXPECT_EQ(run.out, "");
  }
  {
    HeldLock held(backup);
    ASSERT_TRUE(held.locked());
    const CliRun run = import(dir, card, library, with_backup);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.ends_with("\ntrovana-cli: backup is in use by another import\n"))
        << run.err;
  }
  EXPECT_EQ(files_under(library), std::set<std::string>{});
  EXPECT_EQ(files_under(backup), std::set<std::string>{});
  EXPECT_EQ(files_under(card), std::set<std::string>{"DCIM/IMG_0001.JPG"});

  // Once the other import has let go, the import runs.
  const CliRun run = import(dir, card, library, with_backup);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["removed"], 1);
}

// Two real trovana-cli processes: the second, started while the first
// imports a generated card, is refused at once; the first completes.
TEST(CliImportSafety, ConcurrentImportsIntoOneLibrary) {
  TempDir dir;
  const fs::path card = dir / "card";
  const std::string command = std::string(TROVANA_MAKE_CARD_PATH) + " '" + card.string() +
                              "' --photos 300 --raw-size 400000 --jpeg-size 100000 --seed 7";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const fs::path library = dir / "library";
  Json settings = {{"source", card.string()}, {"destination", library.string()}};
  write_file(dir / "settings.json", settings.dump());
  const test::CliProcess running =
      test::start_cli({"--json", (dir / "settings.json").string()}, dir / "run1");
  for (int i = 0; i < 3000 && read_file(running.err_path).find("/600 files") == std::string::npos;
       ++i) {
    ::usleep(10000);
  }
  const CliRun refused = run_cli({"--json", (dir / "settings.json").string()}, dir / "run2");
  // Refused at once: the first import is still at work.
  EXPECT_TRUE(test::still_running(running));
  const CliRun completed = test::finish_cli(running);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.err.ends_with("\ntrovana-cli: destination is in use by another import\n"))
      << refused.err;
  ASSERT_EQ(completed.status, 0) << completed.err;
  EXPECT_EQ(Json::parse(completed.out)["errors"], Json::array());
  EXPECT_EQ(files_under(library).size(), 600u);
}

// Part files left by a killed import, under names no later import writes
// again, are removed from the folders an import writes to (and only there),
// and a keyword sidecar that never reached the backup is copied there.
TEST(CliImportSafety, LeftoversOfAnInterruptedImportAreCleared) {
  TempDir dir;
  const fs::path card = dir / "card";
  copy_real("jpeg/metadata-extractor-images/Canon EOS 7D.jpg", card, "DCIM/IMG_0001.JPG");
  const fs::path library = dir / "library";
  const fs::path backup = dir / "backup";
  const Json settings = {{"backup_destination", backup.string()}, {"keywords", {"Holiday"}}};
  const CliRun first = import(dir, card, library, settings);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string photo = "2010/12/12/20101212_124135_001.JPG";
  const std::string sidecar = "2010/12/12/20101212_124135_001.xmp";
  ASSERT_EQ(files_under(library), (std::set<std::string>{photo, sidecar}));
  ASSERT_EQ(files_under(backup), files_under(library));

  // What a kill leaves: part files of copies and of a sidecar completion, in
  // the library and the backup, and a sidecar created but not yet backed up.
  const std::vector<std::string> leftovers = {
      "2010/12/12/.20101212_124135_002.JPG.trovana-part",
      "2010/12/12/20101212_124135_002.xmp.trovana-part",
  };
  for (const std::string& part : leftovers) {
    write_file(library / part, "half a file");
    write_file(backup / part, "half a file");
  }
  write_file(library / "2001/01/01/.elsewhere.JPG.trovana-part", "not written to by this import");
  write_file(library / "2010/12/12/notes.trovana-part", "not a name this program gives");
  fs::remove(backup / sidecar);

  const CliRun again = import(dir, card, library, settings);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("removed 4 part files left by an interrupted import\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(files_under(library),
            (std::set<std::string>{photo, sidecar, "2001/01/01/.elsewhere.JPG.trovana-part",
                                   "2010/12/12/notes.trovana-part"}));
  EXPECT_EQ(files_under(backup), (std::set<std::string>{photo, sidecar}));
  EXPECT_EQ(read_file(backup / sidecar), read_file(library / sidecar));
  EXPECT_EQ(Json::parse(again.out)["part_files_removed"], 4);
}

// A file name of 255 bytes, the most the file system takes, is imported
// under that name, into the library and the backup, and its sidecar is
// completed with the keywords; no part file stays.
TEST(CliImportSafety, NamesAtTheLengthLimitAreImported) {
  TempDir dir;
  const fs::path card = dir / "card";
  const std::string stem(251, 'n');
  copy_real("sidecar/exifr__P1/IMG_5910.jpg", card, "DCIM/" + stem + ".jpg");
  copy_real("sidecar/exifr__P1/IMG_5910.xmp", card, "DCIM/" + stem + ".xmp");
  const fs::path library = dir / "library";
  const fs::path backup = dir / "backup";
  const CliRun run = import(dir, card, library,
                            {{"filename_template", "{Name}"},
                             {"backup_destination", backup.string()},
                             {"keywords", {"Long|Names"}}});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json summary = Json::parse(run.out);
  EXPECT_EQ(summary["errors"], Json::array());
  EXPECT_EQ(summary["copied"], 2);
  EXPECT_EQ(summary["keywords_updated"], 1);
  const std::set<std::string> expected = {"2015/06/11/" + stem + ".jpg",
                                          "2015/06/11/" + stem + ".xmp"};
  EXPECT_EQ(files_under(library), expected);
  EXPECT_EQ(files_under(backup), expected);
  EXPECT_EQ(read_file(library / ("2015/06/11/" + stem + ".jpg")),
            read_file(card / ("DCIM/" + stem + ".jpg")));
  EXPECT_NE(
      read_file(library / ("2015/06/11/" + stem + ".xmp")).find("<rdf:li>Long|Names</rdf:li>"),
      std::string::npos);
}

// A sidecar in the library that its owner made private stays private when an
// import completes it with keywords.
TEST(CliImportSafety, CompletedSidecarKeepsItsPermissions) {
  TempDir dir;
  const fs::path card = dir / "card";
  copy_real("sidecar/exifr__P1/IMG_5910.jpg", card, "DCIM/IMG_5910.jpg");
  copy_real("sidecar/exifr__P1/IMG_5910.xmp", card, "DCIM/IMG_5910.xmp");
  const fs::path library = dir / "library";
  const CliRun first = import(dir, card, library);
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path folder = library / "2015/06/11";
  const fs::path sidecar = folder / "20150611_102926_001.xmp";
  ASSERT_TRUE(fs::exists(sidecar));
  ASSERT_EQ(::chmod(sidecar.c_str(), 0600), 0);
  // The photo went missing from the library; the import brings it back and
  // completes the sidecar that stayed.
  fs::remove(folder / "20150611_102926_001.jpg");

  const CliRun second = import(dir, card, library, {{"keywords", {"Private"}}});
  ASSERT_EQ(second.status, 0) << second.err;
  const auto rows = rows_by_source(Json::parse(second.out));
  EXPECT_EQ(rows.at("DCIM/IMG_5910.jpg")["status"], "copied");
  EXPECT_EQ(rows.at("DCIM/IMG_5910.xmp")["status"], "identical");
  EXPECT_EQ(rows.at("xmp:2015/06/11/20150611_102926_001.xmp")["status"], "xmp_updated");
  EXPECT_NE(read_file(sidecar).find("<rdf:li>Private</rdf:li>"), std::string::npos);
  EXPECT_EQ(mode_of(sidecar), 0600);
}

}  // namespace
}  // namespace trovana
