// Hostile input, end to end: the real trovana-cli imports hand-made sources
// whose file names, capture data and templates try to leave the library,
// drive the terminal or break the JSON output, and sources that loop through
// links or vanish while they are read. After every import the same promises
// are checked: nothing outside the library changed (the card only loses what
// a move removed), no part file is left, the exit status is 0, 1 or 2 and
// never a signal, and every file of the card is either in the library byte
// for byte under a name that stays inside it, or named in a row.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "cli_process.h"
#include "file_time.h"
#include "temp_dir.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::TempDir;
using test::write_file;

// ---------------------------------------------------------------------------
// Running trovana-cli

using test::CliRun;

// Called once the program has started; lets a test act on the source while
// the import runs.
using WhileRunning = std::function<void(const test::CliProcess&)>;

// Runs trovana-cli with `args`; stdout and stderr go to files under `work`.
// A program that does not end within a minute is killed, and the test fails.
CliRun run_cli(const std::vector<std::string>& args, const fs::path& work,
               const WhileRunning& while_running = nullptr) {
  test::CliOptions options;
  options.while_running = while_running;
  options.time_limit = std::chrono::seconds(60);
  return test::run_cli(args, work, options);
}

// ---------------------------------------------------------------------------
// Capture data written byte by byte

struct Exif {
  std::string make;
  std::string model;
  std::string lens;
  std::string date = "2024:07:14 18:32:05";
};

void put16(std::string& out, size_t at, uint16_t value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>(value >> 8);
}

void put32(std::string& out, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A little-endian TIFF structure: IFD0 with Make, Model, DateTime and the
// Exif IFD pointer; the Exif IFD with DateTimeOriginal and LensModel. Each
// text is an ASCII entry of its bytes exactly as given (NULs and invalid
// UTF-8 included) plus a terminating NUL.
std::string tiff_with_exif(const Exif& exif) {
  struct Entry {
    uint16_t tag;
    std::string text;
  };
  const std::vector<Entry> ifd0 = {{0x010F, exif.make}, {0x0110, exif.model}, {0x0132, exif.date}};
  const std::vector<Entry> exif_ifd = {{0x9003, exif.date}, {0xA434, exif.lens}};
  const size_t ifd0_at = 8;
  const size_t ifd0_size = 2 + 12 * (ifd0.size() + 1) + 4;
  const size_t exif_at = ifd0_at + ifd0_size;
  const size_t exif_size = 2 + 12 * exif_ifd.size() + 4;
  std::string out(exif_at + exif_size, '\0');
  out[0] = 'I';
  out[1] = 'I';
  put16(out, 2, 42);
  put32(out, 4, static_cast<uint32_t>(ifd0_at));

  const auto write_entries = [&out](size_t at, const std::vector<Entry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t entry = at + 2 + 12 * i;
      const std::string& text = entries[i].text;
      const auto count = static_cast<uint32_t>(text.size() + 1);
      put16(out, entry, entries[i].tag);
      put16(out, entry + 2, 2);  // ASCII
      put32(out, entry + 4, count);
      if (count <= 4) {
        out.replace(entry + 8, text.size(), text);
        continue;
      }
      put32(out, entry + 8, static_cast<uint32_t>(out.size()));
      out += text;
      out.push_back('\0');
      if (out.size() % 2 != 0) out.push_back('\0');  // word-aligned offsets
    }
  };
  put16(out, ifd0_at, static_cast<uint16_t>(ifd0.size() + 1));
  write_entries(ifd0_at, ifd0);
  const size_t pointer = ifd0_at + 2 + 12 * ifd0.size();  // 0x8769 sorts after the texts
  put16(out, pointer, 0x8769);
  put16(out, pointer + 2, 4);  // LONG
  put32(out, pointer + 4, 1);
  put32(out, pointer + 8, static_cast<uint32_t>(exif_at));
  put16(out, exif_at, static_cast<uint16_t>(exif_ifd.size()));
  write_entries(exif_at, exif_ifd);
  return out;
}

// A JPEG whose APP1 segment carries that TIFF structure, followed by a
// start of scan and `image` as its data.
std::string jpeg_with_exif(const Exif& exif, std::string_view image) {
  const std::string tiff = tiff_with_exif(exif);
  const size_t length = 2 + 6 + tiff.size();
  if (length > 0xFFFF) throw std::runtime_error("EXIF too large for one APP1 segment");
  std::string out = "\xFF\xD8\xFF\xE1";
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xFF));
  out += std::string_view("Exif\0\0", 6);
  out += tiff;
  out += std::string_view("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  out += image;
  out += "\xFF\xD9";
  return out;
}

// ---------------------------------------------------------------------------
// What the file system holds

struct Entry {
  char type = '?';      // f file, d folder, l link, o other
  std::string content;  // a file's bytes or a link's target
  bool operator==(const Entry&) const = default;
};

// Every entry under `root` by its path relative to `root` (bytes), links not
// followed, leaving out the subtrees in `skip`.
std::map<std::string, Entry> snapshot(const fs::path& root, const std::set<fs::path>& skip = {}) {
  std::map<std::string, Entry> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    if (skip.contains(path)) {
      it.disable_recursion_pending();
      continue;
    }
    Entry entry;
    const fs::file_type type = it->symlink_status().type();
    if (type == fs::file_type::regular) {
      entry.type = 'f';
      entry.content = test::read_file(path);
    } else if (type == fs::file_type::directory) {
      entry.type = 'd';
    } else if (type == fs::file_type::symlink) {
      entry.type = 'l';
      entry.content = fs::read_symlink(path).native();
    } else {
      entry.type = 'o';
    }
    entries[path.lexically_relative(root).native()] = std::move(entry);
  }
  if (error) ADD_FAILURE() << "cannot walk " << root << ": " << error.message();
  return entries;
}

