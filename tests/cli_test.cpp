// Runs the real trovana-cli binary: its options and exit statuses, the dry
// run's JSON and text output on hand-made sources, on a generated memory card
// and on the folder of real camera files.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli_process.h"
#include "file_time.h"
#include "open_file_limit.h"
#include "temp_dir.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::TempDir;
using test::write_file;

using test::CliRun;
using test::run_cli;

using test::at_utc;
using test::set_modified_time;

std::string settings_text(const fs::path& source, const fs::path& destination,
                          const Json& extra = Json::object()) {
  Json settings = Json::object();
  settings["source"] = source.string();
  settings["destination"] = destination.string();
  // File times stand in for missing capture dates; the modification time is
  // the one a test can set.
  settings["date_fallback"] = "modified";
  for (const auto& [key, value] : extra.items()) settings[key] = value;
  return settings.dump();
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Parses the --json output and checks its shape: exactly one object, the keys
// in their documented order, the documented types.
Json parse_plan(const std::string& out) {
  EXPECT_FALSE(out.empty());
  const Json plan = Json::parse(out);  // throws, and so fails the test, on anything but one value
  EXPECT_EQ(keys_of(plan), (std::vector<std::string>{"groups", "ignored", "excluded", "total_files",
                                                     "total_bytes"}));
  EXPECT_TRUE(plan["total_files"].is_number_unsigned());
  EXPECT_TRUE(plan["total_bytes"].is_number_unsigned());
  for (const Json& group : plan["groups"]) {
    EXPECT_EQ(keys_of(group),
              (std::vector<std::string>{"folder", "base_name", "kind", "taken", "make", "model",
                                        "lens", "date_source", "members"}));
    const std::set<std::string> sources = {"exif", "xmp", "iptc", "video", "file_time"};
    EXPECT_TRUE(sources.contains(group["date_source"].get<std::string>())) << group["date_source"];
    for (const char* key : {"make", "model", "lens"})
      EXPECT_TRUE(group[key].is_null() || group[key].is_string()) << key;
    EXPECT_FALSE(group["members"].empty());
    for (const Json& member : group["members"])
      EXPECT_EQ(keys_of(member), (std::vector<std::string>{"source", "name", "size"}));
  }
  return plan;
}

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.get<std::string>());
  return out;
}

// The (source, name) pairs of a group's members.
std::vector<std::pair<std::string, std::string>> members_of(const Json& group) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json& member : group["members"])
    out.emplace_back(member["source"].get<std::string>(), member["name"].get<std::string>());
  return out;
}

TEST(Cli, HelpGoesToStdout) {
  TempDir dir;
  for (const char* flag : {"--help", "-h"}) {
    const CliRun run = run_cli({flag}, dir / "run");
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_TRUE(
        run.out.starts_with("usage: trovana-cli [--dry-run | --survey] [--json] [SETTINGS.json]\n"))
        << run.out;
    EXPECT_EQ(run.err, "") << flag;
  }
}

TEST(Cli, RefusesWhatItCannotDo) {
  TempDir dir;
  const std::string settings = (dir / "settings.json").string();
  write_file(settings, settings_text(dir / "card", dir / "library"));

  const CliRun unknown = run_cli({"--dry-run", "--frobnicate", settings}, dir / "run");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.starts_with("trovana-cli: unknown option '--frobnicate'\nusage: "))
      << unknown.err;
  EXPECT_EQ(unknown.out, "");

  const CliRun two_files = run_cli({"--dry-run", settings, settings}, dir / "run");
  EXPECT_EQ(two_files.status, 2);
  EXPECT_NE(two_files.err.find("usage: "), std::string::npos) << two_files.err;

  // An import whose checks fail touches nothing.
  write_file(settings, settings_text(dir / "card", dir / "card/library"));
  const CliRun import = run_cli({settings}, dir / "run");
  EXPECT_EQ(import.status, 2);
  EXPECT_EQ(import.err, "trovana-cli: destination is inside source\n");
  EXPECT_EQ(import.out, "");
  EXPECT_FALSE(fs::exists(dir / "card"));
}

TEST(Cli, BadSettingsExitWithStatusTwo) {
  TempDir dir;
  fs::create_directories(dir / "card");
  const fs::path card = dir / "card";
  const fs::path library = dir / "library";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: the file does not exist
    std::string expected;                // the whole of stderr, or its start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"missing.json", std::nullopt, ": No such file or directory\n"},
      {"broken.json", "{\"source\": ", ": ", true},
      {"mode.json", R"({"mode": "Move", "source": "/x", "destination": "/y"})", ": ", true},
      {"empty.json", "{}", "no source\n"},
      {"no_destination.json", Json{{"source", card.string()}}.dump(), "no destination\n"},
      {"inside.json", settings_text(card, card / "library"), "destination is inside source\n"},
      {"template.json", settings_text(card, library, {{"folder_template", "{YYYY"}}),
       "folder: missing '}'\n"},
      {"video.json", settings_text(card, library, {{"video_template", "Videos/{Foo}"}}),
       "video: unknown variable {Foo}\n"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    if (c.content) write_file(path, *c.content);
    // Errors about the file itself name it; the import checks stand alone.
    const bool about_file = c.expected.starts_with(": ");
    const std::string expected =
        "trovana-cli: " + (about_file ? path.string() : std::string()) + c.expected;
    const CliRun run = run_cli({"--dry-run", "--json", path.string()}, dir / "run");
    EXPECT_EQ(run.status, 2) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    if (c.prefix) {
      EXPECT_TRUE(run.err.starts_with(expected)) << c.name << ": " << run.err;
      EXPECT_GT(run.err.size(), expected.size() + 1) << c.name << ": the reader's message";
    } else {
      EXPECT_EQ(run.err, expected) << c.name;
    }
  }

  // A folder given as the settings file carries the system's text too.
  const CliRun folder = run_cli({"--dry-run", card.string()}, dir / "run");
  EXPECT_EQ(folder.status, 2);
  EXPECT_EQ(folder.err, "trovana-cli: " + card.string() + ": Is a directory\n");
}

