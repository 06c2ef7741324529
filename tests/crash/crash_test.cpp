// A crash at any moment loses nothing: trovana-cli imports a generated card
// and is killed with SIGKILL at seeded random moments, in copy mode and in
// move mode with a backup folder.
//
// Two uninterrupted imports into an empty library give the length T of the
// import and the moment S of its first write (before it, it only scans and
// plans). The kill moments are stratified over [S, T] (kill i at a random
// point of slot i) and shuffled. Kills are chained, as a user re-runs after a
// crash: each chain takes five moments in increasing order, and each of its
// runs starts from the state the killed one left, with a delay that reaches
// its moment from there. A chain ends with a completing run (exit status 0),
// or earlier when a run outlives its delay; the result is checked in full
// before the library, the backup and the card are reset.
//
// After every kill: every file under a final name in the library and the
// backup is byte for byte the file of a pristine copy of the card that the dry
// run of a fresh library planned there; every original gone from the card has
// identical copies in the library and the backup, and so do the other files
// of its photo group. After every completing run: every file of the card is at
// its planned place in the library (and the backup), no part file is left,
// and in move mode the card is empty.
//
// In move mode, a run after an interruption plans only what is left on the
// card, so {seq} numbers the rest of a folder's photos from 1 again: a photo
// may then take another name than the fresh plan gave it. Such names are
// counted and printed; what must hold is that every file of the card has an
// identical copy somewhere in the library and the backup, and that no file
// there holds anything but a file of the card. A part file of the killed run
// under a name no run writes any more is removed by the next run that writes
// to its folder, so none is left after a completing run in either mode.
//
//   TROVANA_CRASH_SEED=N     replays the kill moments of a run (each test prints its seed)
//   TROVANA_CRASH_KILLS=N    kills per mode (at least 50)
//   TROVANA_CRASH_VERBOSE=1  prints every kill and the share of the card it found imported
//
// The moments are replayed, not the exact states: where a delay lands in the
// import depends on the machine's speed at the time.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli_process.h"
#include "file_time.h"
#include "open_file_limit.h"
#include "temp_dir.h"
#include "transfer/part_file.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::TempDir;
using test::write_file;

// 24 RAW+JPEG pairs, 2 videos and 5 sidecars: 42 MB in 55 files.
constexpr const char* kCardArguments =
    "--photos 24 --videos 2 --sidecars 5 --jpeg-size 500000 --raw-size 1000000 "
    "--video-size 3000000 --seed 29";
constexpr size_t kMinimumKills = 50;
// Kills in a row on the same library before a completing run.
constexpr size_t kChainLength = 5;
// The open files allowed to the imports: a batch takes a quarter of them.
constexpr rlim_t kOpenFiles = 64;
// Findings of each kind printed in full; the rest are counted.
constexpr size_t kFindingsShown = 4;

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::string format_ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

using test::OpenFileLimit;

// SplitMix64, as the card generator uses: the same seed gives the same delays
// on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A value in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // A value in [0, n).
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }

 private:
  uint64_t state_;
};

// A whole number from the environment; nothing when unset.
std::optional<uint64_t> number_from_environment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view view(text);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size())
    throw std::runtime_error(std::string(name) + " is not a whole number: " + text);
  return value;
}

// The whole file, read with read(2): the checks read the library many times.
std::string slurp(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  struct stat info {};
  std::string data;
  if (::fstat(fd, &info) == 0) data.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      throw std::runtime_error("cannot read " + path.string());
    }
    if (got == 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return data;
}

// --- running trovana-cli -----------------------------------------------------

using test::CliRun;

// Runs trovana-cli with `args`, its output in files under `work`. With
// `kill_after_ms` the program is killed with SIGKILL that long after its
// start unless it has ended by then. With `watch`, the run tells when that
// path first existed.
CliRun run_cli(const std::vector<std::string>& args, const fs::path& work,
               std::optional<double> kill_after_ms = std::nullopt,
               const std::optional<fs::path>& watch = std::nullopt) {
  test::CliOptions options;
  if (kill_after_ms) options.kill_after = test::Milliseconds(*kill_after_ms);
  options.watch = watch;
  return test::run_cli(args, work, options);
}

// --- what is on disk ---------------------------------------------------------