// The names in `after` that differ from `before`, for a readable failure.
std::vector<std::string> differences(const std::map<std::string, Entry>& before,
                                     const std::map<std::string, Entry>& after) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : after) {
    const auto found = before.find(name);
    if (found == before.end())
      names.push_back("appeared: " + name);
    else if (!(found->second == entry))
      names.push_back("changed: " + name);
  }
  for (const auto& [name, entry] : before) {
    if (!after.contains(name)) names.push_back("vanished: " + name);
  }
  return names;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> components_of(std::string_view relative) { return split(relative, '/'); }

// A destination as shown in a row: relative, every component a real name
// that the file system allows.
void expect_safe_relative(const std::string& dst) {
  EXPECT_FALSE(dst.empty());
  EXPECT_NE(dst.front(), '/') << dst;
  EXPECT_EQ(dst.find('\\'), std::string::npos) << dst;
  EXPECT_EQ(dst.find('\0'), std::string::npos) << dst;
  for (const std::string& part : components_of(dst)) {
    EXPECT_TRUE(!part.empty() && part != "." && part != "..") << dst;
    EXPECT_LE(part.size(), 255u) << dst;
  }
}

// ---------------------------------------------------------------------------
// What the program printed

// Decodes UTF-8 strictly; nullopt at the first invalid sequence.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t point = 0;
    if (byte < 0x80) {
      length = 1;
      point = byte;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      point = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      point = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      point = byte & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = point << 6 | (next & 0x3F);
    }
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    out.push_back(point);
    i += length;
  }
  return out;
}