// A small source whose files carry no readable capture data, so that every
// date comes from the modification time set here.
class CliHandMadeSource : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = dir_ / "card";
    write_file(card_ / "DCIM/100TEST/IMG_0001.CR2", "raw bytes, not TIFF");
    write_file(card_ / "DCIM/100TEST/IMG_0001.JPG", "jpeg bytes, none of them EXIF");
    write_file(card_ / "DCIM/100TEST/IMG_0001.xmp", "<x:xmpmeta/>");
    write_file(card_ / "DCIM/100TEST/IMG_0002.JPG", "another JPEG");
    write_file(card_ / "DCIM/100TEST/MVI_0003.MP4", "not a movie header");
    write_file(card_ / "DCIM/100TEST/IMG_0004.JPG", "a JPEG shot at a fraction of a second");
    write_file(card_ / "README.txt", "unsupported");
    write_file(card_ / ".DS_Store", "hidden");
    write_file(card_ / ".thumbnails/IMG_0001.JPG", "hidden folder");
    set_modified_time(card_ / "DCIM/100TEST/IMG_0001.CR2", at_utc({2024, 7, 14, 9, 0, 0}));
    set_modified_time(card_ / "DCIM/100TEST/IMG_0001.JPG", at_utc({2024, 7, 14, 12, 0, 0}));
    set_modified_time(card_ / "DCIM/100TEST/IMG_0001.xmp", at_utc({2024, 7, 15, 8, 0, 0}));
    set_modified_time(card_ / "DCIM/100TEST/IMG_0002.JPG", at_utc({2024, 7, 14, 10, 0, 0}));
    set_modified_time(card_ / "DCIM/100TEST/MVI_0003.MP4", at_utc({2024, 7, 14, 9, 30, 0}));
    set_modified_time(card_ / "DCIM/100TEST/IMG_0004.JPG",
                      at_utc({2024, 7, 15, 7, 5, 9, 250000000}));
    library_ = dir_ / "library";
  }

  CliRun dry_run(const Json& extra, bool json = true) {
    const fs::path settings = dir_ / "settings.json";
    write_file(settings, settings_text(card_, library_, extra));
    std::vector<std::string> args = {"--dry-run"};
    if (json) args.push_back("--json");
    args.push_back(settings.string());
    return run_cli(args, dir_ / "run");
  }

  std::string source(std::string_view relative) const { return (card_ / relative).string(); }

  TempDir dir_;
  fs::path card_;
  fs::path library_;
};

TEST_F(CliHandMadeSource, JsonListsEveryGroupInCaptureOrder) {
  const CliRun run = dry_run(Json::object());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Exactly one object on one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  const Json plan = parse_plan(run.out);

  struct Expected {
    std::string folder, base_name, kind, taken;
    std::vector<std::pair<std::string, std::string>> members;
  };
  const Expected expected[] = {
      {"2024/07/14",
       "20240714_090000_001",
       "photo",
       "2024-07-14T09:00:00",
       {{source("DCIM/100TEST/IMG_0001.CR2"), "20240714_090000_001.CR2"},
        {source("DCIM/100TEST/IMG_0001.JPG"), "20240714_090000_001.JPG"},
        {source("DCIM/100TEST/IMG_0001.xmp"), "20240714_090000_001.xmp"}}},
      {"2024/07/14/Videos",
       "20240714_093000_001",
       "video",
       "2024-07-14T09:30:00",
       {{source("DCIM/100TEST/MVI_0003.MP4"), "20240714_093000_001.MP4"}}},
      {"2024/07/14",
       "20240714_100000_002",
       "photo",
       "2024-07-14T10:00:00",
       {{source("DCIM/100TEST/IMG_0002.JPG"), "20240714_100000_002.JPG"}}},
      {"2024/07/15",
       "20240715_070509_001",
       "photo",
       "2024-07-15T07:05:09.25",
       {{source("DCIM/100TEST/IMG_0004.JPG"), "20240715_070509_001.JPG"}}},
  };
  ASSERT_EQ(plan["groups"].size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Json& group = plan["groups"][i];
    SCOPED_TRACE(expected[i].base_name);
    EXPECT_EQ(group["folder"], expected[i].folder);
    EXPECT_EQ(group["base_name"], expected[i].base_name);
    EXPECT_EQ(group["kind"], expected[i].kind);
    EXPECT_EQ(group["taken"], expected[i].taken);
    EXPECT_TRUE(group["make"].is_null());
    EXPECT_TRUE(group["model"].is_null());
    EXPECT_TRUE(group["lens"].is_null());
    // None of these files holds a date: each is dated from its file time.
    EXPECT_EQ(group["date_source"], "file_time");
    EXPECT_EQ(members_of(group), expected[i].members);
  }
  EXPECT_EQ(plan["groups"][0]["members"][1]["size"], 29u);  // "jpeg bytes, none of them EXIF"
  EXPECT_EQ(strings(plan["ignored"]), std::vector<std::string>{source("README.txt")});
  EXPECT_TRUE(plan["excluded"].empty());
  EXPECT_EQ(plan["total_files"], 6u);
  uint64_t bytes = 0;
  for (const char* name : {"IMG_0001.CR2", "IMG_0001.JPG", "IMG_0001.xmp", "IMG_0002.JPG",
                           "MVI_0003.MP4", "IMG_0004.JPG"})
    bytes += fs::file_size(card_ / "DCIM/100TEST" / name);
  EXPECT_EQ(plan["total_bytes"], bytes);
  EXPECT_FALSE(fs::exists(library_)) << "a dry run writes nothing";
}