struct Tree {
  std::map<std::string, fs::path> finals;  // by path relative to the root
  std::vector<std::string> parts;          // part files, relative
  std::vector<std::string> others;         // other hidden files, links, special files
};

Tree walk(const fs::path& root) {
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && !entry.is_symlink()) continue;
    if (!entry.is_regular_file() || entry.is_symlink()) {
      tree.others.push_back(relative);
    } else if (is_part_file_name(name)) {
      tree.parts.push_back(relative);
    } else if (name.starts_with(".")) {
      tree.others.push_back(relative);
    } else {
      tree.finals.emplace(relative, entry.path());
    }
  }
  return tree;
}

// Where a dry run of a fresh library puts each file of the card.
struct Plan {
  std::map<std::string, std::string> to_library;    // card path → library path
  std::map<std::string, std::string> from_library;  // library path → card path
  std::vector<std::vector<std::string>> groups;     // card paths, by photo group
};

// --- the harness -------------------------------------------------------------

struct ModeSetup {
  const char* name;
  bool move;  // move mode with a backup folder; else copy mode without one
};

// What went wrong, by kind; each finding says after which kill or run.
enum class Kind {
  loss,            // an original gone from the card without a copy
  differs,         // a final file whose bytes are no file of the card's
  group,           // an original gone while a file of its group has no copy
  card,            // the card changed otherwise than by a move
  unexpected,      // a hidden file, a link, a file on the card that was not there
  unplanned_name,  // the right bytes under a name the fresh plan does not give
  run_failed,      // a run that should complete did not exit with status 0
  run_elsewhere,   // a completing run's row puts a file elsewhere than the fresh plan
  missing,         // after a completing run, a file is not at its planned place
  part_left,       // a part file left by a completing run
};

constexpr std::array kKindNames = {
    "LOSS: original gone without a copy",
    "file differs from its source",
    "original gone while its group is not copied",
    "the card changed",
    "unexpected entry",
    "file under a name the fresh plan does not give",
    "completing run failed",
    "completing run put a file elsewhere than the fresh plan",
    "file not at its planned place after a completing run",
    "part file left after a completing run",
};

struct Figures {
  size_t kills = 0;
  size_t chained_kills = 0;  // kills of a run that started from a killed run's state
  size_t outlived = 0;       // runs that ended before their kill delay
  size_t completing_runs = 0;
  size_t files_checked = 0;
  uint64_t bytes_compared = 0;
  size_t losses = 0;
  size_t parts_after_kills = 0;
  size_t kills_leaving_parts = 0;
  size_t parts_after_completion = 0;
  size_t shifted_names = 0;  // move mode: files under another name than the fresh plan's
  double shortest_delay_ms = 1e300;
  double longest_delay_ms = 0;
  std::array<size_t, 11> progress{};  // kills by tenths of the card in the library
  std::set<std::tuple<size_t, size_t, size_t, size_t>> states;
};

// The fraction of the card found in the library.
using Progress = double;

class CrashHarness {
 public:
  CrashHarness(const ModeSetup& setup, uint64_t seed, size_t kills)
      : setup_(setup), seed_(seed), wanted_kills_(kills) {}

  void run();

 private:
  void make_card();
  void read_plan();
  void reset();
  std::vector<std::string> import_args() const { return {"--json", settings_.string()}; }
  Progress check_state(const std::string& when, bool complete);
  void check_completing_run(const CliRun& run, const std::string& when);
  void complete(const std::string& when);
  // A finding is told once, with the first check that saw it, and counted
  // at every check that sees it again.
  void finding(Kind kind, const std::string& when, const std::string& what) {
    auto& list = findings_[static_cast<size_t>(kind)];
    auto [it, added] = list.emplace(what, Sighting{when, 0});
    ++it->second.times;
  }
  size_t finding_count() const;
  std::optional<std::string> source_with_content(const std::string& content) const;
  void report(double total_ms) const;