// Text that a terminal shows as it is: valid UTF-8 (a stray 0x9B byte is a
// control sequence introducer on some terminals) without control characters
// other than the line ends, and without the bidirectional controls that
// reorder what follows them.
void expect_terminal_safe(const std::string& text, std::string_view what) {
  const auto points = decode_utf8(text);
  ASSERT_TRUE(points.has_value()) << what << " is not valid UTF-8:\n" << text.substr(0, 2000);
  std::string found;
  for (const char32_t point : *points) {
    const bool control = (point < 0x20 && point != '\n') || (point >= 0x7F && point < 0xA0);
    const bool bidi = (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
    if (!control && !bidi) continue;
    char name[16];
    std::snprintf(name, sizeof name, " U+%04X", static_cast<unsigned>(point));
    found += name;
  }
  EXPECT_EQ(found, "") << what << " holds raw controls:\n" << text.substr(0, 2000);
}

// Every line trovana-cli writes to stderr during an import is one of its
// own: the scanning note, a progress line, the summary, an error line (the
// full source path) or a message of its own. A line that starts otherwise was
// started by a line break taken from a file name.
void expect_own_lines(const std::string& err) {
  for (const std::string& line : split(err, '\n')) {
    if (line.empty()) continue;
    const bool own = line == "scanning the source..." ||
                     std::isdigit(static_cast<unsigned char>(line.front())) ||
                     line.front() == '/' || line.starts_with("trovana-cli: ") ||
                     line == "nothing to import" || line.starts_with("cancelled: ");
    EXPECT_TRUE(own) << "stray line \"" << line << "\" in:\n" << err;
  }
}

// The --json output: one JSON value (the parser rejects invalid UTF-8).
Json parse_json(const std::string& out) {
  if (!Json::accept(out)) {
    ADD_FAILURE() << "stdout is not valid JSON:\n" << out.substr(0, 2000);
    return Json::object();
  }
  return Json::parse(out);
}

// ---------------------------------------------------------------------------
// A sandbox: the card and the library inside one temporary folder, the
// library deep enough that a name climbing a few levels would still land in
// the sandbox, where the walk before and after sees it.

const std::set<std::string> kTransferred = {"copied", "renamed", "overwritten"};
const std::set<std::string> kFileStatuses = {"copied",   "renamed", "overwritten", "identical",
                                             "existing", "error",   "excluded",    "ignored"};

// One file put on the card by a test.
struct CardFile {
  fs::path relative;    // under the card, as bytes
  std::string display;  // the row's "src": the relative path as valid UTF-8
  std::string content;
  bool ignored = false;  // an unsupported kind
};

class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(card_);
    fs::create_directories(library_.parent_path());
  }

  const fs::path& root() const { return dir_.path(); }
  const fs::path& card() const { return card_; }
  const fs::path& library() const { return library_; }

  void add(CardFile file) {
    write_file(card_ / file.relative, file.content);
    test::set_modified_time(
        card_ / file.relative,
        test::at_utc({2024, 7, 14, 10, 0, static_cast<int>(files_.size() % 60)}));
    files_.push_back(std::move(file));
  }
  // A file already on the card (written by make_card).
  void record(CardFile file) { files_.push_back(std::move(file)); }
  const std::vector<CardFile>& files() const { return files_; }

  // Imports with `settings` (source and destination added) into `library`,
  // checking everything that must hold whatever the outcome. Returns the
  // summary (an empty object when the import was refused).
  // `vanishing`: a part of the card that `while_running` removes.
  Json import(Json settings, const fs::path& library, const std::vector<std::string>& flags = {},
              const WhileRunning& while_running = nullptr,
              const std::optional<fs::path>& vanishing = std::nullopt) {
    settings["source"] = card_.string();
    settings["destination"] = library.string();
    if (!settings.contains("date_fallback")) settings["date_fallback"] = "modified";
    const fs::path settings_path = work_ / "settings.json";
    write_file(settings_path, settings.dump());
    const bool move = settings.value("mode", "copy") == "move";

    const auto outside_before = snapshot(root(), {library});
    const auto library_before = snapshot(library.parent_path());
    std::vector<std::string> args = flags;
    args.push_back("--json");
    args.push_back(settings_path.string());
    last_ = run_cli(args, work_ / ("run" + std::to_string(++runs_)), while_running);
    const CliRun& run = last_;

    EXPECT_EQ(run.signal, 0) << "ended by a signal\n" << run.err;
    EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 2)
        << "status " << run.status << "\n"
        << run.err;
    expect_terminal_safe(run.err, "stderr");
    expect_own_lines(run.err);

    if (run.status == 2) {
      // Refused: the message on stderr, nothing touched anywhere.
      EXPECT_TRUE(run.err.starts_with("trovana-cli: ")) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(differences(library_before, snapshot(library.parent_path())),
                std::vector<std::string>{});
      EXPECT_EQ(differences(outside_before, snapshot(root(), {library})),
                std::vector<std::string>{});
      return Json::object();
    }

    const Json summary = parse_json(run.out);
    if (!summary.contains("rows")) {
      ADD_FAILURE() << "no rows in the summary";
      return summary;
    }
    auto expected_outside = outside_before;
    if (vanishing) {
      const std::string gone = vanishing->lexically_relative(root()).native();
      std::erase_if(expected_outside, [&](const auto& item) {
        return item.first == gone || item.first.starts_with(gone + "/");
      });
    }
    check_rows(summary, library, move, expected_outside, vanishing.has_value());
    const bool failed = !summary["errors"].empty();
    if (!summary["cancelled"].get<bool>()) {
      EXPECT_EQ(run.status, failed ? 1 : 0) << run.err;
    }
    return summary;
  }

  const CliRun& last() const { return last_; }

  // Runs trovana-cli with `flags` and `settings` (source and destination
  // added, the library's unless given), leaving the checks to the caller.
  CliRun run(Json settings, std::vector<std::string> flags) {
    settings["source"] = card_.string();
    if (!settings.contains("destination")) settings["destination"] = library_.string();
    const fs::path settings_path = work_ / ("settings" + std::to_string(++runs_) + ".json");
    write_file(settings_path, settings.dump());
    flags.push_back(settings_path.string());
    return run_cli(flags, work_ / ("run" + std::to_string(runs_)));
  }

  // A dry run: the plan as JSON, or as text with `json` false.
  CliRun plan(const Json& settings, bool json = true) {
    return json ? run(settings, {"--dry-run", "--json"}) : run(settings, {"--dry-run"});
  }

 private:
  void check_rows(const Json& summary, const fs::path& library, bool move,
                  const std::map<std::string, Entry>& outside_before, bool card_shrank) {
    std::map<std::string, const CardFile*> by_display;
    for (const CardFile& file : files_) by_display[file.display] = &file;

    std::map<std::string, int> rows_per_file;
    std::set<std::string> transferred;  // library-relative destinations
    std::set<std::string> removed;      // card-relative paths, as bytes
    size_t error_rows = 0;
    for (const Json& row : summary["rows"]) {
      const std::string status = row["status"];
      const std::string src = row["src"];
      if (src.empty()) continue;  // keyword sidecars
      EXPECT_TRUE(kFileStatuses.contains(status)) << row.dump();
      ++rows_per_file[src];
      const auto file = by_display.find(src);
      if (file == by_display.end()) {
        ADD_FAILURE() << "a row for a file that is not on the card: " << row.dump();
        continue;
      }
      if (status == "error") {
        ++error_rows;
        EXPECT_TRUE(row["detail"].is_string() && !row["detail"].get<std::string>().empty())
            << row.dump();
      }
      if (status == "ignored") {
        EXPECT_TRUE(file->second->ignored) << row.dump();
      }
      if (row["removed"].get<bool>()) removed.insert(file->second->relative.native());
      if (!kTransferred.contains(status)) continue;
      ASSERT_TRUE(row["dst"].is_string()) << row.dump();
      const std::string dst = row["dst"];
      expect_safe_relative(dst);
      EXPECT_TRUE(transferred.insert(dst).second) << "two files written to " << dst;
      EXPECT_EQ(test::read_file(library / dst), file->second->content) << dst << " is not " << src;
    }
    EXPECT_EQ(summary["errors"].size(), error_rows);
    for (const Json& line : summary["errors"]) {
      EXPECT_NE(line.get<std::string>().find(" \u2014 "), std::string::npos) << line;
    }

    // Every file of the card is in exactly one row.
    for (const CardFile& file : files_) {
      EXPECT_EQ(rows_per_file[file.display], 1) << "rows for " << file.display;
    }

    // The library holds exactly the files written, each whole, no part file
    // and no link; every name in it is one the file system allows. An
    // import that wrote nothing leaves no folder it made, the library's own
    // included.
    std::set<std::string> in_library;
    const bool library_there = fs::exists(library);
    EXPECT_TRUE(library_there || transferred.empty());
    for (const auto& [name, entry] :
         library_there ? snapshot(library) : std::map<std::string, Entry>{}) {
      EXPECT_NE(entry.type, 'l') << name;
      EXPECT_EQ(name.find(".trovana-part"), std::string::npos) << name;
      for (const std::string& part : components_of(name)) EXPECT_LE(part.size(), 255u) << name;
      if (entry.type == 'f') in_library.insert(name);
    }
    EXPECT_EQ(in_library, transferred);

    // Outside the library only a move's removed originals may be gone.
    auto expected = outside_before;
    const fs::path card_in_root = card_.lexically_relative(root());
    for (const std::string& relative : removed) {
      EXPECT_TRUE(move) << "removed in copy mode: " << relative;
      const size_t erased = expected.erase((card_in_root / relative).native());
      if (!card_shrank) {
        EXPECT_EQ(erased, 1u) << relative;
      }
    }
    EXPECT_EQ(differences(expected, snapshot(root(), {library})), std::vector<std::string>{});
  }

  TempDir dir_;
  TempDir work_dir_;
  fs::path work_ = work_dir_.path();
  fs::path card_ = dir_ / "card";
  fs::path library_ = dir_ / "l1/l2/l3/l4/l5/l6/library";
  std::vector<CardFile> files_;
  CliRun last_;
  int runs_ = 0;
};