TEST_F(CliHandMadeSource, SelectionRulesFillExcluded) {
  const CliRun kept = dry_run({{"video_mode", "exclude"},
                               {"pair_mode", "raw_only"},
                               {"folder_template", "{YYYY}"},
                               {"filename_template", "{Name}_{seq}"}});
  ASSERT_EQ(kept.status, 0) << kept.err;
  const Json plan = parse_plan(kept.out);
  ASSERT_EQ(plan["groups"].size(), 3u);
  EXPECT_EQ(members_of(plan["groups"][0]),
            (std::vector<std::pair<std::string, std::string>>{
                {source("DCIM/100TEST/IMG_0001.CR2"), "IMG_0001_001.CR2"},
                {source("DCIM/100TEST/IMG_0001.xmp"), "IMG_0001_001.xmp"}}));
  EXPECT_EQ(plan["groups"][0]["folder"], "2024");
  EXPECT_EQ(plan["groups"][1]["base_name"], "IMG_0002_002");
  EXPECT_EQ(plan["groups"][2]["base_name"], "IMG_0004_003");
  EXPECT_EQ(strings(plan["excluded"]),
            (std::vector<std::string>{source("DCIM/100TEST/MVI_0003.MP4"),
                                      source("DCIM/100TEST/IMG_0001.JPG")}));
  EXPECT_EQ(plan["total_files"], 4u);
}

TEST_F(CliHandMadeSource, TextListsGroupsIgnoredFilesAndTotals) {
  const CliRun run = dry_run({{"video_mode", "exclude"}}, /*json=*/false);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& out = run.out;
  const auto line_has = [&](std::string_view needle) {
    return out.find(needle) != std::string::npos;
  };
  EXPECT_TRUE(line_has("2024/07/14/20240714_090000_001  photo  2024-07-14T09:00:00  - | - | -\n"))
      << out;
  EXPECT_TRUE(line_has("    DCIM/100TEST/IMG_0001.JPG -> 2024/07/14/20240714_090000_001.JPG\n"))
      << out;
  EXPECT_TRUE(line_has("Ignored, unsupported (1):\n  README.txt\n")) << out;
  EXPECT_TRUE(line_has("Excluded, left on the source (1):\n  DCIM/100TEST/MVI_0003.MP4\n")) << out;
  EXPECT_TRUE(line_has("3 groups, 5 files,")) << out;
  EXPECT_TRUE(out.ends_with("to import; 1 ignored, 1 excluded\n")) << out;
  // Groups come before the lists, the lists before the totals.
  EXPECT_LT(out.find("IMG_0004"), out.find("Ignored"));
  EXPECT_LT(out.find("Excluded"), out.find("3 groups"));
}

TEST_F(CliHandMadeSource, StoredSettingsServeWhenNoFileIsGiven) {
  // Without a stored file the default record applies, which has no source.
  const CliRun defaults = run_cli({"--dry-run", "--json"}, dir_ / "run");
  EXPECT_EQ(defaults.status, 2);
  EXPECT_EQ(defaults.err, "trovana-cli: no source\n");

  const fs::path stored = dir_ / "run/config/org.trovana.app/config.json";
  write_file(stored, settings_text(card_, library_, {{"video_template", "Videos/{YYYY}/{MM}"}}));
  const CliRun run = run_cli({"--dry-run", "--json"}, dir_ / "run");
  ASSERT_EQ(run.status, 0) << run.err;
  const Json plan = parse_plan(run.out);
  ASSERT_EQ(plan["groups"].size(), 4u);
  // The retired default video folder is read as today's default.
  EXPECT_EQ(plan["groups"][1]["folder"], "2024/07/14/Videos");

  // A stored file that is not a valid record counts as absent.
  write_file(stored, "{\"source\": \"" + card_.string() + "\", \"mode\": \"Move\"}");
  const CliRun invalid = run_cli({"--dry-run", "--json"}, dir_ / "run");
  EXPECT_EQ(invalid.status, 2);
  EXPECT_EQ(invalid.err, "trovana-cli: no source\n");
}

