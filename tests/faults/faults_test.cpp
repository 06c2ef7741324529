// Runs trovana-cli on a small hand-made card with the fault library preloaded
// (fault_shim.cpp), so that one call on one file fails or returns damaged
// bytes: a read of the source, the part file's creation, writes, flush, time,
// close and rename, its read-back, the backup copy, the removal of originals
// and the keyword sidecar. Each run checks what the user is promised: the file
// is an error row with the system's text or "checksum mismatch", no part file
// and nothing partial stays under any name, every other file is imported byte
// for byte, a photo keeps all its originals unless every copy of it is right,
// and the program exits with status 1.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli_process.h"
#include "file_time.h"
#include "fixtures.h"
#include "temp_dir.h"
#include "transfer/part_file.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::CliRun;

// The fault to inject: the shim's settings (see fault_shim.cpp).
struct FaultEnv {
  std::string op;
  std::string path;         // a path matches when it ends with this text
  std::string error;        // an errno name, or "flip"
  int nth = 0;              // 0: every matching call
  std::string target = {};  // the file "append", "replace" and "fifo" alter
  int stall_seconds = 0;    // how long "stall" waits (0: the shim's own)
};

// The environment that preloads the shim with `fault`; its log goes to
// work/fault-log. The shim is not built with the address sanitizer, so a
// sanitized program is told not to insist on coming first.
std::vector<std::string> fault_env(const FaultEnv& fault, const fs::path& work) {
  std::vector<std::string> env;
  const char* preload = std::getenv("LD_PRELOAD");
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  env.push_back("LD_PRELOAD=" + std::string(TROVANA_FAULT_SHIM_PATH) +
                (preload && *preload ? ":" + std::string(preload) : ""));
  env.push_back(
      "ASAN_OPTIONS=" + (asan_options && *asan_options ? std::string(asan_options) + ":" : "") +
      "verify_asan_link_order=0");
  env.push_back("TROVANA_FAULT_OP=" + fault.op);
  env.push_back("TROVANA_FAULT_PATH=" + fault.path);
  env.push_back("TROVANA_FAULT_ERRNO=" + fault.error);
  env.push_back("TROVANA_FAULT_NTH=" + std::to_string(fault.nth));
  env.push_back("TROVANA_FAULT_LOG=" + (work / "fault-log").string());
  if (!fault.target.empty()) env.push_back("TROVANA_FAULT_TARGET=" + fault.target);
  if (fault.stall_seconds > 0) {
    env.push_back("TROVANA_FAULT_STALL=" + std::to_string(fault.stall_seconds));
  }
  return env;
}

// Runs trovana-cli with `args`, its output in files under `work`; with
// `fault`, the shim is preloaded (see fault_env). A run that has not ended
// after `time_limit` is killed, and the test fails.
CliRun run_cli(const std::vector<std::string>& args, const fs::path& work,
               const std::optional<FaultEnv>& fault = std::nullopt,
               std::optional<std::chrono::seconds> time_limit = std::nullopt) {
  test::CliOptions options;
  if (fault) options.env = fault_env(*fault, work);
  options.time_limit = time_limit;
  return test::run_cli(args, work, options);
}

// Bytes that no flipped bit can leave unchanged in a hash by chance.
std::string noise(size_t size, uint32_t seed, std::string_view head = {}) {
  std::string bytes(head);
  uint32_t state = seed;
  while (bytes.size() < size) {
    state = state * 1664525u + 1013904223u;
    bytes.push_back(static_cast<char>(state >> 24));
  }
  return bytes;
}

// The file at `path` holds exactly `bytes`; the failure names the sizes and
// the first differing offset, never the bytes, which may be megabytes.
::testing::AssertionResult holds(const fs::path& path, const std::string& bytes) {
  if (!fs::exists(path)) return ::testing::AssertionFailure() << path << " does not exist";
  const std::string actual = read_file(path);
  if (actual == bytes) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < bytes.size() && actual[at] == bytes[at]) ++at;
  return ::testing::AssertionFailure()
         << path << " holds " << actual.size() << " bytes, not the " << bytes.size()
         << " expected; they differ from offset " << at;
}

// Every file under `root`, hidden ones included, by relative path.
std::set<std::string> all_files(const fs::path& root) {
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(entry.path().lexically_relative(root).string());
  }
  return files;
}

constexpr std::string_view kSidecar =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmp:Rating=\"3\"/>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n";

// Where a fault is aimed, relative to the file it concerns.
enum class Target {
  source,          // the file on the card
  library_part,    // its part file in the library
  library_file,    // its copy in the library (the backup copy reads it)
  library_folder,  // the library folder it goes to
  backup_part,     // its part file in the backup
};