// ---------------------------------------------------------------------------
// 1. File names

// Names a card can hold and a terminal or a page would rather not see raw.
std::vector<CardFile> hostile_names() {
  const std::vector<std::pair<std::string, std::string>> names = {
      // {bytes, as the row shows them}
      {"two\nlines.jpg", "two\nlines.jpg"},
      {"carriage\rreturn.jpg", "carriage\rreturn.jpg"},
      {"tab\there.JPG", "tab\there.JPG"},
      {"caf\xE9.jpg", "caf\uFFFD.jpg"},
      {"csi\x9B"
       "2J.jpg",
       "csi\uFFFD2J.jpg"},
      {"c1\u009B"
       "2J.jpg",
       "c1\u009B2J.jpg"},
      {"esc\x1B[2J\x1B]0;owned\x07.jpg", "esc\x1B[2J\x1B]0;owned\x07.jpg"},
      {"<img src=x onerror=alert(1)>.jpg", "<img src=x onerror=alert(1)>.jpg"},
      {"invoice\u202Egpj.exe.jpg", "invoice\u202Egpj.exe.jpg"},
      {"isolate\u2067x\u2069.jpg", "isolate\u2067x\u2069.jpg"},
      {"-rf.jpg", "-rf.jpg"},
      {"--help.NEF", "--help.NEF"},
      {"with space 'single' \"double\" $(touch pwned) `id` ;|&.jpg",
       "with space 'single' \"double\" $(touch pwned) `id` ;|&.jpg"},
      {"star*question?colon:.jpg", "star*question?colon:.jpg"},
      {"back\\slash\\..\\..\\up.jpg", "back/slash/../../up.jpg"},
      {"CON.jpg", "CON.jpg"},
      {"trailing dots and spaces. . .jpg", "trailing dots and spaces. . .jpg"},
      {"notes\n.txt", "notes\n.txt"},
  };
  std::vector<CardFile> files;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& [bytes, display] = names[i];
    CardFile file;
    file.relative = fs::path("DCIM/100TEST") / bytes;
    file.display = "DCIM/100TEST/" + display;
    file.content = "file " + std::to_string(i) + " of the hostile names";
    file.ignored = bytes.ends_with(".txt");
    files.push_back(std::move(file));
  }
  return files;
}

// The hostile names' photos: all but the unsupported file.
const size_t kNamedPhotos = hostile_names().size() - 1;

// A folder at every name the plan gives the photos, so that every copy fails
// and every hostile name is printed in an error line on stderr.
void block_every_copy(Sandbox& sandbox, const Json& settings) {
  const CliRun plan = sandbox.plan(settings);
  ASSERT_EQ(plan.status, 0) << plan.err;
  const Json planned = parse_json(plan.out);
  ASSERT_EQ(planned["total_files"], kNamedPhotos);
  for (const Json& group : planned["groups"]) {
    for (const Json& member : group["members"]) {
      fs::create_directories(sandbox.library() / group["folder"].get<std::string>() /
                             member["name"].get<std::string>());
    }
  }
}

// A field of the summary or the plan: a number, or the length of a list;
// nothing when the record lacks it.
std::optional<size_t> count_of(const Json& record, const std::string& field) {
  if (!record.contains(field)) return std::nullopt;
  const Json& value = record[field];
  return value.is_array() ? value.size() : value.get<size_t>();
}

// The card of hostile names, planned or imported: with these settings, the
// plan or the import's summary gives these counts, and stderr holds this text.
struct NamesCase {
  const char* name;
  enum class Run { plan, plan_text, import } run;
  Json settings;
  int status;
  std::vector<std::pair<std::string, size_t>> counts;
  std::string err_holds = {};                              // imports only
  std::optional<std::set<std::string>> left_on_card = {};  // the card's files after the run
  bool every_copy_blocked = false;                         // see block_every_copy
  bool camera_texts = false;  // also a JPEG whose camera texts are terminal controls
};

