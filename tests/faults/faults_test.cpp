// Runs trovana-cli on a small hand-made card with the fault library preloaded
// (fault_shim.cpp), so that one call on one file fails or returns damaged
// bytes: a read of the source, the part file's creation, writes, flush, time,
// close and rename, its read-back, the backup copy, the removal of originals
// and the keyword sidecar. Each run checks what the user is promised: the file
// is an error row with the system's text or "checksum mismatch", no part file
// and nothing partial stays under any name, every other file is imported byte
// for byte, a photo keeps all its originals unless every copy of it is right,
// and the program exits with status 1.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "temp_dir.h"

extern char** environ;

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::read_file;
using test::TempDir;
using test::write_file;

struct CliRun {
  int status = -1;  // the exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// The fault to inject: the shim's settings (see fault_shim.cpp).
struct FaultEnv {
  std::string op;
  std::string path;  // a path matches when it ends with this text
  std::string error;  // an errno name, or "flip"
  int nth = 0;       // 0: every matching call
};

// Runs trovana-cli with `args`, its output in files under `work`, with TZ=UTC
// and a configuration folder of its own; with `fault`, the shim is preloaded
// and its log goes to work/fault-log. The shim is not built with the address
// sanitizer, so a sanitized program is told not to insist on coming first.
CliRun run_cli(const std::vector<std::string>& args, const fs::path& work,
               const std::optional<FaultEnv>& fault = std::nullopt) {
  fs::create_directories(work);
  const fs::path out_path = work / "stdout";
  const fs::path err_path = work / "stderr";

  std::vector<std::string> env;
  std::string asan_options;
  std::string preload;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("TZ=") || text.starts_with("XDG_CONFIG_HOME=") ||
        text.starts_with("TROVANA_FAULT_"))
      continue;
    if (text.starts_with("ASAN_OPTIONS=")) {
      asan_options = text.substr(13);
      continue;
    }
    if (text.starts_with("LD_PRELOAD=")) {
      preload = text.substr(11);
      continue;
    }
    env.emplace_back(text);
  }
  env.push_back("TZ=UTC");
  env.push_back("XDG_CONFIG_HOME=" + (work / "config").string());
  if (fault) {
    preload = std::string(TROVANA_FAULT_SHIM_PATH) + (preload.empty() ? "" : ":" + preload);
    asan_options += std::string(asan_options.empty() ? "" : ":") + "verify_asan_link_order=0";
    env.push_back("TROVANA_FAULT_OP=" + fault->op);
    env.push_back("TROVANA_FAULT_PATH=" + fault->path);
    env.push_back("TROVANA_FAULT_ERRNO=" + fault->error);
    if (fault->nth != 0) env.push_back("TROVANA_FAULT_NTH=" + std::to_string(fault->nth));
    env.push_back("TROVANA_FAULT_LOG=" + (work / "fault-log").string());
  }
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
  if (!asan_options.empty()) env.push_back("ASAN_OPTIONS=" + asan_options);

  std::vector<std::string> argv_text = {TROVANA_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv_text[0]);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  CliRun run;
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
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

