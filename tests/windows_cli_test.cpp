// trovana-cli.exe on Windows (under wine here), end to end on the real
// camera files: the plan, an import whose copies are checked byte for byte
// with their times, and a second import that finds them all identical. The
// card and the library have names that are not ASCII, so that the paths go
// through the wide-character calls and come back as UTF-8 in the JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cli_process.h"
#include "file_time.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "temp_dir.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::CliRun;
using test::run_cli;
using test::TempDir;

// A path as UTF-8 text, for the settings file.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path settings_file(const TempDir& dir, const fs::path& card, const fs::path& library) {
  Json settings = Json::object();
  settings["source"] = utf8(card);
  settings["destination"] = utf8(library);
  const fs::path file = dir / "settings.json";
  test::write_file(file, settings.dump());
  return file;
}

// The card: the repository's real files, and one of them again under a
// name with accents and CJK characters.
fs::path make_card(const TempDir& dir) {
  const fs::path card = dir / fs::path(u8"Carte mémoire");
  fs::copy(test::realdata_dir(), card, fs::copy_options::recursive);
  fs::create_directories(card / "DCIM");
  fs::copy_file(test::realdata_dir() / "jpeg" / "exifr" / "canon-dslr.jpg",
                card / "DCIM" / fs::path(u8"Été_写真.jpg"));
  return card;
}

// Each planned file's source path and where the plan puts it in the
// library, from the --dry-run --json output.
std::map<std::string, std::string> planned(const Json& plan) {
  std::map<std::string, std::string> where;
  for (const Json& group : plan.at("groups")) {
    const std::string folder = group.at("folder").get<std::string>();
    for (const Json& member : group.at("members")) {
      where[member.at("source").get<std::string>()] =
          (folder.empty() ? "" : folder + "/") + member.at("name").get<std::string>();
    }
  }
  return where;
}

TEST(WindowsCli, ImportsARealCardAndFindsItIdenticalTheSecondTime) {
  const TempDir dir;
  const fs::path card = make_card(dir);
  const fs::path library = dir / fs::path(u8"Bibliothèque");
  const std::string settings = utf8(settings_file(dir, card, library));

  const CliRun dry = run_cli({"--dry-run", "--json", settings}, dir / "dry");
  ASSERT_EQ(dry.status, 0) << dry.err;
  const std::map<std::string, std::string> plan = planned(Json::parse(dry.out));
  ASSERT_GT(plan.size(), 100u);
  EXPECT_FALSE(fs::exists(library)) << "a dry run wrote";
  bool saw_wide_name = false;
  for (const auto& [source, destination] : plan) {
    saw_wide_name =
        saw_wide_name || source.ends_with("\xc3\x89t\xc3\xa9_\xe5\x86\x99\xe7\x9c\x9f.jpg");
  }
  EXPECT_TRUE(saw_wide_name);

  const CliRun first = run_cli({"--json", settings}, dir / "first");
  ASSERT_EQ(first.status, 0) << first.err;
  const Json summary = Json::parse(first.out);
  EXPECT_EQ(summary.at("errors"), Json::array());
  EXPECT_EQ(summary.at("copied").get<size_t>(), plan.size());
  // Every copy where the plan said, with the original's bytes and time.
  for (const auto& [source, destination] : plan) {
    const fs::path original = fs::path(std::u8string(source.begin(), source.end()));
    const fs::path copy = library / fs::path(std::u8string(destination.begin(), destination.end()));
    ASSERT_TRUE(fs::is_regular_file(copy)) << destination;
    EXPECT_EQ(test::read_file(copy), test::read_file(original)) << destination;
    EXPECT_EQ(test::modified_time(copy), test::modified_time(original)) << destination;
  }
  // No part file left behind.
  for (const auto& entry : fs::recursive_directory_iterator(library)) {
    EXPECT_FALSE(utf8(entry.path().filename()).ends_with(".trovana-part")) << utf8(entry.path());
  }

  const CliRun second = run_cli({"--json", settings}, dir / "second");
  ASSERT_EQ(second.status, 0) << second.err;
  const Json again = Json::parse(second.out);
  EXPECT_EQ(again.at("copied"), 0);
  EXPECT_EQ(again.at("errors"), Json::array());
  size_t identical = 0;
  for (const Json& row : again.at("rows")) {
    if (plan.contains(row.at("src").get<std::string>()) || row.at("status") == "identical") {
      EXPECT_EQ(row.at("status"), "identical") << row.dump();
      ++identical;
    }
  }
  EXPECT_EQ(identical, plan.size());
}

// An import into a library that another import holds is refused (exit 2);
// the lock is held here by this process, the import runs in another.
TEST(WindowsCli, ALockedLibraryIsRefused) {
  const TempDir dir;
  const fs::path card = dir / "card" / "DCIM";
  fs::create_directories(card);
  fs::copy_file(test::realdata_dir() / "jpeg" / "exifr" / "canon-dslr.jpg", card / "IMG_1.jpg");
  const fs::path library = dir / "library";
  fs::create_directories(library);
  const std::string settings = utf8(settings_file(dir, dir / "card", library));
  FolderLockHandle held;
  ASSERT_EQ(FolderLockHandle::take(library, FolderLockHandle::Mode::exclusive, held),
            FolderLockHandle::Outcome::locked);
  const CliRun refused = run_cli({"--json", settings}, dir / "refused");
  held = FolderLockHandle();
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_TRUE(fs::is_empty(library));

  const CliRun done = run_cli({"--json", settings}, dir / "done");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(Json::parse(done.out).at("copied"), 1);
}

// A card file whose name holds a surrogate without its pair (a name NTFS
// keeps) is imported like the others: the run does not end at it.
TEST(WindowsCli, ANameWithALoneSurrogateIsImported) {
  const TempDir dir;
  const fs::path card = dir / "card" / "DCIM";
  fs::create_directories(card);
  const fs::path odd =
      card / fs::path(std::wstring{L'I', L'M', L'G', wchar_t(0xD800), L'.', L'j', L'p', L'g'});
  const fs::path photos = test::realdata_dir() / "jpeg" / "exifr";
  Result<File> made = File::create_new(odd);
  if (!made.has_value()) GTEST_SKIP() << "no such name here: " << made.error().message;
  ASSERT_TRUE(made.value().write_all(test::read_file(photos / "canon-dslr.jpg")).has_value());
  ASSERT_TRUE(made.value().close().has_value());
  fs::copy_file(photos / "IMG_20180725_163423-tiny.jpg", card / "IMG_2.jpg");
  const fs::path library = dir / "library";
  const std::string settings = utf8(settings_file(dir, dir / "card", library));

  const CliRun run = run_cli({"--json", settings}, dir / "run");
  ASSERT_EQ(run.status, 0) << run.err;
  const Json summary = Json::parse(run.out);
  EXPECT_EQ(summary.at("errors"), Json::array());
  EXPECT_EQ(summary.at("copied"), 2);
  size_t copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(library)) {
    if (entry.is_regular_file()) ++copies;
  }
  EXPECT_EQ(copies, 2u);
}

}  // namespace
}  // namespace trovana