// A settings file follows the rules of a command's settings argument, where a
// repeated key keeps its last value; the stored config.json refuses one.
TEST_F(CliHandMadeSource, SettingsFileKeepsTheLastValueOfARepeatedKey) {
  const std::string repeated = "{\"source\": " + Json(card_.string()).dump() +
                               ", \"destination\": " + Json(library_.string()).dump() +
                               ", \"date_fallback\": \"modified\", \"filename_template\": "
                               "\"{YYYY}\", \"filename_template\": \"{Name}_{seq}\"}";
  const fs::path settings = dir_ / "repeated.json";
  write_file(settings, repeated);
  const CliRun run = run_cli({"--dry-run", "--json", settings.string()}, dir_ / "run");
  ASSERT_EQ(run.status, 0) << run.err;
  const Json plan = parse_plan(run.out);
  ASSERT_EQ(plan["groups"].size(), 4u);
  EXPECT_EQ(plan["groups"][0]["base_name"], "IMG_0001_001");

  write_file(dir_ / "run/config/org.trovana.app/config.json", repeated);
  const CliRun stored = run_cli({"--dry-run", "--json"}, dir_ / "run");
  EXPECT_EQ(stored.status, 2);
  EXPECT_EQ(stored.err, "trovana-cli: no source\n");

  // Text after the record stays a fault, even behind a NUL byte.
  using namespace std::string_literals;
  const std::string padded = settings_text(card_, library_) + "\0\0"s;
  write_file(settings, padded);
  const CliRun trailing = run_cli({"--dry-run", "--json", settings.string()}, dir_ / "run");
  EXPECT_EQ(trailing.status, 2);
  EXPECT_EQ(trailing.err, "trovana-cli: " + settings.string() +
                              ": syntax error: unexpected NUL byte at offset " +
                              std::to_string(padded.size() - 2) + "; expected end of input\n");
}

TEST_F(CliHandMadeSource, NamesThatAreNotUtf8AreRepaired) {
  const fs::path odd = card_ / "DCIM/100TEST/caf\xE9.JPG";
  write_file(odd, "latin-1 name");
  set_modified_time(odd, at_utc({2024, 7, 16, 6, 0, 0}));
  const CliRun run = dry_run(Json::object());
  ASSERT_EQ(run.status, 0) << run.err;
  const Json plan = parse_plan(run.out);
  const Json& last = plan["groups"].back();
  EXPECT_EQ(members_of(last),
            (std::vector<std::pair<std::string, std::string>>{
                {source("DCIM/100TEST/caf\xEF\xBF\xBD.JPG"), "20240716_060000_001.JPG"}}));
}

// The generated card's manifest: what each file holds, as the generator wrote it.
struct CardFile {
  std::string kind;  // raw, jpeg, video, sidecar
  uint64_t size = 0;
  std::string taken;  // empty when the file has no capture date
  std::string make, model, lens;
  int64_t mtime = 0;
};

std::map<std::string, CardFile> read_manifest(const fs::path& path, const fs::path& card) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  std::map<std::string, CardFile> files;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream row(line);
    for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
    cells.resize(8);
    files[(card / cells[0]).string()] =
        CardFile{cells[1], std::stoull(cells[2]), cells[3], cells[4], cells[5],
                 cells[6], std::stoll(cells[7])};
  }
  return files;
}

std::string iso_utc(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

TEST(CliCard, PlansAGeneratedCardFromItsExif) {
  TempDir dir;
  const fs::path card = dir / "card";
  const fs::path manifest_path = dir / "manifest.tsv";
  const std::string command = std::string(TROVANA_MAKE_CARD_PATH) + " '" + card.string() +
                              "' --photos 40 --videos 6 --sidecars 9 --jpeg-size 3000" +
                              " --raw-size 4000 --video-size 2000 --seed 3 --manifest '" +
                              manifest_path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::map<std::string, CardFile> manifest = read_manifest(manifest_path, card);
  ASSERT_EQ(manifest.size(), 40u * 2 + 6 + 9);

  const fs::path settings = dir / "settings.json";
  write_file(settings, settings_text(card, dir / "library"));
  const CliRun run = run_cli({"--dry-run", "--json", settings.string()}, dir / "run");
  ASSERT_EQ(run.status, 0) << run.err;
  const Json plan = parse_plan(run.out);

  std::set<std::string> seen;
  uint64_t bytes = 0;
  std::map<std::string, uint32_t> counters;
  std::string previous_taken;
  for (const Json& group : plan["groups"]) {
    const std::string primary = group["members"][0]["source"];
    ASSERT_TRUE(manifest.contains(primary)) << primary;
    const CardFile& first = manifest.at(primary);
    SCOPED_TRACE(primary);

    // The RAW leads a photo group; a video stands alone.
    EXPECT_EQ(group["kind"], first.kind == "video" ? "video" : "photo");
    EXPECT_NE(first.kind, "jpeg");
    EXPECT_NE(first.kind, "sidecar");

    // The date from EXIF or the movie header, else the modification time.
    const std::string taken = first.taken.empty() ? iso_utc(first.mtime) : first.taken;
    EXPECT_EQ(group["taken"], taken);
    EXPECT_EQ(group["date_source"], first.taken.empty()     ? "file_time"
                                    : first.kind == "video" ? "video"
                                                            : "exif");
    if (!first.taken.empty()) {
      // The manifest leaves a cell empty for what the file does not hold.
      const auto text_or_null = [](const std::string& text) {
        return text.empty() ? Json(nullptr) : Json(text);
      };
      EXPECT_EQ(group["make"], text_or_null(first.make));
      EXPECT_EQ(group["model"], text_or_null(first.model));
      EXPECT_EQ(group["lens"], text_or_null(first.lens));
    }
    EXPECT_GE(taken, previous_taken) << "groups come in capture order";
    previous_taken = taken;

    // Default templates: {YYYY}/{MM}/{DD}, videos in Videos, a counter per folder.
    std::string folder = taken.substr(0, 4) + "/" + taken.substr(5, 2) + "/" + taken.substr(8, 2);
    if (first.kind == "video") folder += "/Videos";
    EXPECT_EQ(group["folder"], folder);
    char seq[8];
    std::snprintf(seq, sizeof seq, "%03u", ++counters[folder]);
    const std::string base = taken.substr(0, 4) + taken.substr(5, 2) + taken.substr(8, 2) + "_" +
                             taken.substr(11, 2) + taken.substr(14, 2) + taken.substr(17, 2) + "_" +
                             seq;
    EXPECT_EQ(group["base_name"], base);

    const std::string stem = fs::path(primary).stem().string();
    for (const Json& member : group["members"]) {
      const std::string path = member["source"];
      ASSERT_TRUE(manifest.contains(path)) << path;
      EXPECT_TRUE(seen.insert(path).second) << path << " is planned twice";
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(primary).parent_path());
      const std::string name = fs::path(path).filename().string();
      ASSERT_TRUE(name.starts_with(stem)) << name;
      EXPECT_EQ(member["name"], base + name.substr(stem.size()));
      EXPECT_EQ(member["size"], manifest.at(path).size);
      bytes += manifest.at(path).size;
    }
  }
  EXPECT_EQ(seen.size(), manifest.size()) << "every file of the card is planned";
  EXPECT_TRUE(plan["ignored"].empty());
  EXPECT_TRUE(plan["excluded"].empty());
  EXPECT_EQ(plan["total_files"], manifest.size());
  EXPECT_EQ(plan["total_bytes"], bytes);
}