  const ModeSetup setup_;
  const uint64_t seed_;
  const size_t wanted_kills_;
  const bool verbose_ = number_from_environment("TROVANA_CRASH_VERBOSE").value_or(0) != 0;
  TempDir dir_;
  fs::path pristine_dir_ = dir_ / "pristine";
  fs::path card_ = dir_ / "card";
  fs::path library_ = dir_ / "library";
  fs::path backup_ = dir_ / "backup";
  fs::path settings_ = dir_ / "settings.json";
  std::map<std::string, std::string> pristine_;  // card path → bytes
  uint64_t card_bytes_ = 0;
  Plan plan_;
  double start_ms_ = 0;  // an import's start to its first write (the library folder)
  double fresh_ms_ = 0;  // an import into an empty library
  double again_ms_ = 0;  // the same import once everything is there
  size_t runs_ = 0;
  Figures figures_;
  struct Sighting {
    std::string first;  // the first check that saw it
    size_t times = 0;
  };
  std::array<std::map<std::string, Sighting>, kKindNames.size()> findings_;
};

void CrashHarness::make_card() {
  for (const fs::path& out : {pristine_dir_, card_}) {
    const std::string command =
        std::string(TROVANA_MAKE_CARD_PATH) + " '" + out.string() + "' " + kCardArguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  const Tree pristine = walk(pristine_dir_);
  ASSERT_TRUE(pristine.parts.empty() && pristine.others.empty());
  for (const auto& [relative, path] : pristine.finals) {
    pristine_.emplace(relative, slurp(path));
    card_bytes_ += pristine_.at(relative).size();
  }
  // The same arguments give the same bytes: the card is the pristine copy.
  const Tree card = walk(card_);
  ASSERT_EQ(card.finals.size(), pristine_.size());
  for (const auto& [relative, path] : card.finals) {
    ASSERT_TRUE(pristine_.contains(relative)) << relative;
    ASSERT_EQ(slurp(path), pristine_.at(relative)) << relative;
  }

  Json settings = Json::object();
  settings["source"] = card_.string();
  settings["destination"] = library_.string();
  if (setup_.move) settings["backup_destination"] = backup_.string();
  settings["mode"] = setup_.move ? "move" : "copy";
  // The card's files without a capture date are named from their
  // modification time, which the reset restores; a creation time would not be.
  settings["date_fallback"] = "modified";
  write_file(settings_, settings.dump());
}

void CrashHarness::read_plan() {
  const CliRun run = run_cli({"--dry-run", "--json", settings_.string()}, dir_ / "run");
  ASSERT_EQ(run.status, 0) << run.err;
  const Json plan = Json::parse(run.out);
  EXPECT_EQ(plan["ignored"], Json::array());
  EXPECT_EQ(plan["excluded"], Json::array());
  for (const Json& group : plan["groups"]) {
    std::vector<std::string> members;
    for (const Json& member : group["members"]) {
      const std::string source =
          fs::path(member["source"].get<std::string>()).lexically_relative(card_).generic_string();
      const std::string destination =
          group["folder"].get<std::string>() + "/" + member["name"].get<std::string>();
      ASSERT_TRUE(pristine_.contains(source)) << source;
      ASSERT_TRUE(plan_.to_library.emplace(source, destination).second) << source;
      ASSERT_TRUE(plan_.from_library.emplace(destination, source).second) << destination;
      members.push_back(source);
    }
    plan_.groups.push_back(std::move(members));
  }
  ASSERT_EQ(plan_.to_library.size(), pristine_.size()) << "every file of the card is planned";
}

// Empties the library and the backup, and puts back on the card what a move
// took from it, with its modification time.
void CrashHarness::reset() {
  fs::remove_all(library_);
  fs::remove_all(backup_);
  const Tree card = walk(card_);
  for (const auto& [relative, content] : pristine_) {
    if (card.finals.contains(relative)) continue;
    const fs::path from = pristine_dir_ / relative;
    const fs::path to = card_ / relative;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    test::set_modified_time(to, test::modified_time(from));
  }
}

std::optional<std::string> CrashHarness::source_with_content(const std::string& content) const {
  for (const auto& [relative, bytes] : pristine_) {
    if (bytes.size() == content.size() && bytes == content) return relative;
  }
  return std::nullopt;
}

size_t CrashHarness::finding_count() const {
  size_t count = 0;
  for (const auto& list : findings_) count += list.size();
  return count;
}

// Checks the library, the backup and the card against the pristine card, and
// returns the share of the card found in the library.
Progress CrashHarness::check_state(const std::string& when, bool complete) {
  const Tree library = walk(library_);
  const Tree backup = walk(backup_);
  const Tree card = walk(card_);

  struct Found {
    std::set<std::string> planned;   // card paths with an identical copy at the planned place
    std::set<std::string> anywhere;  // card paths with an identical copy anywhere
  };
  // The part file of each planned name, as the program names it.
  std::set<std::string> planned_parts;
  for (const auto& [final_name, card_path] : plan_.from_library) {
    planned_parts.insert(part_path(library_ / final_name, PartName::hidden)
                             .lexically_relative(library_)
                             .generic_string());
  }
  const auto check_destination = [&](const std::string& label, const Tree& tree) {
    Found found;
    for (const auto& [relative, path] : tree.finals) {
      const std::string content = slurp(path);
      ++figures_.files_checked;
      figures_.bytes_compared += content.size();
      const auto planned = plan_.from_library.find(relative);
      if (planned != plan_.from_library.end() && content == pristine_.at(planned->second)) {
        found.planned.insert(planned->second);
        found.anywhere.insert(planned->second);
        continue;
      }
      const std::optional<std::string> holds = source_with_content(content);
      if (holds) found.anywhere.insert(*holds);
      if (holds && setup_.move) {
        ++figures_.shifted_names;
        continue;
      }
      if (planned != plan_.from_library.end()) {
        finding(Kind::differs, when,
                label + " " + relative + " differs from its source " + planned->second +
                    (holds ? " (it holds " + *holds + ")" : ""));
      } else if (holds) {
        finding(Kind::unplanned_name, when,
                label + " " + relative + " holds " + *holds + ", which the fresh plan puts at " +
                    plan_.to_library.at(*holds));
      } else {
        finding(Kind::differs, when,
                label + " " + relative + " is no file of the card (" +
                    std::to_string(content.size()) + " bytes)");
      }
    }
    for (const std::string& other : tree.others)
      finding(Kind::unexpected, when, "in the " + label + ": " + other);
    for (const std::string& part : tree.parts) {
      if (!planned_parts.contains(part) && !setup_.move)
        finding(Kind::unplanned_name, when,
                "part file " + part + " in the " + label +
                    " is for a name the fresh plan does not give");
    }
    return found;
  };
  const Found in_library = check_destination("library", library);
  const Found in_backup = check_destination("backup", backup);
  if (!setup_.move && !backup.finals.empty())
    finding(Kind::unexpected, when, "a backup without backup settings");

  std::set<std::string> gone;
  for (const auto& [relative, content] : pristine_) {
    const auto on_card = card.finals.find(relative);
    if (on_card != card.finals.end()) {
      ++figures_.files_checked;
      figures_.bytes_compared += content.size();
      if (slurp(on_card->second) != content)
        finding(Kind::card, when, "the card's " + relative + " is no longer the original");
      continue;
    }
    gone.insert(relative);
    if (!setup_.move) {
      ++figures_.losses;
      finding(Kind::loss, when, relative + " is gone from the card in copy mode");
      continue;
    }
    if (!in_library.anywhere.contains(relative)) {
      ++figures_.losses;
      finding(Kind::loss, when,
              relative + " is gone from the card and has no identical copy in the library");
    }
    if (!in_backup.anywhere.contains(relative)) {
      ++figures_.losses;
      finding(Kind::loss, when,
              relative + " is gone from the card and has no identical copy in the backup");
    }
  }
  for (const auto& [relative, path] : card.finals) {
    if (!pristine_.contains(relative)) finding(Kind::unexpected, when, "on the card: " + relative);
  }
  // An original goes only once every file of its photo group is copied.
  for (const std::vector<std::string>& group : plan_.groups) {
    const bool any_gone = std::any_of(
        group.begin(), group.end(), [&](const std::string& member) { return gone.count(member); });
    if (!any_gone) continue;
    for (const std::string& member : group) {
      if (!in_library.anywhere.contains(member) || !in_backup.anywhere.contains(member))
        finding(Kind::group, when,
                "a file of " + group.front() + " left the card while " + member +
                    " has no copy in the library and the backup");
    }
  }

  const size_t parts = library.parts.size() + backup.parts.size();
  const Progress progress =
      static_cast<double>(in_library.anywhere.size()) / static_cast<double>(pristine_.size());
  if (complete) {
    ++figures_.completing_runs;
    // A completing run leaves no part file: it replaced those of the names it
    // wrote, and removed the killed runs' others from the folders it wrote to.
    for (const auto& [label, tree] :
         {std::pair{"library", &library}, std::pair{"backup", &backup}}) {
      for (const std::string& part : tree->parts) {
        ++figures_.parts_after_completion;
        finding(Kind::part_left, when, std::string(label) + " " + part);
      }
    }
    for (const auto& [source, destination] : plan_.to_library) {
      const bool in_place =
          setup_.move ? in_library.anywhere.contains(source) : in_library.planned.contains(source);
      if (!in_place)
        finding(Kind::missing, when, source + " is not at " + destination + " in the library");
      if (setup_.move && !in_backup.anywhere.contains(source))
        finding(Kind::missing, when, source + " is not at " + destination + " in the backup");
    }
    if (library.finals.size() != pristine_.size()) {
      // Names the card files held more than once, so that the finding shows
      // which names the runs gave them.
      std::map<std::string, std::vector<std::string>> copies;
      for (const auto& [relative, path] : library.finals) {
        if (const std::optional<std::string> holds = source_with_content(slurp(path)))
          copies[*holds].push_back(relative);
      }
      std::string doubled;
      for (const auto& [source, names] : copies) {
        if (names.size() < 2) continue;
        doubled += (doubled.empty() ? ": " : "; ") + source + " at";
        for (const std::string& name : names) doubled += " " + name;
      }
      finding(Kind::unexpected, when,
              "the library holds " + std::to_string(library.finals.size()) + " files for " +
                  std::to_string(pristine_.size()) + " on the card" + doubled);
    }
    if (setup_.move && !card.finals.empty())
      finding(Kind::card, when,
              "in move mode " + std::to_string(card.finals.size()) +
                  " files are still on the card, among them " + card.finals.begin()->first);
    return progress;
  }
  figures_.parts_after_kills += parts;
  if (parts > 0) ++figures_.kills_leaving_parts;
  ++figures_.progress[in_library.anywhere.size() * 10 / pristine_.size()];
  figures_.states.emplace(in_library.anywhere.size(), in_backup.anywhere.size(), gone.size(),
                          parts);
  return progress;
}

// A run that ended by itself: exit status 0, no error, every file where the
// fresh plan put it.
void CrashHarness::check_completing_run(const CliRun& run, const std::string& when) {
  if (run.status != 0) {
    finding(Kind::run_failed, when,
            (run.signal ? "died of signal " + std::to_string(run.signal)
                        : "exited with status " + std::to_string(run.status)) +
                ": " + run.err);
    check_state(when, true);
    return;
  }
  Json summary;
  try {
    summary = Json::parse(run.out);
  } catch (const std::exception& error) {
    finding(Kind::run_failed, when, std::string("the summary is no JSON: ") + error.what());
  }
  if (summary.contains("errors") && summary["errors"] != Json::array())
    finding(Kind::run_failed, when, "errors " + summary["errors"].dump());
  if (summary.contains("rows")) {
    for (const Json& row : summary["rows"]) {
      const std::string source = row["src"].get<std::string>();
      const std::string status = row["status"].get<std::string>();
      if (status != "copied" && status != "identical") {
        finding(Kind::run_failed, when, "the row of " + source + " is " + row.dump());
        continue;
      }
      const auto planned = plan_.to_library.find(source);
      if (planned == plan_.to_library.end()) {
        finding(Kind::unexpected, when, "imported " + source + ", no file of the card");
      } else if (row["dst"] != planned->second && !setup_.move) {
        finding(Kind::run_elsewhere, when,
                source + " went to " + row["dst"].get<std::string>() + ", the fresh plan says " +
                    planned->second);
      }
      if (setup_.move && row["removed"] != true)
        finding(Kind::run_failed, when, source + " was not removed from the card");
    }
  }
  check_state(when, true);
}

// Runs the import to its end, checks the result, and resets for a new chain.
void CrashHarness::complete(const std::string& when) {
  const CliRun run = run_cli(import_args(), dir_ / "run");
  ++runs_;
  check_completing_run(run, when);
  reset();
}

void CrashHarness::run() {
  const Clock::time_point started = Clock::now();
  // Told first, so that a run cut short by the test's time limit can be replayed.
  std::cout << "[crash " << setup_.name << "] seed " << seed_ << ", " << wanted_kills_ << " kills"
            << std::endl;
  // The card fits in one batch of an ordinary run. trovana-cli sizes its
  // batches to the open files it may have: with 64 of them it writes, flushes,
  // reads back and renames 16 files at a time, so that kills land between
  // batches as well as within them, as on a card many times this size. The
  // programs started from here inherit the limit.
  const OpenFileLimit limit(kOpenFiles);
  ASSERT_NO_FATAL_FAILURE(make_card());
  ASSERT_NO_FATAL_FAILURE(read_plan());

  // The uninterrupted import twice, then once more over its own result: the
  // length of a run into an empty library (the longer one), of its first part
  // that only reads, scanning and planning (the shorter one), and of a run
  // into a full library.
  start_ms_ = 1e300;
  for (int i = 0; i < 2; ++i) {
    const CliRun run = run_cli(import_args(), dir_ / "run", std::nullopt, library_);
    ++runs_;
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.watched_at.has_value());
    check_completing_run(run, "uninterrupted import " + std::to_string(i + 1));
    fresh_ms_ = std::max(fresh_ms_, run.elapsed.count());
    start_ms_ = std::min(start_ms_, run.watched_at->count());
    if (i == 0) reset();
  }
  const CliRun again = run_cli(import_args(), dir_ / "run");
  ++runs_;
  check_completing_run(again, "the import again over its own result");
  again_ms_ = again.elapsed.count();
  reset();
  for (const auto& list : findings_)
    ASSERT_TRUE(list.empty()) << list.begin()->second.first << ": " << list.begin()->first;

  // The kill moments are stratified over the uninterrupted import from its
  // first write to its end (before it, the import only reads): moment i is a
  // random point of the i-th of `wanted_kills_` equal slots. They are
  // shuffled, and each chain takes the next kChainLength of them in
  // increasing order: a chain's kills walk through the import, each run
  // resuming from the state the killed one left.
  Random random(seed_);
  std::vector<double> moments(wanted_kills_);
  for (size_t i = 0; i < moments.size(); ++i)
    moments[i] = (static_cast<double>(i) + random.unit()) / static_cast<double>(moments.size());
  for (size_t i = moments.size(); i > 1; --i) std::swap(moments[i - 1], moments[random.below(i)]);
  for (size_t i = 0; i < moments.size(); i += kChainLength)
    std::sort(moments.begin() + i, moments.begin() + std::min(i + kChainLength, moments.size()));

  // The delay that reaches a moment (0 to 1) of the uninterrupted import
  // from a library holding the share `progress` of the card. A run that
  // resumes first plans and finds again what is there, which takes from
  // start_ms_ (nothing there) to again_ms_ (all there); it then goes on as the
  // uninterrupted import does from the point it had reached with that share.
  // A moment already passed falls in that first part, in proportion.
  const auto delay_for = [&](double moment, Progress progress) {
    const double target = start_ms_ + moment * (fresh_ms_ - start_ms_);
    const double resumed = start_ms_ + progress * (again_ms_ - start_ms_);
    const double reached = start_ms_ + progress * (fresh_ms_ - start_ms_);
    if (target < reached) return resumed * target / reached;
    return resumed + (target - reached);
  };

  size_t next = 0;
  size_t chain_step = 0;  // kills so far on the current library
  Progress progress = 0;
  size_t attempts = 0;
  while (figures_.kills < wanted_kills_ && attempts < 4 * wanted_kills_) {
    ++attempts;
    const double delay = delay_for(moments[next], progress);
    const std::string when = "kill " + std::to_string(figures_.kills + 1) + " (delay " +
                             format_ms(delay) + ", chain step " + std::to_string(chain_step + 1) +
                             ")";
    const CliRun run = run_cli(import_args(), dir_ / "run", delay);
    ++runs_;
    if (run.killed) {
      ++next;
      ++figures_.kills;
      if (chain_step > 0) ++figures_.chained_kills;
      ++chain_step;
      figures_.shortest_delay_ms = std::min(figures_.shortest_delay_ms, delay);
      figures_.longest_delay_ms = std::max(figures_.longest_delay_ms, delay);
      const Progress before = progress;
      progress = check_state("after " + when, false);
      if (verbose_)
        std::cout << "[crash " << setup_.name << "] " << when << ": moment " << moments[next - 1]
                  << ", share in the library " << before << " -> " << progress << "\n";
      if (next % kChainLength == 0) {
        complete("the completing run after " + when);
        chain_step = 0;
        progress = 0;
      }
      continue;
    }
    // The run ended before its kill: it is the chain's completing run. The
    // chain's remaining moments start a new chain; a moment that even an
    // import into an empty library outlived is moved into the run.
    ++figures_.outlived;
    check_completing_run(run, "the run that outlived " + when);
    reset();
    if (chain_step == 0) moments[next] *= random.unit();
    chain_step = 0;
    progress = 0;
  }
  if (chain_step > 0) complete("the last completing run");
  EXPECT_GE(figures_.kills, wanted_kills_) << "runs kept ending before their kill";

  report(milliseconds(Clock::now() - started));
  EXPECT_EQ(figures_.losses, 0u);
  EXPECT_EQ(figures_.parts_after_completion, 0u);
  if (finding_count() > 0) {
    std::ostringstream text;
    text << finding_count() << " findings (replay: TROVANA_CRASH_SEED=" << seed_
         << " TROVANA_CRASH_KILLS=" << wanted_kills_ << "); by kind, with the first ones:\n";
    for (size_t kind = 0; kind < findings_.size(); ++kind) {
      const auto& list = findings_[kind];
      if (list.empty()) continue;
      text << "  " << kKindNames[kind] << ": " << list.size() << "\n";
      size_t shown = 0;
      for (const auto& [what, sighting] : list) {
        if (shown++ == kFindingsShown) break;
        text << "    " << what << "\n      first seen " << sighting.first << ", seen "
             << sighting.times << (sighting.times == 1 ? " time\n" : " times\n");
      }
    }
    ADD_FAILURE() << text.str();
  }
}