// A card of three photos on three days: a RAW+JPEG pair with its sidecar, a
// lone JPEG and a RAW of 33 MiB (too large for a batch, so that the copy sends
// and reads back windows of 8 MiB while it writes), imported into `library`.
class FaultImport : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = dir_ / "card";
    library_ = dir_ / "library";
    backup_ = dir_ / "backup";
    const std::vector<uint8_t> tiff = test::tiff_bytes({"2024:07:14 09:00:00", "Canon", "EOS"});
    add("DCIM/100TEST/IMG_0001.CR2",
        noise(200 * 1024, 1,
              std::string_view(reinterpret_cast<const char*>(tiff.data()), tiff.size())),
        14, 9);
    add("DCIM/100TEST/IMG_0001.JPG", noise(300 * 1024, 2, "\xFF\xD8\xFF\xE0"), 14, 9);
    // Edited after the shot, as sidecars are: alone, it would be named from
    // its own time, not the photo's.
    add("DCIM/100TEST/IMG_0001.xmp", std::string(kSidecar), 14, 12);
    add("DCIM/100TEST/IMG_0002.JPG", noise(150 * 1024, 3, "\xFF\xD8\xFF\xE0"), 15, 10);
    add("DCIM/100TEST/IMG_0003.NEF", noise((33 << 20) + 12345, 4), 16, 11);
    plan_destinations();
  }

  void add(const std::string& relative, const std::string& bytes, int day, int hour) {
    write_file(card_ / relative, bytes);
    test::set_modified_time(card_ / relative, test::at_utc({2024, 7, day, hour}));
    originals_[relative] = bytes;
  }

  // The library path of each card file and the groups, from a dry run.
  void plan_destinations() {
    write_settings(Json::object());
    const CliRun run = run_cli({"--dry-run", "--json", settings_.string()}, dir_ / "plan");
    ASSERT_EQ(run.status, 0) << run.err;
    const Json plan = Json::parse(run.out);
    for (const Json& group : plan["groups"]) {
      std::vector<std::string> members;
      for (const Json& member : group["members"]) {
        const std::string source =
            fs::path(member["source"].get<std::string>()).lexically_relative(card_).string();
        destinations_[source] =
            (fs::path(group["folder"].get<std::string>()) / member["name"].get<std::string>())
                .string();
        members.push_back(source);
      }
      groups_.push_back(members);
    }
    ASSERT_EQ(destinations_.size(), originals_.size()) << run.out;
    ASSERT_EQ(groups_.size(), 3u) << run.out;
  }

  void write_settings(const Json& extra) {
    Json settings = Json::object();
    settings["source"] = card_.string();
    settings["destination"] = library_.string();
    settings["date_fallback"] = "modified";
    for (const auto& [key, value] : extra.items()) settings[key] = value;
    settings_ = dir_ / "settings.json";
    write_file(settings_, settings.dump());
  }

  const std::vector<std::string>& group_of(const std::string& file) const {
    for (const auto& group : groups_) {
      for (const auto& member : group) {
        if (member == file) return group;
      }
    }
    throw std::logic_error("no group holds " + file);
  }

  std::string aim(Target target, const std::string& file) const {
    const fs::path destination = destinations_.at(file);
    switch (target) {
      case Target::source:
        return (card_ / file).string();
      case Target::library_part:
        return part_path(library_ / destination, PartName::hidden).string();
      case Target::library_file:
        return (library_ / destination).string();
      case Target::library_folder:
        return (library_ / destination.parent_path()).string();
      case Target::backup_part:
        return part_path(backup_ / destination, PartName::hidden).string();
    }
    return {};
  }

  // Runs the import with the fault, checks that the shim really struck, and
  // returns the summary.
  Json import(const FaultEnv& fault, CliRun& run,
              std::optional<std::chrono::seconds> time_limit = std::nullopt) {
    run = run_cli({"--json", settings_.string()}, dir_ / "run", fault, time_limit);
    EXPECT_NE(read_file(dir_ / "run/fault-log"), "")
        << "the fault never struck: " << fault.op << " on " << fault.path;
    // Throwing fails the test, without a summary to look at.
    if (run.out.empty()) throw std::runtime_error("no summary; stderr: " + run.err);
    return Json::parse(run.out);
  }

  static const Json* row_of(const Json& summary, const std::string& file) {
    for (const Json& row : summary["rows"]) {
      if (row["src"] == file) return &row;
    }
    return nullptr;
  }

  TempDir dir_;
  fs::path card_;
  fs::path library_;
  fs::path backup_;
  fs::path settings_;
  std::map<std::string, std::string> originals_;     // card-relative path -> bytes
  std::map<std::string, std::string> destinations_;  // card-relative path -> library-relative
  std::vector<std::vector<std::string>> groups_;
};

enum class Mode { copy, copy_with_backup, move_with_backup };

std::string mode_name(Mode mode) {
  switch (mode) {
    case Mode::copy:
      return "Copy";
    case Mode::copy_with_backup:
      return "CopyWithBackup";
    case Mode::move_with_backup:
      return "MoveWithBackup";
  }
  return "";
}

Json mode_settings(Mode mode, const fs::path& backup) {
  Json settings = Json::object();
  settings["mode"] = mode == Mode::move_with_backup ? "move" : "copy";
  if (mode != Mode::copy) settings["backup_destination"] = backup.string();
  return settings;
}

// A fault that costs one file its copy (or its backup copy).
struct FileFault {
  const char* name;
  const char* file;  // card-relative
  Target target;
  const char* op;
  const char* error;
  int nth;
  const char* detail;  // the file's row detail; any text when null
};

std::ostream& operator<<(std::ostream& out, const FileFault& fault) { return out << fault.name; }

constexpr const char* kPairJpeg = "DCIM/100TEST/IMG_0001.JPG";
constexpr const char* kLoneJpeg = "DCIM/100TEST/IMG_0002.JPG";
constexpr const char* kLargeRaw = "DCIM/100TEST/IMG_0003.NEF";