// Every non-hidden file under `root`, links and hidden entries skipped as the
// scan skips them.
std::set<std::string> visible_files(const fs::path& root) {
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || it->is_symlink()) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.insert(path_to_text(it->path()));
  }
  return files;
}

TEST(CliRealData, PlansEveryRealFileExactlyOnce) {
  const fs::path source = test::realdata_dir();
  ASSERT_TRUE(fs::is_directory(source)) << source;
  TempDir dir;
  const fs::path settings = dir / "settings.json";
  write_file(settings, settings_text(source, dir / "library"));
  const CliRun run = run_cli({"--dry-run", "--json", settings.string()}, dir / "run");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Json plan = parse_plan(run.out);

  std::multiset<std::string> listed;
  uint64_t members = 0;
  for (const Json& group : plan["groups"]) {
    for (const Json& member : group["members"]) {
      listed.insert(member["source"].get<std::string>());
      ++members;
    }
  }
  for (const char* list : {"ignored", "excluded"})
    for (const Json& path : plan[list]) listed.insert(path.get<std::string>());

  const std::set<std::string> expected = visible_files(source);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(listed.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(plan["total_files"], members);
  EXPECT_FALSE(fs::exists(dir / "library"));
}

// --- importing ---------------------------------------------------------------

// Every file under `root`, hidden ones included, relative to it.
std::set<std::string> all_files(const fs::path& root) {
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(root).string());
  }
  return files;
}

// Imports the real camera files into an empty library, then again: the first
// run copies every supported file exactly, the second finds each one present.
TEST(CliRealData, ImportsEveryRealFileThenFindsThemAllPresent) {
  const fs::path source = test::realdata_dir();
  ASSERT_TRUE(fs::is_directory(source)) << source;
  TempDir dir;
  const fs::path library = dir / "library";
  const fs::path settings = dir / "settings.json";
  write_file(settings, settings_text(source, library));

  const CliRun first = run_cli({"--json", settings.string()}, dir / "run1");
  ASSERT_EQ(first.status, 0) << first.err;
  const Json summary = Json::parse(first.out);
  EXPECT_EQ(summary["errors"], Json::array());
  size_t copied = 0;
  for (const Json& row : summary["rows"]) {
    const std::string status = row["status"];
    if (status == "ignored" || status == "excluded") continue;
    ASSERT_TRUE(status == "copied" || status == "renamed") << row.dump();
    ++copied;
    const fs::path from = source / row["src"].get<std::string>();
    const fs::path to = library / row["dst"].get<std::string>();
    EXPECT_EQ(test::read_file(to), test::read_file(from)) << to;
    EXPECT_EQ(test::modified_time(to), test::modified_time(from)) << to;
  }
  EXPECT_EQ(copied, summary["copied"].get<size_t>() + summary["renamed"].get<size_t>());
  // Every real file is a photo, video or sidecar of its own.
  EXPECT_EQ(copied, visible_files(source).size());
  const std::set<std::string> imported = all_files(library);
  EXPECT_EQ(imported.size(), copied);
  EXPECT_TRUE(first.err.find(std::to_string(summary["copied"].get<size_t>()) + " copied") !=
              std::string::npos)
      << first.err;

  const CliRun second = run_cli({"--json", settings.string()}, dir / "run2");
  ASSERT_EQ(second.status, 0) << second.err;
  const Json again = Json::parse(second.out);
  EXPECT_EQ(again["skipped_identical"], copied);
  EXPECT_EQ(again["copied"], 0);
  EXPECT_EQ(again["renamed"], 0);
  EXPECT_EQ(all_files(library), imported);
}