std::ostream& operator<<(std::ostream& out, const NamesCase& c) { return out << c.name; }

using NamesRun = NamesCase::Run;

const NamesCase kNamesCases[] = {
    // The plan as JSON is valid whatever the names.
    {"PlanAsJson",
     NamesRun::plan,
     Json::object(),
     0,
     {{"total_files", kNamedPhotos}, {"ignored", 1}}},
    // The dry run's text goes to a terminal as well; a name or a camera text
    // must not drive it there either.
    {"PlanAsText", NamesRun::plan_text, Json::object(), 0, {}, "", std::nullopt, false, true},
    // Default templates: every photo copied under its date name.
    {"ImportedWithDefaultTemplates",
     NamesRun::import,
     Json::object(),
     0,
     {{"copied", kNamedPhotos}, {"ignored", 1}}},
    // The names themselves as the new names: made safe, still inside.
    {"ImportedUnderTheirOwnNames",
     NamesRun::import,
     {{"folder_template", "{Name}"}, {"filename_template", "{Name}"}},
     0,
     {{"copied", kNamedPhotos}}},
    // A move removes exactly the originals it copied: only the unsupported
    // file is left on the card.
    {"MovedAwayExceptTheUnsupported",
     NamesRun::import,
     {{"mode", "move"}, {"filename_template", "{Name}_{seq}"}},
     0,
     {{"removed", kNamedPhotos}},
     "",
     std::set<std::string>{"DCIM/100TEST/notes\n.txt"}},
    // Every file fails, so every name is printed in an error line: each line
    // names its file, and the stderr checks of the import make sure none of
    // them reaches the terminal raw. With {Name} as both templates the copy of
    // "X.jpg" would be X/X.jpg, where a folder stands.
    {"ErrorLinesShowTheNamesSafely",
     NamesRun::import,
     {{"folder_template", "{Name}"}, {"filename_template", "{Name}"}, {"duplicates", "overwrite"}},
     1,
     {{"errors", kNamedPhotos}},
     "esc?[2J?]0;owned?.jpg",
     std::nullopt,
     true},
};

class HostileNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(HostileNames, AreImportedOrReportedAndNeverReachTheTerminalRaw) {
  const NamesCase& c = GetParam();
  Sandbox sandbox;
  for (CardFile& file : hostile_names()) sandbox.add(std::move(file));
  if (c.camera_texts) {
    write_file(sandbox.card() / "DCIM/100TEST/exif.jpg",
               jpeg_with_exif({"\x1B[2J", "\x1B]0;owned\x07", "\u202Eevil", "2024:07:14 18:32:05"},
                              "image"));
  }
  Json settings = c.settings;
  settings["date_fallback"] = "modified";
  if (c.every_copy_blocked) {
    ASSERT_NO_FATAL_FAILURE(block_every_copy(sandbox, settings));
  }

  Json record;
  if (c.run == NamesRun::import) {
    record = sandbox.import(settings, sandbox.library());
    EXPECT_EQ(sandbox.last().status, c.status) << sandbox.last().err;
  } else {
    const CliRun plan = sandbox.plan(settings, c.run == NamesRun::plan);
    ASSERT_EQ(plan.status, c.status) << plan.err;
    if (c.run == NamesRun::plan_text) expect_terminal_safe(plan.out, "the dry run's text");
    if (c.run == NamesRun::plan) record = parse_json(plan.out);
  }
  for (const auto& [field, count] : c.counts) EXPECT_EQ(count_of(record, field), count) << field;
  if (!c.err_holds.empty()) {
    EXPECT_THAT(sandbox.last().err, ::testing::HasSubstr(c.err_holds));
  }
  if (c.left_on_card) {
    std::set<std::string> left;
    for (const auto& [name, entry] : snapshot(sandbox.card())) {
      if (entry.type == 'f') left.insert(name);
    }
    EXPECT_EQ(left, *c.left_on_card);
  }
}