// Faults on the library copy. Bytes damaged on their way from the card are
// not among them: the copy hashes what it read, so a bad read of the source
// cannot be told from the source's own bytes.
const FileFault kLibraryFaults[] = {
    {"SourceCannotBeOpened", kLoneJpeg, Target::source, "open", "EACCES", 0, "Permission denied"},
    {"SourceReadFails", kPairJpeg, Target::source, "read", "EIO", 0, "Input/output error"},
    {"SecondSourceReadFails", kLargeRaw, Target::source, "read", "EIO", 2, "Input/output error"},
    {"PartCannotBeCreated", kPairJpeg, Target::library_part, "open", "EACCES", 1,
     "Permission denied"},
    {"PartWriteFails", kPairJpeg, Target::library_part, "write", "ENOSPC", 0,
     "No space left on device"},
    {"PartWriteAcceptsNothing", kPairJpeg, Target::library_part, "write", "zero", 1,
     "write accepted zero bytes"},
    {"LaterPartWriteFails", kLargeRaw, Target::library_part, "write", "EDQUOT", 10,
     "Disk quota exceeded"},
    {"PartFlushFails", kPairJpeg, Target::library_part, "fsync", "EIO", 0, "Input/output error"},
    {"PartTimeCannotBeSet", kLoneJpeg, Target::library_part, "futimens", "EPERM", 0,
     "Operation not permitted"},
    {"PartCloseReportsLostWrite", kPairJpeg, Target::library_part, "close", "EIO", 1,
     "Input/output error"},
    {"RenameFails", kPairJpeg, Target::library_part, "rename", "EIO", 0, "Input/output error"},
    {"FallbackRenameFails", kLoneJpeg, Target::library_part, "rename", "EINVAL", 0,
     "Invalid argument"},
    {"ReadBackFails", kPairJpeg, Target::library_part, "pread", "EIO", 0, "Input/output error"},
    {"ReadBackOfFirstWindowFails", kLargeRaw, Target::library_part, "pread", "EIO", 1,
     "Input/output error"},
    {"ReadBackOfLastPieceFails", kLargeRaw, Target::library_part, "pread", "EIO", 33,
     "Input/output error"},
    {"ReadBackEndsEarly", kPairJpeg, Target::library_part, "pread", "eof", 1, "checksum mismatch"},
    {"ReadBackAfterFlushEndsEarly", kLargeRaw, Target::library_part, "pread", "eof", 28,
     "checksum mismatch"},
    {"BitFlippedOnWrite", kPairJpeg, Target::library_part, "write", "flip", 0, "checksum mismatch"},
    {"BitFlippedInLastWindowWrite", kLargeRaw, Target::library_part, "write", "flip", 34,
     "checksum mismatch"},
    {"BitFlippedOnReadBack", kPairJpeg, Target::library_part, "pread", "flip", 0,
     "checksum mismatch"},
    {"BitFlippedOnWindowReadBack", kLargeRaw, Target::library_part, "pread", "flip", 3,
     "checksum mismatch"},
    // A file below 256 KiB, read back with the other small files of its batch.
    {"SmallFileReadBackFails", kLoneJpeg, Target::library_part, "pread", "EIO", 0,
     "Input/output error"},
    {"BitFlippedOnSmallFileReadBack", kLoneJpeg, Target::library_part, "pread", "flip", 0,
     "checksum mismatch"},
};

// Faults on the backup copy only: the library copy is made and stays.
const FileFault kBackupFaults[] = {
    {"LibraryFileReadFails", kPairJpeg, Target::library_file, "read", "EIO", 0,
     "backup: Input/output error"},
    {"PartWriteFails", kPairJpeg, Target::backup_part, "write", "ENOSPC", 0,
     "backup: No space left on device"},
    {"PartFlushFails", kLargeRaw, Target::backup_part, "fsync", "EIO", 0,
     "backup: Input/output error"},
    {"RenameFails", kLoneJpeg, Target::backup_part, "rename", "EROFS", 0,
     "backup: Read-only file system"},
    {"BitFlippedOnWrite", kLargeRaw, Target::backup_part, "write", "flip", 0,
     "backup: checksum mismatch"},
    {"BitFlippedOnReadBack", kPairJpeg, Target::backup_part, "pread", "flip", 0,
     "backup: checksum mismatch"},
};

class FileFaultCheck : public FaultImport {
 protected:
  // Imports with the fault and checks every promise about the faulted file,
  // its group and the rest of the card.
  void run_and_check(const FileFault& fault, Mode mode) {
    const bool backup_only =
        fault.target == Target::library_file || fault.target == Target::backup_part;
    write_settings(mode_settings(mode, backup_));
    CliRun run;
    const Json summary =
        import({fault.op, aim(fault.target, fault.file), fault.error, fault.nth}, run);
    EXPECT_EQ(run.status, 1) << run.err;

    const std::string faulted = fault.file;
    const auto& faulted_group = group_of(faulted);
    const auto is_sidecar = [](const std::string& file) { return file.ends_with(".xmp"); };
    std::set<std::string> in_library;
    std::set<std::string> in_backup;
    std::set<std::string> on_card;
    for (const auto& [file, bytes] : originals_) {
      const Json* row = row_of(summary, file);
      ASSERT_NE(row, nullptr) << file << " has no row: " << summary.dump();
      const std::string& destination = destinations_.at(file);
      const bool in_faulted_group =
          std::find(faulted_group.begin(), faulted_group.end(), file) != faulted_group.end();
      if (file == faulted) {
        EXPECT_EQ((*row)["status"], "error") << row->dump();
        if (fault.detail != nullptr) {
          EXPECT_EQ((*row)["detail"], fault.detail) << row->dump();
          EXPECT_NE(run.err.find(fault.detail), std::string::npos) << run.err;
        }
        if (backup_only) {
          // The library copy was made and verified; its backup was not.
          EXPECT_EQ((*row)["dst"], destination);
          EXPECT_TRUE(holds(library_ / destination, bytes));
          in_library.insert(destination);
        } else {
          EXPECT_EQ((*row)["dst"], nullptr);
        }
      } else if (in_faulted_group && is_sidecar(file) && !is_sidecar(faulted)) {
        // A sidecar takes its final name only once every file of its photo
        // has taken its own: it never stays in the library (or the backup)
        // without its photo, to be imported again beside it by the next run.
        EXPECT_EQ((*row)["status"], "error") << row->dump();
        EXPECT_EQ((*row)["removed"], false) << row->dump();
        if (backup_only) {
          EXPECT_EQ((*row)["detail"], "backup: another file of its photo failed") << row->dump();
          EXPECT_EQ((*row)["dst"], destination);
          EXPECT_TRUE(holds(library_ / destination, bytes));
          in_library.insert(destination);
        } else {
          EXPECT_EQ((*row)["detail"], "another file of its photo failed") << row->dump();
          EXPECT_EQ((*row)["dst"], nullptr) << row->dump();
        }
      } else {
        EXPECT_EQ((*row)["status"], "copied") << row->dump();
        EXPECT_EQ((*row)["dst"], destination) << row->dump();
        EXPECT_TRUE(holds(library_ / destination, bytes));
        in_library.insert(destination);
        if (mode != Mode::copy) {
          EXPECT_TRUE(holds(backup_ / destination, bytes));
          in_backup.insert(destination);
        }
      }
      // A photo keeps every original unless all its copies are right.
      const bool keeps_original = mode != Mode::move_with_backup || in_faulted_group;
      EXPECT_EQ((*row)["removed"], !keeps_original) << row->dump();
      if (keeps_original) {
        EXPECT_TRUE(holds(card_ / file, bytes));
        on_card.insert(file);
      }
    }
    // Nothing else anywhere: no part file, nothing under a final name that
    // was not verified.
    EXPECT_EQ(all_files(library_), in_library);
    EXPECT_EQ(all_files(backup_), in_backup);
    EXPECT_EQ(all_files(card_), on_card);
  }
};