// Writes the same generated card twice: one to import, one to compare with.
void make_cards(const fs::path& card, const fs::path& reference, const std::string& args) {
  for (const fs::path& out : {card, reference}) {
    const std::string command =
        std::string(TROVANA_MAKE_CARD_PATH) + " '" + out.string() + "' " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
}

TEST(CliCard, MoveModeWithBackupAndKeywords) {
  TempDir dir;
  const fs::path card = dir / "card";
  const fs::path reference = dir / "reference";
  make_cards(card, reference,
             "--photos 12 --videos 3 --sidecars 4 --jpeg-size 3000 --raw-size 5000 "
             "--video-size 2000 --seed 11");
  const fs::path library = dir / "library";
  const fs::path backup = dir / "backup";
  const fs::path settings = dir / "settings.json";
  write_file(settings, settings_text(card, library,
                                     {{"backup_destination", backup.string()},
                                      {"mode", "move"},
                                      {"keywords", {"Places|France|Paris", "Holiday"}}}));
  const CliRun run = run_cli({"--json", settings.string()}, dir / "run");
  ASSERT_EQ(run.status, 0) << run.err;
  const Json summary = Json::parse(run.out);
  EXPECT_EQ(summary["errors"], Json::array());
  EXPECT_EQ(summary["removed"], 12 * 2 + 3 + 4);
  EXPECT_EQ(summary["keywords_written"].get<int>() + summary["keywords_updated"].get<int>(), 12);
  for (const Json& row : summary["rows"]) {
    if (row["src"] == "") continue;  // keyword sidecars
    ASSERT_EQ(row["removed"], true) << row.dump();
    const std::string src = row["src"];
    const std::string dst = row["dst"];
    EXPECT_FALSE(fs::exists(card / src));
    const std::string in_library = test::read_file(library / dst);
    EXPECT_EQ(test::read_file(backup / dst), in_library) << dst;
    // Sidecars gain the keywords; every other file is the card's, byte for byte.
    if (!dst.ends_with(".xmp")) {
      EXPECT_EQ(in_library, test::read_file(reference / src)) << dst;
    }
  }
  EXPECT_EQ(all_files(card), std::set<std::string>{});
  EXPECT_EQ(all_files(library), all_files(backup));
}

// A small file system mounted for one test, detached at the end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, const char* size) : path_(where) {
    fs::create_directories(where);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string why_;
};

// The library and the backup on small disks that fill up at different
// moments, in move mode with keywords: files that do not fit are error rows
// with the system's text, every file under a final name is whole, and a photo
// keeps all its originals unless every one of its files has both copies.
TEST(CliCard, FullDisksKeepTheOriginalsOfWhatDidNotFit) {
  TempDir dir;
  const fs::path library = dir / "library";
  const fs::path backup = dir / "backup";
  SmallDisk library_disk(library, "1m");
  if (!library_disk.mounted()) GTEST_SKIP() << "cannot mount a small disk: " << library_disk.why();
  SmallDisk backup_disk(backup, "700k");
  if (!backup_disk.mounted()) GTEST_SKIP() << "cannot mount a small disk: " << backup_disk.why();
  const fs::path card = dir / "card";
  const fs::path reference = dir / "reference";
  make_cards(card, reference,
             "--photos 10 --sidecars 3 --jpeg-size 40000 --raw-size 90000 --seed 23");
  const fs::path settings = dir / "settings.json";
  write_file(settings, settings_text(card, library,
                                     {{"backup_destination", backup.string()},
                                      {"mode", "move"},
                                      {"keywords", {"Holiday"}}}));
  const CliRun run = run_cli({"--json", settings.string()}, dir / "run");
  ASSERT_EQ(run.status, 1) << run.err;
  const Json summary = Json::parse(run.out);

  // A photo's files share the card path up to the first dot of the name
  // (DSC_0001.NEF, DSC_0001.JPG, DSC_0001.NEF.xmp).
  const auto photo_of = [](const std::string& src) {
    const fs::path path(src);
    const std::string name = path.filename().string();
    return (path.parent_path() / name.substr(0, name.find('.'))).string();
  };
  std::map<std::string, bool> photo_complete;
  size_t failed = 0, removed = 0;
  for (const Json& row : summary["rows"]) {
    if (row["src"] == "") continue;  // keyword sidecars
    const std::string src = row["src"];
    const std::string photo = photo_of(src);
    photo_complete.try_emplace(photo, true);
    const std::string dst = row["dst"].is_string() ? row["dst"].get<std::string>() : "";
    if (row["status"] == "error") {
      ++failed;
      // A sidecar waits for its photo's files: it is held back when one of
      // them did not fit.
      const std::string detail = row["detail"];
      EXPECT_TRUE(detail == "No space left on device" ||
                  detail == "backup: No space left on device" ||
                  (src.ends_with(".xmp") && (detail == "another file of its photo failed" ||
                                             detail == "backup: another file of its photo failed")))
          << row.dump();
      EXPECT_EQ(row["removed"], false) << row.dump();
      photo_complete[photo] = false;
      // A failed backup leaves the library's copy, whole.
      if (!dst.empty() && !dst.ends_with(".xmp") && fs::exists(library / dst)) {
        EXPECT_EQ(test::read_file(library / dst), test::read_file(reference / src)) << dst;
      }
      continue;
    }
    // Sidecars in the library gain the keywords; everything else is the card's.
    const std::string in_library = test::read_file(library / dst);
    if (!dst.ends_with(".xmp")) {
      EXPECT_EQ(in_library, test::read_file(reference / src)) << dst;
    }
    EXPECT_EQ(test::read_file(backup / dst), in_library) << dst;
    if (row["removed"] == true) ++removed;
  }
  EXPECT_GE(failed, 4u);
  EXPECT_GE(removed, 2u);
  EXPECT_EQ(summary["errors"].size(), failed);
  // Whole photos only: an original stays exactly when its photo had a failure.
  for (const Json& row : summary["rows"]) {
    if (row["src"] == "") continue;
    const std::string src = row["src"];
    const bool complete = photo_complete[photo_of(src)];
    EXPECT_EQ(row["removed"], complete) << row.dump();
    EXPECT_EQ(fs::exists(card / src), !complete) << src;
  }
  // No part file and nothing unaccounted for under either root: every file
  // there is a row's copy (checked whole above) or a keyword sidecar.
  std::set<std::string> listed;
  for (const Json& row : summary["rows"]) {
    if (row["dst"].is_string()) listed.insert(row["dst"]);
  }
  for (const fs::path& root : {library, backup}) {
    for (const std::string& file : all_files(root)) {
      EXPECT_TRUE(listed.count(file)) << root / file;
    }
  }
  EXPECT_NE(run.err.find(" \u2014 No space left on device\n"), std::string::npos) << run.err;
}