INSTANTIATE_TEST_SUITE_P(Card, HostileNames, ::testing::ValuesIn(kNamesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two names that read the same once made valid UTF-8, or that differ only in
// letter case, fall in one group with one suffix, so both members are given
// the same destination name. Neither may be lost.
struct CollidingNames {
  const char* name;
  std::string first;
  std::string second;
};

std::ostream& operator<<(std::ostream& out, const CollidingNames& c) { return out << c.name; }

const CollidingNames kCollidingNames[] = {
    {"InvalidBytes", "\xFF.jpg", "\xFE.jpg"},
    {"LetterCase", "IMG_1.jpg", "img_1.jpg"},
};

// How the two colliding photos are moved, and what comes of it.
struct CollisionPolicy {
  const char* name;
  Json settings;
  bool older_in_library;  // the library holds a file under their planned name
  // The rows' statuses in order; when empty, each is "copied" or "error" and
  // the exit status says whether one was an error.
  std::vector<std::string> statuses;
  Json second_detail;  // the second row's detail, when statuses are given
  Json removed;        // the summary's count of removed originals; null for any
  int status;          // the exit status, when statuses are given
};

std::ostream& operator<<(std::ostream& out, const CollisionPolicy& c) { return out << c.name; }

const CollisionPolicy kCollisionPolicies[] = {
    // The default duplicates policy: one of the two is copied and its
    // original removed, the other is an error row and stays on the card.
    {"Default", {{"mode", "move"}}, false, {}, nullptr, nullptr, 0},
    // Overwriting: the first replaces the library's file; the second may not
    // replace the first, so it is an error and the photo keeps both its
    // originals.
    {"Overwrite",
     {{"mode", "move"}, {"filename_template", "photo"}, {"duplicates", "overwrite"}},
     true,
     {"overwritten", "error"},
     "destination exists",
     0,
     1},
};

class HostileCollisions
    : public ::testing::TestWithParam<std::tuple<CollidingNames, CollisionPolicy>> {};

TEST_P(HostileCollisions, NeitherPhotoIsLost) {
  const auto& [names, policy] = GetParam();
  Sandbox sandbox;
  write_file(sandbox.card() / names.first, "the first photo");
  write_file(sandbox.card() / names.second, "the second, different photo");
  for (const std::string& name : {names.first, names.second})
    test::set_modified_time(sandbox.card() / name, test::at_utc({2024, 7, 14, 10}));
  if (policy.older_in_library)
    write_file(sandbox.library() / "2024/07/14/photo.jpg", "an older photo of the library");
  // Both rows read the same name once made valid, which the import checks of
  // the sandbox do not allow: the run is checked here.
  Json settings = policy.settings;
  settings["date_fallback"] = "modified";
  const CliRun run = sandbox.run(settings, {"--json"});
  EXPECT_EQ(run.signal, 0);
  expect_terminal_safe(run.err, "stderr");
  const Json summary = parse_json(run.out);

  // Both photos are still somewhere: on the card or in the library.
  std::multiset<std::string> contents;
  for (const auto& [name, entry] : snapshot(sandbox.card()))
    if (entry.type == 'f') contents.insert(entry.content);
  for (const auto& [name, entry] : snapshot(sandbox.library()))
    if (entry.type == 'f') contents.insert(entry.content);
  EXPECT_GE(contents.count("the first photo"), 1u) << run.out;
  EXPECT_GE(contents.count("the second, different photo"), 1u) << run.out;

  std::vector<std::string> statuses;
  for (const Json& row : summary["rows"]) statuses.push_back(row["status"]);
  ASSERT_EQ(statuses.size(), 2u) << run.out;
  if (policy.statuses.empty()) {
    const auto errors = std::count(statuses.begin(), statuses.end(), "error");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "copied") + errors, 2) << run.out;
    EXPECT_EQ(run.status, errors > 0 ? 1 : 0) << run.err;
  } else {
    EXPECT_EQ(statuses, policy.statuses) << run.out;
    EXPECT_EQ(summary["rows"][1]["detail"], policy.second_detail) << run.out;
    EXPECT_EQ(run.status, policy.status) << run.err;
  }
  if (!policy.removed.is_null()) {
    EXPECT_EQ(summary["removed"], policy.removed) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Move, HostileCollisions,
                         ::testing::Combine(::testing::ValuesIn(kCollidingNames),
                                            ::testing::ValuesIn(kCollisionPolicies)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// 2. Camera make, model and lens

struct HostileText {
  const char* label;
  std::string value;
};

std::vector<HostileText> hostile_texts() {
  return {
      {"slash", "Nikon/Z 6II/../.."},
      {"backslash", "Canon\\EOS\\..\\.."},
      {"dotdot", ".."},
      {"dot", "."},
      {"climb", "../../../../../../../escape"},
      {"climb_backslash", "..\\..\\..\\..\\..\\..\\..\\escape"},
      {"absolute", "/etc/cron.d/evil"},
      {"controls",
       "\x01\x1B[31mred\x07\t\n\x7F\u0085\u009B"
       "2J"},
      {"nul", std::string("Canon\0/../../../../../evil", 26)},
      {"long", std::string(10000, 'L')},
      {"near_limit", std::string(250, 'N')},
      {"spaces", "     "},
      {"invalid", "\xFF\xFE\xC0\xAF\xC0\xAE\xC0\xAE\xED\xA0\x80"},
      {"bidi", "\u202Egpj.exe"},
      {"device", "CON"},
      {"dots_and_spaces", ". . . .."},
  };
}

class HostileCaptureData : public ::testing::Test {
 protected:
  void SetUp() override {
    size_t index = 0;
    for (const HostileText& text : hostile_texts()) {
      // The same text as make, model and lens, in a JPEG (read by the
      // metadata reader) and in a TIFF-structured RAW.
      const Exif exif{text.value, text.value, text.value};
      const std::string jpeg = jpeg_with_exif(exif, "image " + std::to_string(index));
      std::string raw = tiff_with_exif(exif);
      raw += "raw " + std::to_string(index);
      const std::string stem = "DCIM/100TEST/" + std::string(text.label);
      sandbox_.add({stem + "_j.jpg", stem + "_j.jpg", jpeg});
      sandbox_.add({stem + "_r.dng", stem + "_r.dng", raw});
      ++index;
    }
  }

  Sandbox sandbox_;
};

TEST_F(HostileCaptureData, ReachThePlan) {
  const CliRun run = sandbox_.plan(Json::object());
  ASSERT_EQ(run.status, 0) << run.err;
  const Json plan = parse_json(run.out);
  // The texts really are what the templates get (made valid, cut at a NUL,
  // trimmed), so the imports below are fed the hostile values.
  std::map<std::string, Json> make_of;
  for (const Json& group : plan["groups"]) {
    EXPECT_EQ(group["taken"], "2024-07-14T18:32:05") << group.dump();
    make_of[group["members"][0]["source"].get<std::string>()] = group["make"];
  }
  const auto make = [&](const std::string& name) {
    return make_of[(sandbox_.card() / "DCIM/100TEST" / name).string()];
  };
  for (const char* suffix : {"_j.jpg", "_r.dng"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(make(std::string("dotdot") + suffix), "..");
    EXPECT_EQ(make(std::string("nul") + suffix), "Canon");
    EXPECT_EQ(make(std::string("spaces") + suffix), nullptr);
    EXPECT_EQ(make(std::string("climb") + suffix), "../../../../../../../escape");
    EXPECT_EQ(make(std::string("invalid") + suffix).get<std::string>().find('/'),
              std::string::npos);
  }
  EXPECT_EQ(make("long_j.jpg").get<std::string>().size(), 10000u);
}

struct TemplatePair {
  const char* folder;
  const char* file;
};

TEST_F(HostileCaptureData, NamesMadeFromThemStayInsideTheLibrary) {
  const std::vector<TemplatePair> pairs = {
      {"{Make}/{Model}/{Lens}", "{YYYY}{MM}{DD}_{seq}"},
      {"{YYYY}", "{Make}_{Model}_{Lens}_{seq}"},
      {"{Lens}", "{Lens}"},
      {"{Make}{Model}", "{Model}"},
  };
  int index = 0;
  for (const TemplatePair& pair : pairs) {
    SCOPED_TRACE(std::string(pair.folder) + " | " + pair.file);
    const fs::path library = sandbox_.library().parent_path() / ("lib" + std::to_string(++index));
    const Json summary = sandbox_.import(
        {{"folder_template", pair.folder}, {"filename_template", pair.file}}, library);
    EXPECT_GT(summary["copied"].get<int>() + summary["renamed"].get<int>(), 0) << summary.dump();
  }
  // A move: an original goes only when its copy is in the library.
  const Json moved = sandbox_.import(
      {{"mode", "move"}, {"folder_template", "{Make}/{Lens}"}, {"filename_template", "{Model}"}},
      sandbox_.library());
  EXPECT_GT(moved["removed"].get<int>(), 0) << moved.dump();
}

// ---------------------------------------------------------------------------
// 3. Templates that try to climb out

struct TemplateCase {
  const char* folder;
  const char* file;
  const char* refusal;  // stderr when the import check refuses it; null when it runs
};

TEST(HostileTemplates, AreRefusedOrRenderedInsideTheLibrary) {
  Sandbox sandbox;
  // A RAW whose make, model and lens are all "..", and a JPEG without EXIF.
  sandbox.add({"DCIM/IMG_0001.dng", "DCIM/IMG_0001.dng",
               tiff_with_exif({"..", "..", "..", "2024:07:14 18:32:05"}) + "raw"});
  sandbox.add({"DCIM/IMG_0002.jpg", "DCIM/IMG_0002.jpg", "a JPEG without EXIF"});
  const std::vector<TemplateCase> cases = {
      {"../x", "{seq}", nullptr},
      {"/abs/{YYYY}", "{seq}", nullptr},
      {"{YYYY}/../../../../../../../x", "{seq}", nullptr},
      {"..", "{seq}", nullptr},
      {"a/./b", "{seq}", nullptr},
      {"a\\..\\..\\..\\..\\..\\..\\..\\b", "{seq}", nullptr},
      {"\\\\server\\share\\{YYYY}", "{seq}", nullptr},
      {"{Make}", "{seq}", nullptr},
      {"{Make}/{Model}/{Lens}/..", "{seq}", nullptr},
      {"./.", "{seq}", nullptr},
      {"~/x", "{seq}", nullptr},
      {"{YYYY}", "../../../../../../../x{seq}", nullptr},
      {"{YYYY}", "/abs/{seq}", nullptr},
      {"{YYYY}", "..", nullptr},
      {"{YYYY}", "{Make}", nullptr},
      {"{YYYY}", "{Make}/{Model}", nullptr},
      {"{YYYY}", "a/./b", nullptr},
      {"{YYYY}", "..\\..\\x", nullptr},
      {"{YYYY}", ". . .", nullptr},
      {"{YYYY}", "{seq:+9}", nullptr},
      {"{YYYY}", "{seq:99999999999999999999999}",
       "trovana-cli: filename: unknown variable {seq:99999999999999999999999}\n"},
      {"{YYYY}", "{Name", "trovana-cli: filename: missing '}'\n"},
      {"{../..}", "{seq}", "trovana-cli: folder: unknown variable {../..}\n"},
      {"{YYYY}", " ", "trovana-cli: filename: empty template\n"},
  };
  int index = 0;
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " | " + c.file);
    const fs::path library = sandbox.library().parent_path() / ("lib" + std::to_string(++index));
    const Json summary =
        sandbox.import({{"folder_template", c.folder}, {"filename_template", c.file}}, library);
    if (c.refusal != nullptr) {
      EXPECT_EQ(sandbox.last().status, 2);
      EXPECT_EQ(sandbox.last().err, c.refusal);
      EXPECT_FALSE(fs::exists(library));
      continue;
    }
    EXPECT_EQ(sandbox.last().status, 0) << sandbox.last().err;
    // Without {seq} both photos may render one name: the second then takes
    // a name of its own, since one name never joins two photos' files.
    EXPECT_EQ(summary["copied"].get<int>() + summary["renamed"].get<int>(), 2) << summary.dump();
    std::set<std::string> stems;
    for (const Json& row : summary["rows"]) {
      const std::string dst = row["dst"].get<std::string>();
      stems.insert(dst.substr(0, dst.rfind('.')));
    }
    EXPECT_EQ(stems.size(), 2u) << summary.dump();
  }
  EXPECT_FALSE(fs::exists("/abs"));
  EXPECT_FALSE(fs::exists("/server"));
}

// ---------------------------------------------------------------------------
// 4. Links

TEST(HostileLinks, AreNeitherFollowedNorCopied) {
  for (const char* mode : {"copy", "move"}) {
    SCOPED_TRACE(mode);
    Sandbox sandbox;
    sandbox.add({"DCIM/100TEST/IMG_0001.jpg", "DCIM/100TEST/IMG_0001.jpg", "first"});
    sandbox.add({"DCIM/100TEST/IMG_0002.NEF", "DCIM/100TEST/IMG_0002.NEF", "second"});
    sandbox.add({"DCIM/101TEST/IMG_0003.jpg", "DCIM/101TEST/IMG_0003.jpg", "third"});
    const fs::path outside = sandbox.root() / "elsewhere/secret.jpg";
    write_file(outside, "a photo that is not on the card");
    const fs::path card = sandbox.card();
    fs::create_directory_symlink(card, card / "loop_to_card");
    fs::create_directory_symlink("..", card / "DCIM/100TEST/up");
    fs::create_directory_symlink(card.parent_path(), card / "DCIM/to_parent");
    fs::create_directory_symlink("/", card / "DCIM/to_root");
    fs::create_symlink(outside, card / "DCIM/100TEST/IMG_0009.jpg");
    fs::create_symlink("IMG_0001.jpg", card / "DCIM/100TEST/IMG_0004.jpg");
    fs::create_symlink("nowhere.jpg", card / "DCIM/100TEST/IMG_0005.jpg");
    fs::create_symlink("IMG_0006.jpg", card / "DCIM/100TEST/IMG_0006.jpg");  // itself
    fs::create_directory_symlink(sandbox.library(), card / "DCIM/to_library");

    const Json summary = sandbox.import({{"mode", mode}}, sandbox.library());
    EXPECT_EQ(sandbox.last().status, 0) << sandbox.last().err;
    // Only the three real files, once each; the import() checks saw that the
    // file outside is untouched and every link is still in place.
    EXPECT_EQ(summary["rows"].size(), 3u) << summary.dump();
    EXPECT_EQ(summary["copied"], 3) << summary.dump();
    EXPECT_EQ(test::read_file(outside), "a photo that is not on the card");
  }
}

// ---------------------------------------------------------------------------
// 5. A card that goes away during the import

// Generates a card with make_card (same arguments, same bytes) under `card`.
void make_card(const fs::path& card, int photos, int seed) {
  const std::string command = std::string(TROVANA_MAKE_CARD_PATH) + " '" + card.string() +
                              "' --photos " + std::to_string(photos) +
                              " --jpeg-size 3000 --raw-size 4000 --seed " + std::to_string(seed);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Waits until stderr shows the first progress line, stops the program, runs
// `act` on the card and lets the program go on: whatever it was doing then,
// everything after it meets the changed card.
WhileRunning when_copying_starts(std::function<void()> act) {
  return [act = std::move(act)](const test::CliProcess& process) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test::read_file(process.err_path).find(" files  ") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no progress line";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(process.pid, SIGSTOP);
    act();
    ::kill(process.pid, SIGCONT);
  };
}

struct Vanishing {
  const char* label;
  const char* mode;
  const char* removed;  // under the card; "" for the whole card
};

TEST(HostileSource, VanishingDuringTheImport) {
  const std::vector<Vanishing> cases = {
      {"a sub-folder, copy", "copy", "B"},
      {"the whole card, move", "move", ""},
  };
  for (const Vanishing& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    const fs::path card = sandbox.card();
    // Two generated cards side by side; their shots interleave in time, so
    // the import goes back and forth between them.
    TempDir reference_dir;
    make_card(card / "A", 40, 1);
    make_card(card / "B", 40, 2);
    make_card(reference_dir / "A", 40, 1);
    make_card(reference_dir / "B", 40, 2);
    for (const auto& entry : fs::recursive_directory_iterator(reference_dir.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = entry.path().lexically_relative(reference_dir.path()).native();
      sandbox.record({relative, relative, test::read_file(entry.path())});
    }

    const fs::path gone = c.removed[0] == '\0' ? card : card / c.removed;
    const Json summary = sandbox.import({{"mode", c.mode}}, sandbox.library(), {},
                                        when_copying_starts([&] { fs::remove_all(gone); }), gone);
    EXPECT_EQ(sandbox.last().status, 1) << sandbox.last().err;
    EXPECT_GT(summary["errors"].size(), 0u);
    // With one sub-folder gone, the other one's files are still copied; the
    // whole card may go before the first copy is done.
    if (c.removed[0] != '\0') {
      EXPECT_GT(summary["copied"].get<int>(), 0) << summary.dump();
    }
  }
}

}  // namespace
}  // namespace trovana