class FileFaults : public FileFaultCheck,
                   public ::testing::WithParamInterface<std::tuple<FileFault, Mode>> {};

TEST_P(FileFaults, FileIsAnErrorAndTheRestIsImported) {
  const auto& [fault, mode] = GetParam();
  run_and_check(fault, mode);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<FileFault, Mode>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + mode_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Library, FileFaults,
                         ::testing::Combine(::testing::ValuesIn(kLibraryFaults),
                                            ::testing::Values(Mode::copy, Mode::move_with_backup)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Backup, FileFaults,
                         ::testing::Combine(::testing::ValuesIn(kBackupFaults),
                                            ::testing::Values(Mode::copy_with_backup,
                                                              Mode::move_with_backup)),
                         case_name);

// A source that reports its end after 1 MiB of its 33 (a failing reader):
// the copy must not take the short read for the whole file.
TEST_F(FileFaultCheck, SourceThatEndsEarlyIsAnError) {
  run_and_check(
      {"SourceEndsEarly", kLargeRaw, Target::source, "read", "eof", 2, "source ended early"},
      Mode::move_with_backup);
}

// In copy mode the library's new names are flushed before the import ends,
// the last batch's among them; a folder that cannot be flushed costs no
// photo, since the originals stay. (The helper checks that the flush came.)
TEST_F(FaultImport, CopiesOutliveAFolderFlushFailure) {
  write_settings(mode_settings(Mode::copy, backup_));
  CliRun run;
  const Json summary = import({"fsync", aim(Target::library_folder, kLoneJpeg), "EIO", 0}, run);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(summary["errors"], Json::array());
  for (const auto& [file, bytes] : originals_) {
    const Json* row = row_of(summary, file);
    ASSERT_NE(row, nullptr) << file;
    EXPECT_EQ((*row)["status"], "copied") << row->dump();
    EXPECT_TRUE(holds(library_ / destinations_.at(file), bytes));
    EXPECT_TRUE(holds(card_ / file, bytes));
  }
}

// Faults the copy is built to ride out: an interrupted call is repeated, a
// file system without the no-replace rename or the write-back hints still
// gets a verified copy. Run in move mode, so that every original is deleted
// on the strength of these copies.
struct RiddenOutFault {
  const char* name;
  const char* file;
  Target target;
  const char* op;
  const char* error;
  int nth;
};

std::ostream& operator<<(std::ostream& out, const RiddenOutFault& fault) {
  return out << fault.name;
}

const RiddenOutFault kRiddenOutFaults[] = {
    {"InterruptedSourceRead", kPairJpeg, Target::source, "read", "EINTR", 1},
    {"InterruptedPartWrite", kLargeRaw, Target::library_part, "write", "EINTR", 3},
    {"InterruptedReadBack", kLargeRaw, Target::library_part, "pread", "EINTR", 2},
    // A window read back short is read on from where it stopped.
    {"WindowReadBackEndsEarly", kLargeRaw, Target::library_part, "pread", "eof", 3},
    {"NoReplaceRenameUnsupported", kLoneJpeg, Target::library_part, "renameat2", "EINVAL", 0},
    {"NoReplaceRenameMissing", kPairJpeg, Target::backup_part, "renameat2", "ENOSYS", 0},
    {"WritebackHintsUnsupported", kLargeRaw, Target::library_part, "sync_file_range", "EINVAL", 0},
    {"WaitForWindowUnsupported", kLargeRaw, Target::library_part, "sync_file_range", "EINVAL", 3},
};

class RiddenOutFaults : public FaultImport, public ::testing::WithParamInterface<RiddenOutFault> {};

TEST_P(RiddenOutFaults, EveryFileIsImportedAndVerified) {
  const RiddenOutFault& fault = GetParam();
  write_settings(mode_settings(Mode::move_with_backup, backup_));
  CliRun run;
  const Json summary =
      import({fault.op, aim(fault.target, fault.file), fault.error, fault.nth}, run);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(summary["errors"], Json::array());
  std::set<std::string> imported;
  for (const auto& [file, bytes] : originals_) {
    const Json* row = row_of(summary, file);
    ASSERT_NE(row, nullptr) << file;
    EXPECT_EQ((*row)["status"], "copied") << row->dump();
    EXPECT_EQ((*row)["removed"], true) << row->dump();
    const std::string& destination = destinations_.at(file);
    EXPECT_TRUE(holds(library_ / destination, bytes));
    EXPECT_TRUE(holds(backup_ / destination, bytes));
    imported.insert(destination);
  }
  EXPECT_EQ(all_files(library_), imported);
  EXPECT_EQ(all_files(backup_), imported);
  EXPECT_EQ(all_files(card_), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Copy, RiddenOutFaults, ::testing::ValuesIn(kRiddenOutFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Deleting the originals in move mode, once every copy is right.
class MoveFaults : public FaultImport {
 protected:
  // Imports with the fault; every file is copied and backed up, and the
  // originals of `kept` stay on the card: those of `failed` with an error row
  // of `detail`, the others with their copy's row.
  void run_and_check(const FaultEnv& fault, const std::set<std::string>& kept,
                     const std::string& detail, std::optional<std::set<std::string>> failed = {}) {
    if (!failed) failed = kept;
    write_settings(mode_settings(Mode::move_with_backup, backup_));
    CliRun run;
    const Json summary = import(fault, run);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(detail), std::string::npos) << run.err;
    std::set<std::string> imported;
    for (const auto& [file, bytes] : originals_) {
      const Json* row = row_of(summary, file);
      ASSERT_NE(row, nullptr) << file;
      const std::string& destination = destinations_.at(file);
      const bool keeps = kept.count(file) > 0;
      const bool fails = failed->count(file) > 0;
      EXPECT_EQ((*row)["status"], fails ? "error" : "copied") << row->dump();
      EXPECT_EQ((*row)["detail"], fails ? Json(detail) : Json(nullptr)) << row->dump();
      EXPECT_EQ((*row)["dst"], destination) << row->dump();
      EXPECT_EQ((*row)["removed"], !keeps) << row->dump();
      EXPECT_TRUE(holds(library_ / destination, bytes));
      EXPECT_TRUE(holds(backup_ / destination, bytes));
      if (keeps) {
        EXPECT_TRUE(holds(card_ / file, bytes));
      }
      imported.insert(destination);
    }
    EXPECT_EQ(all_files(library_), imported);
    EXPECT_EQ(all_files(backup_), imported);
    EXPECT_EQ(all_files(card_), kept);
  }
};

constexpr const char* kPairRaw = "DCIM/100TEST/IMG_0001.CR2";
constexpr const char* kPairSidecar = "DCIM/100TEST/IMG_0001.xmp";

// One original refuses to go: it stays, as an error, and so does every file
// of its photo not deleted yet (the photo's files go last first: the sidecar,
// the JPEG, then the RAW). Deleting on would leave a file alone on the card,
// which the next run would import a second time, apart from its photo.
TEST_F(MoveFaults, AnOriginalThatCannotBeDeletedStays) {
  run_and_check({"unlink", aim(Target::source, kPairJpeg), "EACCES", 0}, {kPairJpeg, kPairRaw},
                "remove source: Permission denied", std::set<std::string>{kPairJpeg});
}

// The sidecar, deleted first, fails on a failing card: the RAW and the JPEG
// stay with it.
TEST_F(MoveFaults, ASidecarThatCannotBeDeletedKeepsItsPhoto) {
  run_and_check({"unlink", aim(Target::source, kPairSidecar), "EIO", 0},
                {kPairSidecar, kPairJpeg, kPairRaw}, "remove source: Input/output error",
                std::set<std::string>{kPairSidecar});
}

// The copies' folder entries cannot be flushed: none of the photo's
// originals may go, since a crash could still lose the copies' names.
TEST_F(MoveFaults, FolderFlushFailureKeepsThePhotosOriginals) {
  run_and_check({"fsync", aim(Target::library_folder, kLoneJpeg), "EIO", 0}, {kLoneJpeg},
                "remove source: Input/output error");
}

// A backup copy already there is compared with the library's by hashing
// both; when it cannot be read the photo keeps its originals.
TEST_F(MoveFaults, UnreadableExistingBackupKeepsThePhotosOriginals) {
  write_file(backup_ / destinations_.at(kLoneJpeg), originals_.at(kLoneJpeg));
  run_and_check({"pread", (backup_ / destinations_.at(kLoneJpeg)).string(), "EIO", 0}, {kLoneJpeg},
                "backup: Input/output error");
}

// The program is killed while it deletes a photo's originals, before the
// one named, and run again: the second run finishes the move. Whatever is left
// of the photo on the card is found in the library as it is, under the names
// the first run gave it, so that nothing is imported twice and the card ends
// empty.
class KilledMoves : public FaultImport, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledMoves, NextRunFinishesTheMoveWithoutSecondCopies) {
  write_settings(mode_settings(Mode::move_with_backup, backup_));
  const CliRun killed = run_cli({"--json", settings_.string()}, dir_ / "killed",
                                FaultEnv{"unlink", aim(Target::source, GetParam()), "kill", 0});
  ASSERT_EQ(killed.signal, SIGKILL) << "status " << killed.status << ": " << killed.err;
  ASSERT_TRUE(fs::exists(card_ / GetParam()));

  const CliRun again = run_cli({"--json", settings_.string()}, dir_ / "again");
  ASSERT_EQ(again.status, 0) << again.err;
  std::set<std::string> imported;
  for (const auto& [file, bytes] : originals_) {
    EXPECT_TRUE(holds(library_ / destinations_.at(file), bytes));
    EXPECT_TRUE(holds(backup_ / destinations_.at(file), bytes));
    imported.insert(destinations_.at(file));
  }
  EXPECT_EQ(all_files(library_), imported);
  EXPECT_EQ(all_files(backup_), imported);
  EXPECT_EQ(all_files(card_), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Pair, KilledMoves,
                         ::testing::Values("DCIM/100TEST/IMG_0001.CR2", kPairJpeg,
                                           "DCIM/100TEST/IMG_0001.xmp"),
                         [](const auto& info) {
                           return fs::path(info.param).extension().string().substr(1);
                         });

// Overwriting a file already in the library: a copy that fails leaves the
// old file as it was, and the photo keeps its original.
struct OverwriteFault {
  const char* name;
  const char* op;
  const char* error;
  const char* detail;
};

std::ostream& operator<<(std::ostream& out, const OverwriteFault& fault) {
  return out << fault.name;
}

const OverwriteFault kOverwriteFaults[] = {
    {"RenameFails", "rename", "EIO", "Input/output error"},
    {"BitFlippedOnWrite", "write", "flip", "checksum mismatch"},
    {"FlushFails", "fsync", "ENOSPC", "No space left on device"},
};

class OverwriteFaults : public FaultImport, public ::testing::WithParamInterface<OverwriteFault> {};

TEST_P(OverwriteFaults, OldFileStaysAsItWas) {
  const OverwriteFault& fault = GetParam();
  const std::string old_bytes = noise(40 * 1024, 99, "\xFF\xD8\xFF\xE0");
  const std::string& destination = destinations_.at(kLoneJpeg);
  write_file(library_ / destination, old_bytes);
  Json settings = mode_settings(Mode::move_with_backup, backup_);
  settings["duplicates"] = "overwrite";
  write_settings(settings);
  CliRun run;
  const Json summary =
      import({fault.op, aim(Target::library_part, kLoneJpeg), fault.error, 0}, run);
  EXPECT_EQ(run.status, 1) << run.err;

  std::set<std::string> imported;
  for (const auto& [file, bytes] : originals_) {
    const Json* row = row_of(summary, file);
    ASSERT_NE(row, nullptr) << file;
    if (file == kLoneJpeg) {
      EXPECT_EQ((*row)["status"], "error") << row->dump();
      EXPECT_EQ((*row)["detail"], fault.detail) << row->dump();
      EXPECT_EQ((*row)["removed"], false) << row->dump();
      EXPECT_TRUE(holds(library_ / destination, old_bytes));
      EXPECT_TRUE(holds(card_ / file, bytes));
      continue;
    }
    EXPECT_EQ((*row)["status"], "copied") << row->dump();
    EXPECT_EQ((*row)["removed"], true) << row->dump();
    EXPECT_TRUE(holds(library_ / destinations_.at(file), bytes));
    EXPECT_TRUE(holds(backup_ / destinations_.at(file), bytes));
    imported.insert(destinations_.at(file));
  }
  EXPECT_EQ(all_files(backup_), imported);
  imported.insert(destination);
  EXPECT_EQ(all_files(library_), imported);
  EXPECT_EQ(all_files(card_), std::set<std::string>{kLoneJpeg});
}

INSTANTIATE_TEST_SUITE_P(Overwrite, OverwriteFaults, ::testing::ValuesIn(kOverwriteFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The large RAW is already in the library; the comparison hashes the card's
// file and the library's on two threads at once. A library copy that cannot
// be read is not taken for the same photo: the RAW is copied again beside it
// under a new name, verified, and only then is its original deleted.
TEST_F(MoveFaults, UnreadableLibraryCopyIsNotTakenForTheSamePhoto) {
  const std::string& destination = destinations_.at(kLargeRaw);
  write_file(library_ / destination, originals_.at(kLargeRaw));
  write_settings(mode_settings(Mode::move_with_backup, backup_));
  CliRun run;
  const Json summary = import({"pread", (library_ / destination).string(), "EIO", 0}, run);
  EXPECT_EQ(run.status, 0) << run.err;
  const Json* row = row_of(summary, kLargeRaw);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ((*row)["status"], "renamed") << row->dump();
  ASSERT_TRUE((*row)["dst"].is_string()) << row->dump();
  const std::string renamed = (*row)["dst"];
  EXPECT_NE(renamed, destination);
  EXPECT_TRUE(holds(library_ / renamed, originals_.at(kLargeRaw)));
  EXPECT_TRUE(holds(backup_ / renamed, originals_.at(kLargeRaw)));
  EXPECT_TRUE(holds(library_ / destination, originals_.at(kLargeRaw)));
  EXPECT_EQ((*row)["removed"], true) << row->dump();
  EXPECT_EQ(all_files(card_), std::set<std::string>{});
}

// Keyword sidecars: one completed through its part file (the pair came with
// a sidecar), two written new. A sidecar that cannot be written is a skipped
// sidecar row, never a file error, and leaves nothing partial behind; the
// photos are imported and, in move mode, their originals deleted.
struct SidecarFault {
  const char* name;
  const char* photo;  // the card file whose group's sidecar is hit
  bool completed;     // the pair's sidecar, completed; else a new sidecar
  bool backup;        // the fault hits the backup copy of a new sidecar
  const char* op;
  const char* error;
};

std::ostream& operator<<(std::ostream& out, const SidecarFault& fault) { return out << fault.name; }

const SidecarFault kSidecarFaults[] = {
    {"CompletedSidecarWriteFails", kPairJpeg, true, false, "write", "ENOSPC"},
    {"CompletedSidecarFlushFails", kPairJpeg, true, false, "fsync", "EIO"},
    {"CompletedSidecarRenameFails", kPairJpeg, true, false, "rename", "EIO"},
    {"NewSidecarCannotBeCreated", kLoneJpeg, false, false, "open", "EACCES"},
    {"NewSidecarWriteFails", kLoneJpeg, false, false, "write", "ENOSPC"},
    {"NewSidecarFlushFails", kLargeRaw, false, false, "fsync", "EIO"},
    {"NewSidecarCloseFails", kLargeRaw, false, false, "close", "EIO"},
    {"BackupOfNewSidecarFails", kLoneJpeg, false, true, "write", "EIO"},
};

class SidecarFaults : public FaultImport, public ::testing::WithParamInterface<SidecarFault> {
 protected:
  // The library-relative path of the sidecar of `photo`'s group.
  std::string sidecar_of(const std::string& photo) const {
    for (const std::string& member : group_of(photo)) {
      if (member.ends_with(".xmp")) return destinations_.at(member);
    }
    return fs::path(destinations_.at(photo)).replace_extension(".xmp").string();
  }
};

TEST_P(SidecarFaults, SidecarIsSkippedAndThePhotosAreImported) {
  const SidecarFault& fault = GetParam();
  Json settings = mode_settings(Mode::move_with_backup, backup_);
  settings["keywords"] = {"Places|France|Paris", "Holiday"};
  write_settings(settings);
  const std::string hit = sidecar_of(fault.photo);
  std::string aimed;
  if (fault.backup) {
    aimed = part_path(backup_ / hit, PartName::hidden).string();
  } else {
    // A sidecar, new or completed, is written beside under a part name first.
    aimed = part_path(library_ / hit, PartName::sidecar).string();
  }
  CliRun run;
  const Json summary = import({fault.op, aimed, fault.error, 0}, run);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(summary["errors"], Json::array());

  // The photos: copied, backed up, originals gone.
  std::set<std::string> library_files;
  for (const auto& [file, bytes] : originals_) {
    const Json* row = row_of(summary, file);
    ASSERT_NE(row, nullptr) << file;
    EXPECT_EQ((*row)["status"], "copied") << row->dump();
    EXPECT_EQ((*row)["removed"], true) << row->dump();
    const std::string& destination = destinations_.at(file);
    const std::string in_library = read_file(library_ / destination);
    if (file.ends_with(".xmp")) {
      // Completed, or kept as the card's when completing failed.
      EXPECT_EQ(in_library == bytes, fault.completed) << in_library;
      EXPECT_NE(in_library.find("xmp:Rating=\"3\""), std::string::npos) << in_library;
    } else {
      EXPECT_TRUE(holds(library_ / destination, bytes));
    }
    EXPECT_TRUE(holds(backup_ / destination, in_library));
    library_files.insert(destination);
  }
  EXPECT_EQ(all_files(card_), std::set<std::string>{});

  // The sidecar rows: the hit one skipped (or created, when only its backup
  // failed), the others written with the keywords.
  std::set<std::string> sidecars;
  for (const Json& row : summary["rows"]) {
    if (row["src"] != "") continue;
    const std::string sidecar = row["dst"];
    sidecars.insert(sidecar);
    const bool skipped = sidecar == hit && !fault.backup;
    const bool completed = sidecar == sidecar_of(kPairJpeg);
    EXPECT_EQ(row["status"], skipped     ? "xmp_skipped"
                             : completed ? "xmp_updated"
                                         : "xmp_created")
        << row.dump();
    if (skipped) continue;
    library_files.insert(sidecar);
    const std::string text = read_file(library_ / sidecar);
    EXPECT_NE(text.find("<rdf:li>Places|France|Paris</rdf:li>"), std::string::npos) << sidecar;
  }
  EXPECT_EQ(sidecars, (std::set<std::string>{sidecar_of(kPairJpeg), sidecar_of(kLoneJpeg),
                                             sidecar_of(kLargeRaw)}));
  EXPECT_EQ(summary["keywords_skipped"], fault.backup ? 0 : 1);

  // Nothing partial under any name; the backup lacks only what failed there.
  EXPECT_EQ(all_files(library_), library_files);
  std::set<std::string> backup_files = library_files;
  if (fault.backup) backup_files.erase(hit);
  EXPECT_EQ(all_files(backup_), backup_files);
}

INSTANTIATE_TEST_SUITE_P(Keywords, SidecarFaults, ::testing::ValuesIn(kSidecarFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program edits a card file after its copy was read and before the
// move deletes it: the original is no longer the file whose bytes the
// library and the backup hold. It stays on the card, and so does the rest of
// its photo; its row keeps its copy's status, says what changed, and the
// import does not end as a success.
struct ChangedOriginal {
  const char* name;
  const char* file;    // card-relative
  const char* action;  // the shim's: append or replace
  bool already_there;  // the card was imported before: the file is identical
  const char* change;  // what the row says changed
};

std::ostream& operator<<(std::ostream& out, const ChangedOriginal& c) { return out << c.name; }

const ChangedOriginal kChangedOriginals[] = {
    {"AppendedToAfterItsCopy", kPairJpeg, "append", false, "size, modification time, change time"},
    {"ReplacedAfterItsCopy", kPairJpeg, "replace", false,
     "file identity, size, modification time, change time"},
    {"AppendedToAfterItWasFoundInTheLibrary", kLoneJpeg, "append", true,
     "size, modification time, change time"},
};

class ChangedOriginals : public FaultImport,
                         public ::testing::WithParamInterface<ChangedOriginal> {};

TEST_P(ChangedOriginals, StayOnTheCardWithTheirPhoto) {
  const ChangedOriginal& c = GetParam();
  if (c.already_there) {
    write_settings(Json::object());
    const CliRun first = run_cli({"--json", settings_.string()}, dir_ / "first");
    ASSERT_EQ(first.status, 0) << first.err;
  }
  write_settings(mode_settings(Mode::move_with_backup, backup_));
  // Between the copy (or the comparison) and the deletion: when the copy's
  // part file is renamed into the library, or, for a file found there
  // already, when the library folder is flushed before the deletions.
  const FaultEnv fault = c.already_there ? FaultEnv{"fsync", aim(Target::library_folder, c.file),
                                                    c.action, 1, (card_ / c.file).string()}
                                         : FaultEnv{"rename", aim(Target::library_part, c.file),
                                                    c.action, 1, (card_ / c.file).string()};
  CliRun run;
  const Json summary = import(fault, run);
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string detail = std::string("changed since it was copied: ") + c.change;
  EXPECT_NE(run.err.find((card_ / c.file).string() + " \u2014 " + detail + "\n"), std::string::npos)
      << run.err;
  const auto& photo = group_of(c.file);
  for (const auto& [file, bytes] : originals_) {
    const Json* row = row_of(summary, file);
    ASSERT_NE(row, nullptr) << file;
    const bool in_photo = std::find(photo.begin(), photo.end(), file) != photo.end();
    EXPECT_EQ((*row)["status"], c.already_there ? "identical" : "copied") << row->dump();
    EXPECT_EQ((*row)["removed"], !in_photo) << row->dump();
    EXPECT_EQ((*row)["detail"], file == c.file ? Json(detail) : Json(nullptr)) << row->dump();
    const std::string& destination = destinations_.at(file);
    EXPECT_TRUE(holds(library_ / destination, bytes));
    EXPECT_TRUE(holds(backup_ / destination, bytes));
    if (file == c.file) {
      EXPECT_TRUE(fs::exists(card_ / file));
      EXPECT_NE(read_file(card_ / file), bytes) << "the edit is kept";
    } else if (in_photo) {
      EXPECT_TRUE(holds(card_ / file, bytes));
    } else {
      EXPECT_FALSE(fs::exists(card_ / file)) << file;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Move, ChangedOriginals, ::testing::ValuesIn(kChangedOriginals),
                         [](const auto& info) { return std::string(info.param.name); });

// The lone JPEG holds no date, so its file times name it; they cannot be
// read. Its group is not dropped in silence: its file is an error row, so
// that a move does not end without errors while a file stays on the card.
TEST_F(FaultImport, APhotoThatCannotBeExaminedIsAnErrorRow) {
  write_settings(mode_settings(Mode::move_with_backup, backup_));
  CliRun run;
  const Json summary = import({"statx", aim(Target::source, kLoneJpeg), "EIO", 0}, run);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find((card_ / kLoneJpeg).string() + " \u2014 Input/output error\n"),
            std::string::npos)
      << run.err;
  for (const auto& [file, bytes] : originals_) {
    const Json* row = row_of(summary, file);
    ASSERT_NE(row, nullptr) << file << " has no row: " << summary.dump();
    if (file == kLoneJpeg) {
      EXPECT_EQ((*row)["status"], "error") << row->dump();
      EXPECT_EQ((*row)["detail"], "Input/output error") << row->dump();
      EXPECT_EQ((*row)["dst"], nullptr) << row->dump();
      EXPECT_EQ((*row)["removed"], false) << row->dump();
      EXPECT_TRUE(holds(card_ / file, bytes));
    } else {
      EXPECT_EQ((*row)["status"], "copied") << row->dump();
      EXPECT_EQ((*row)["removed"], true) << row->dump();
    }
  }
  EXPECT_EQ(summary["errors"].size(), 1u) << summary["errors"].dump();
}

// A card file replaced by a named pipe after the scan (while the pair before
// it is written): opening it would wait for a writer that never comes. It is
// refused at once as an error row, and the rest of the card is imported.
TEST_F(FaultImport, ACardFileReplacedByAPipeIsRefusedAtOnce) {
  write_settings(mode_settings(Mode::move_with_backup, backup_));
  CliRun run;
  const Json summary = import(
      {"open", aim(Target::library_part, kPairJpeg), "fifo", 1, (card_ / kLoneJpeg).string()}, run,
      std::chrono::seconds(60));
  EXPECT_EQ(run.status, 1) << run.err;
  for (const auto& [file, bytes] : originals_) {
    const Json* row = row_of(summary, file);
    ASSERT_NE(row, nullptr) << file;
    if (file == kLoneJpeg) {
      EXPECT_EQ((*row)["status"], "error") << row->dump();
      EXPECT_EQ((*row)["detail"], "not a regular file") << row->dump();
      EXPECT_EQ((*row)["removed"], false) << row->dump();
      struct stat info {};
      EXPECT_EQ(::lstat((card_ / file).c_str(), &info), 0);
      EXPECT_TRUE(S_ISFIFO(info.st_mode));
    } else {
      EXPECT_EQ((*row)["status"], "copied") << row->dump();
      EXPECT_EQ((*row)["removed"], true) << row->dump();
      EXPECT_TRUE(holds(library_ / destinations_.at(file), bytes));
    }
  }
  EXPECT_FALSE(fs::exists(library_ / destinations_.at(kLoneJpeg)));
}

// The import hangs in a call (a device that stopped answering) after the
// pair was written into part files. Ctrl-C asks it to stop; a second Ctrl-C
// ends trovana-cli at once, with status 130. The next run leaves no part
// file behind and imports the whole card.
TEST_F(FaultImport, ASecondInterruptEndsAHungImportAtOnce) {
  write_settings(Json::object());
  const fs::path work = dir_ / "hung";
  FaultEnv stall{"open", aim(Target::library_part, kLoneJpeg), "stall", 1};
  stall.stall_seconds = 120;
  const test::CliProcess process =
      test::start_cli({"--json", settings_.string()}, work, fault_env(stall, work));
  const auto waited = [&](std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::usleep(20000);
    }
    return true;
  };
  // The shim makes its log when the program starts, and writes the line
  // when the call is held.
  ASSERT_TRUE(waited(std::chrono::seconds(60), [&] {
    return !read_file(work / "fault-log").empty();
  })) << read_file(process.err_path);
  ::kill(process.pid, SIGINT);
  ::usleep(300000);
  EXPECT_TRUE(test::still_running(process))
      << "the first Ctrl-C waits for the current photo: " << read_file(process.err_path);
  ::kill(process.pid, SIGINT);
  const bool ended = waited(std::chrono::seconds(5), [&] { return !test::still_running(process); });
  if (!ended) ::kill(process.pid, SIGKILL);
  const int status = test::wait_for(process.pid);
  EXPECT_TRUE(ended) << "a second Ctrl-C did not end the program";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 130) << read_file(process.err_path);

  const CliRun again = run_cli({"--json", settings_.string()}, dir_ / "again");
  ASSERT_EQ(again.status, 0) << again.err;
  std::set<std::string> imported;
  for (const auto& [file, bytes] : originals_) {
    EXPECT_TRUE(holds(library_ / destinations_.at(file), bytes));
    imported.insert(destinations_.at(file));
  }
  EXPECT_EQ(all_files(library_), imported) << "no part file is left";
}

}  // namespace
}  // namespace trovana