void set_mtime(const fs::path& path, int day, int hour) {
  struct tm parts {};
  parts.tm_year = 2024 - 1900;
  parts.tm_mon = 6;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  const struct timespec times[2] = {{timegm(&parts), 0}, {timegm(&parts), 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + path.string());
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
// lone JPEG and a RAW of 17 MiB (large enough for the copy to send and read
// back windows of 8 MiB while it writes), imported into `library`.
class FaultImport : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = dir_ / "card";
    library_ = dir_ / "library";
    backup_ = dir_ / "backup";
    const fs::path folder = card_ / "DCIM/100TEST";
    const std::vector<uint8_t> tiff = test::tiff_bytes({"2024:07:14 09:00:00", "Canon", "EOS"});
    add("DCIM/100TEST/IMG_0001.CR2",
        noise(200 * 1024, 1, std::string_view(reinterpret_cast<const char*>(tiff.data()), tiff.size())),
        14, 9);
    add("DCIM/100TEST/IMG_0001.JPG", noise(300 * 1024, 2, "\xFF\xD8\xFF\xE0"), 14, 9);
    add("DCIM/100TEST/IMG_0001.xmp", std::string(kSidecar), 14, 9);
    add("DCIM/100TEST/IMG_0002.JPG", noise(150 * 1024, 3, "\xFF\xD8\xFF\xE0"), 15, 10);
    add("DCIM/100TEST/IMG_0003.NEF", noise((17 << 20) + 12345, 4), 16, 11);
    plan_destinations();
  }

  void add(const std::string& relative, const std::string& bytes, int day, int hour) {
    write_file(card_ / relative, bytes);
    set_mtime(card_ / relative, day, hour);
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
    const std::string part =
        (destination.parent_path() / ("." + destination.filename().string() + ".trovana-part"))
            .string();
    switch (target) {
      case Target::source:
        return (card_ / file).string();
      case Target::library_part:
        return (library_ / part).string();
      case Target::library_file:
        return (library_ / destination).string();
      case Target::library_folder:
        return (library_ / destination.parent_path()).string();
      case Target::backup_part:
        return (backup_ / part).string();
    }
    return {};
  }

  // Runs the import with the fault, parses its summary and checks that the
  // shim really struck.
  Json import(const FaultEnv& fault, CliRun& run) {
    run = run_cli({"--json", settings_.string()}, dir_ / "run", fault);
    EXPECT_NE(read_file(dir_ / "run/fault-log"), "")
        << "the fault never struck: " << fault.op << " on " << fault.path;
    if (run.out.empty()) {
      ADD_FAILURE() << "no summary; stderr: " << run.err;
      return Json::object();
    }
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
  const char* detail;  // the file's row detail
};

std::ostream& operator<<(std::ostream& out, const FileFault& fault) { return out << fault.name; }

constexpr const char* kPairJpeg = "DCIM/100TEST/IMG_0001.JPG";
constexpr const char* kLoneJpeg = "DCIM/100TEST/IMG_0002.JPG";
constexpr const char* kLargeRaw = "DCIM/100TEST/IMG_0003.NEF";

// Faults on the library copy. Bytes damaged on their way from the card are
// not among them: the copy hashes what it read, so a bad read of the source
// cannot be told from the source's own bytes.
const FileFault kLibraryFaults[] = {
    {"SourceReadFails", kPairJpeg, Target::source, "read", "EIO", 0, "Input/output error"},
    {"SecondSourceReadFails", kLargeRaw, Target::source, "read", "EIO", 2, "Input/output error"},
    {"PartCannotBeCreated", kPairJpeg, Target::library_part, "open", "EACCES", 1,
     "Permission denied"},
    {"PartWriteFails", kPairJpeg, Target::library_part, "write", "ENOSPC", 0,
     "No space left on device"},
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
    {"ReadBackOfLastPieceFails", kLargeRaw, Target::library_part, "pread", "EIO", 17,
     "Input/output error"},
    {"BitFlippedOnWrite", kPairJpeg, Target::library_part, "write", "flip", 0,
     "checksum mismatch"},
    {"BitFlippedInLastWindowWrite", kLargeRaw, Target::library_part, "write", "flip", 18,
     "checksum mismatch"},
    {"BitFlippedOnReadBack", kPairJpeg, Target::library_part, "pread", "flip", 0,
     "checksum mismatch"},
    {"BitFlippedOnWindowReadBack", kLargeRaw, Target::library_part, "pread", "flip", 3,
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

class FileFaults : public FaultImport,
                   public ::testing::WithParamInterface<std::tuple<FileFault, Mode>> {
 protected:
  // Imports with the fault and checks every promise about the faulted file,
  // its group and the rest of the card.
  void run_and_check(const FileFault& fault, Mode mode) {
    const bool backup_only = fault.target == Target::library_file ||
                             fault.target == Target::backup_part;
    write_settings(mode_settings(mode, backup_));
    CliRun run;
    const Json summary =
        import({fault.op, aim(fault.target, fault.file), fault.error, fault.nth}, run);
    EXPECT_EQ(run.status, 1) << run.err;

    const std::string faulted = fault.file;
    const auto& faulted_group = group_of(faulted);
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
        EXPECT_EQ((*row)["detail"], fault.detail) << row->dump();
        EXPECT_NE(run.err.find(fault.detail), std::string::npos) << run.err;
        if (backup_only) {
          // The library copy was made and verified; its backup was not.
          EXPECT_EQ((*row)["dst"], destination);
          EXPECT_EQ(read_file(library_ / destination), bytes) << destination;
          in_library.insert(destination);
        } else {
          EXPECT_EQ((*row)["dst"], nullptr);
        }
      } else {
        EXPECT_EQ((*row)["status"], "copied") << row->dump();
        EXPECT_EQ((*row)["dst"], destination) << row->dump();
        EXPECT_EQ(read_file(library_ / destination), bytes) << destination;
        in_library.insert(destination);
        if (mode != Mode::copy) {
          EXPECT_EQ(read_file(backup_ / destination), bytes) << destination;
          in_backup.insert(destination);
        }
      }
      // A photo keeps every original unless all its copies are right.
      const bool keeps_original = mode != Mode::move_with_backup || in_faulted_group;
      EXPECT_EQ((*row)["removed"], !keeps_original) << row->dump();
      if (keeps_original) {
        EXPECT_EQ(read_file(card_ / file), bytes) << file;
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

}  // namespace
}  // namespace trovana