void CrashHarness::report(double total_ms) const {
  const Figures& f = figures_;
  std::ostringstream text;
  const std::string tag = std::string("[crash ") + setup_.name + "] ";
  text << tag << "seed " << seed_ << " (replay: TROVANA_CRASH_SEED=" << seed_
       << " TROVANA_CRASH_KILLS=" << wanted_kills_ << ")\n";
  text << tag << "card: " << pristine_.size() << " files, " << card_bytes_ / 1000 << " kB; "
       << "uninterrupted import " << format_ms(fresh_ms_) << " (first write after "
       << format_ms(start_ms_) << "), again over its result " << format_ms(again_ms_) << "\n";
  text << tag << "kills " << f.kills << " (" << f.chained_kills << " of them on a killed run's"
       << " library; delays " << format_ms(f.shortest_delay_ms) << " to "
       << format_ms(f.longest_delay_ms) << "), runs that ended before their kill " << f.outlived
       << ", completing runs checked " << f.completing_runs << ", runs " << runs_ << "\n";
  text << tag << "files checked " << f.files_checked << " (" << f.bytes_compared / 1000000
       << " MB compared), losses " << f.losses << ", findings " << finding_count();
  for (size_t kind = 0; kind < findings_.size(); ++kind)
    if (!findings_[kind].empty()) text << "; " << kKindNames[kind] << " " << findings_[kind].size();
  text << "\n";
  text << tag << "part files left behind by kills " << f.parts_after_kills << " (after "
       << f.kills_leaving_parts << " of " << f.kills << " kills), after completing runs "
       << f.parts_after_completion;
  if (setup_.move) {
    text << "; move mode: files checked under another name than the fresh plan's "
         << f.shifted_names;
  }
  text << "\n";
  text << tag << "kills by tenths of the card already in the library:";
  for (size_t count : f.progress) text << " " << count;
  text << "; distinct states " << f.states.size() << "\n";
  text << tag << "elapsed " << format_ms(total_ms) << "\n";
  std::cout << text.str() << std::flush;
}

uint64_t crash_seed() {
  if (const auto seed = number_from_environment("TROVANA_CRASH_SEED")) return *seed;
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

size_t crash_kills() {
  const auto kills = number_from_environment("TROVANA_CRASH_KILLS");
  return kills ? std::max<size_t>(*kills, kMinimumKills) : kMinimumKills;
}

TEST(Crash, CopyModeLosesNothingWhenKilled) {
  CrashHarness harness({"copy", false}, crash_seed(), crash_kills());
  harness.run();
}

TEST(Crash, MoveModeWithBackupLosesNothingWhenKilled) {
  CrashHarness harness({"move", true}, crash_seed(), crash_kills());
  harness.run();
}

}  // namespace
}  // namespace trovana