// The summary line on stderr says what the import did, with or without
// --json: photos found already in the library are counted there, never
// "nothing to import".
TEST(CliSummary, TheLineSaysWhatTheImportDid) {
  TempDir dir;
  write_file(dir / "card/DCIM/IMG_0001.JPG", "the first photo");
  write_file(dir / "card/DCIM/IMG_0002.JPG", "the second photo");
  write_file(dir / "card/DCIM/notes.txt", "not a photo");
  fs::create_directories(dir / "empty card");
  const fs::path card = dir / "settings.json";
  write_file(card, settings_text(dir / "card", dir / "library"));
  const fs::path empty = dir / "empty.json";
  write_file(empty, settings_text(dir / "empty card", dir / "library"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"first import", {card.string()}, "2 copied, 1 ignored (unsupported)"},
      {"the same card again", {card.string()}, "2 already in the library, 1 ignored (unsupported)"},
      {"again, with --json",
       {"--json", card.string()},
       "2 already in the library, 1 ignored (unsupported)"},
      {"a card with nothing on it", {empty.string()}, "nothing to import"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun result = run_cli(c.args, dir / ("run" + std::to_string(++run)));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("\n" + c.line + "\n"), std::string::npos) << result.err;
    if (c.line != "nothing to import") {
      EXPECT_EQ(result.err.find("nothing to import"), std::string::npos) << result.err;
    }
    if (c.args.front() == "--json") {
      const Json summary = Json::parse(result.out);
      EXPECT_EQ(summary["skipped_identical"], 2);
      EXPECT_EQ(summary["copied"], 0);
      EXPECT_EQ(summary["ignored"], 1);
    }
  }
}

// A file that fails gives status 1; a library that cannot be made at all is
// refused once, before the first copy, with status 2.
TEST(CliCard, FileErrorsExitWithStatusOne) {
  TempDir dir;
  write_file(dir / "card/DCIM/IMG_0001.JPG", "a photo");
  set_modified_time(dir / "card/DCIM/IMG_0001.JPG", at_utc({2024, 7, 14, 9, 0, 0}));
  write_file(dir / "library/2024", "a file where the year's folder should be");
  const fs::path settings = dir / "settings.json";
  write_file(settings, settings_text(dir / "card", dir / "library", {{"mode", "move"}}));
  const CliRun run = run_cli({settings.string()}, dir / "run");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("1 error\n" + (dir / "card/DCIM/IMG_0001.JPG").string() +
                         " \u2014 Not a directory\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::exists(dir / "card/DCIM/IMG_0001.JPG"));

  write_file(settings, settings_text(dir / "card", dir / "library/2024", {{"mode", "move"}}));
  const CliRun refused = run_cli({settings.string()}, dir / "refused");
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(
      refused.err.ends_with("\ntrovana-cli: destination cannot be written: Not a directory\n"))
      << refused.err;
  EXPECT_TRUE(fs::exists(dir / "card/DCIM/IMG_0001.JPG"));
}

// Ctrl-C stops the import after the current photo: whole groups only, no
// part file, exit status 130.
TEST(CliCard, InterruptStopsCleanly) {
  TempDir dir;
  const fs::path card = dir / "card";
  const std::string command = std::string(TROVANA_MAKE_CARD_PATH) + " '" + card.string() +
                              "' --photos 300 --raw-size 400000 --jpeg-size 100000 --seed 5";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const fs::path library = dir / "library";
  const fs::path settings = dir / "settings.json";
  write_file(settings, settings_text(card, library));
  const test::CliProcess process = test::start_cli({"--json", settings.string()}, dir / "run");
  const pid_t pid = process.pid;
  const fs::path& err_path = process.err_path;
  // Wait for the import to be under way.
  for (int i = 0; i < 3000 && test::read_file(err_path).find("/600 files") == std::string::npos;
       ++i) {
    ::usleep(10000);
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << test::read_file(err_path);
  const Json summary = Json::parse(test::read_file(process.out_path));
  EXPECT_EQ(summary["cancelled"], true);
  const size_t copied = summary["copied"];
  EXPECT_GT(copied, 0u);
  EXPECT_LT(copied, 600u);
  EXPECT_EQ(copied % 2, 0u);                     // RAW and JPEG together
  EXPECT_EQ(all_files(library).size(), copied);  // no part file left behind
}

using test::OpenFileLimit;

// Moving a card that is already in the library, with a new backup: nothing
// is written to the library, every file is copied to the backup. Held to 64
// open files, the import keeps every step within them, the backup's copies
// as the library's, however many files the card holds.
TEST(CliCard, EveryStepKeepsItsOpenFilesBounded) {
  TempDir dir;
  const fs::path card = dir / "card";
  const fs::path reference = dir / "reference";
  make_cards(card, reference, "--photos 150 --jpeg-size 2000 --raw-size 3000 --seed 31");
  const fs::path library = dir / "library";
  const fs::path backup = dir / "backup";
  const fs::path first = dir / "first.json";
  write_file(first, settings_text(card, library));
  const CliRun copied = run_cli({"--json", first.string()}, dir / "first");
  ASSERT_EQ(copied.status, 0) << copied.err;
  ASSERT_EQ(Json::parse(copied.out)["copied"], 300);

  const fs::path settings = dir / "settings.json";
  write_file(settings, settings_text(card, library,
                                     {{"backup_destination", backup.string()}, {"mode", "move"}}));
  CliRun run;
  {
    OpenFileLimit limit(64);
    ASSERT_TRUE(limit.changed());
    run = run_cli({"--json", settings.string()}, dir / "run");
  }
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
  const Json summary = Json::parse(run.out);
  EXPECT_EQ(summary["errors"], Json::array());
  EXPECT_EQ(summary["skipped_identical"], 300);
  EXPECT_EQ(summary["removed"], 300);
  EXPECT_EQ(all_files(card), std::set<std::string>{});
  EXPECT_EQ(all_files(backup), all_files(library));
  for (const std::string& file : all_files(library)) {
    EXPECT_EQ(test::read_file(backup / file), test::read_file(library / file)) << file;
  }
}

// A source that is not there (a card taken out, a mount renamed) or cannot
// be read is refused before anything is read or written, with status 2: "
// nothing to import" would be taken for a card safe to format. A dry run
// says the same.
TEST(CliCard, AMissingOrUnreadableSourceIsRefused) {
  TempDir dir;
  write_file(dir / "not a folder", "a file");
  struct Case {
    fs::path source;
    const char* message;
  };
  for (const Case& c : {Case{dir / "card", "source not found"},
                        Case{dir / "not a folder", "source cannot be read"}}) {
    SCOPED_TRACE(c.message);
    const fs::path settings = dir / "settings.json";
    write_file(settings, settings_text(c.source, dir / "library", {{"mode", "move"}}));
    for (const bool dry_run : {false, true}) {
      std::vector<std::string> args = {"--json", settings.string()};
      if (dry_run) args.insert(args.begin(), "--dry-run");
      const CliRun run = run_cli(args, dir / "run");
      EXPECT_EQ(run.status, 2) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.ends_with("trovana-cli: " + std::string(c.message) + "\n")) << run.err;
      EXPECT_EQ(run.err.find("nothing to import"), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(dir / "library"));
  }
}

// A library or a backup on a read-only file system is found before the first
// copy and reported once, with status 2: not as one error row per file.
TEST(CliCard, AFolderThatCannotBeWrittenIsReportedOnce) {
  TempDir dir;
  const fs::path card = dir / "card";
  const fs::path reference = dir / "reference";
  make_cards(card, reference, "--photos 20 --jpeg-size 2000 --raw-size 3000 --seed 37");
  const fs::path read_only = dir / "read-only";
  fs::create_directories(read_only);
  if (::mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a read-only file system: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{read_only};
  struct Case {
    fs::path library;
    std::optional<fs::path> backup;
    const char* message;
  };
  const Case cases[] = {
      {read_only, std::nullopt, "destination cannot be written: Read-only file system"},
      {read_only / "library", std::nullopt, "destination cannot be written: Read-only file system"},
      {dir / "library", read_only, "backup cannot be written: Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Json extra = {{"mode", "move"}};
    if (c.backup) extra["backup_destination"] = c.backup->string();
    const fs::path settings = dir / "settings.json";
    write_file(settings, settings_text(card, c.library, extra));
    const CliRun run = run_cli({"--json", settings.string()}, dir / "run");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with("\ntrovana-cli: " + std::string(c.message) + "\n")) << run.err;
    size_t lines = 0;
    for (const char ch : run.err) lines += ch == '\n';
    EXPECT_LE(lines, 2u) << run.err;
    EXPECT_EQ(all_files(card).size(), 40u);
  }
  EXPECT_EQ(all_files(dir / "library"), std::set<std::string>{});
}

}  // namespace
}  // namespace trovana
