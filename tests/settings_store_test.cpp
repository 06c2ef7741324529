// The settings file: loading that never fails, the exact indented layout,
// and saving through config.json.tmp and a rename.
#include "base/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text.h"
#include "result_matchers.h"
#include "temp_dir.h"

namespace trovana {
namespace {

using test::IsOk;

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// What saving a default Config must write, byte for byte: two-space indentation, keys in a fixed
// order, null for unset paths, and no newline at the end. A changed default or a new key has to be
// changed here as well.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"language\": \"fr\",\n"
    "  \"source\": null,\n"
    "  \"destination\": null,\n"
    "  \"backup_destination\": null,\n"
    "  \"mode\": \"copy\",\n"
    "  \"folder_template\": \"{YYYY}/{MM}/{DD}\",\n"
    "  \"filename_template\": \"{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}\",\n"
    "  \"video_mode\": \"separate\",\n"
    "  \"video_template\": \"Videos\",\n"
    "  \"duplicates\": \"hash_compare\",\n"
    "  \"date_fallback\": \"created_then_modified\",\n"
    "  \"pair_mode\": \"both\",\n"
    "  \"open_photolab\": false,\n"
    "  \"open_folder\": false,\n"
    "  \"keywords\": []\n"
    "}";

// Only the path is computed, so the folder need not exist.
TEST(SettingsStore, FolderIsNamedByTheApplication) {
  EXPECT_EQ(settings_folder_in("/home/me/.config"), fs::path("/home/me/.config/org.trovana.app"));
}

// Loading from a missing folder returns the defaults and leaves the disk alone. Saving creates
// every missing level, here both "config" and the folder inside it.
TEST(SettingsStore, FirstStartLoadsDefaultsAndTheFirstSaveCreatesTheFolder) {
  TempDir dir;
  const fs::path folder = dir / "config" / "org.trovana.app";
  EXPECT_EQ(load_settings(folder), Config{});
  EXPECT_FALSE(fs::exists(dir / "config")) << "loading creates nothing";

  ASSERT_THAT(save_settings(folder, Config{}), IsOk());
  EXPECT_EQ(read_file(folder / "config.json"), kDefaultFile);
  // The rename moved the temporary file into place, so none remains after a successful save.
  EXPECT_FALSE(fs::exists(folder / "config.json.tmp"));
}

// Sets values that differ from the defaults, so that a key written from the wrong field or left
// out shows in the text.
TEST(SettingsStore, IndentedLayoutWithKeywordsPathsAndEscapes) {
  TempDir dir;
  Config config;
  config.language = "en";
  config.source = fs::path("/media/card/DCIM");
  config.destination = utf8_to_path("/home/me/Photos \xc3\xa9t\xc3\xa9");  // "été", kept as UTF-8
  // The value itself is C:\{YYYY}, a tab, and "x" in quotes. In the file the backslash is doubled,
  // the tab becomes \t and each quote gets a backslash.
  config.folder_template = "C:\\{YYYY}\t\"x\"";
  config.mode = Mode::move;
  config.open_folder = true;
  config.keywords = {"Places|France|Paris", "f\xc3\xaate"};
  ASSERT_THAT(save_settings(dir.path(), config), IsOk());
  EXPECT_EQ(read_file(dir / "config.json"),
            "{\n"
            "  \"language\": \"en\",\n"
            "  \"source\": \"/media/card/DCIM\",\n"
            "  \"destination\": \"/home/me/Photos \xc3\xa9t\xc3\xa9\",\n"
            "  \"backup_destination\": null,\n"
            "  \"mode\": \"move\",\n"
            "  \"folder_template\": \"C:\\\\{YYYY}\\t\\\"x\\\"\",\n"
            "  \"filename_template\": \"{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}\",\n"
            "  \"video_mode\": \"separate\",\n"
            "  \"video_template\": \"Videos\",\n"
            "  \"duplicates\": \"hash_compare\",\n"
            "  \"date_fallback\": \"created_then_modified\",\n"
            "  \"pair_mode\": \"both\",\n"
            "  \"open_photolab\": false,\n"
            "  \"open_folder\": true,\n"
            "  \"keywords\": [\n"
            "    \"Places|France|Paris\",\n"
            "    \"f\xc3\xaate\"\n"
            "  ]\n"
            "}");
  // The round trip shows that each escape is undone on loading.
  EXPECT_EQ(load_settings(dir.path()), config);
}

// Loading takes all or nothing: one bad value, repeated key or stray character gives a full
// default Config, even when the destination beside it is valid.
TEST(SettingsStore, LoadingStoredText) {
  struct Case {
    std::string name;
    std::string text;
    Config expected;
  };
  // Keys absent from the file keep their defaults, so only the destination differs.
  Config destination_only;
  destination_only.destination = fs::path("/photos");
  // Only the exact text "Videos/{YYYY}/{MM}" is replaced by the default "Videos". Another case or
  // an added space makes it the user's own template, which is kept.
  Config lower_case_retired;
  lower_case_retired.video_template = "videos/{YYYY}/{MM}";
  Config padded_retired;
  padded_retired.video_template = " Videos/{YYYY}/{MM}";
  // White space around the object is accepted, but a byte-order mark is not. The cases with a
  // valid destination would show it in the result if loading kept the part it could read.
  const Case cases[] = {
      {"one key", R"({"destination": "/photos"})", destination_only},
      {"white space around", " \r\n\t{\"destination\": \"/photos\"}\n\t ", destination_only},
      {"retired video folder", R"({"video_template": "Videos/{YYYY}/{MM}"})", Config{}},
      {"retired text in other case", R"({"video_template": "videos/{YYYY}/{MM}"})",
       lower_case_retired},
      {"retired text with a space", R"({"video_template": " Videos/{YYYY}/{MM}"})", padded_retired},
      {"capitalised enumeration", R"({"destination": "/photos", "mode": "Move"})", Config{}},
      {"stray character", R"({"destination": "/photos"}x)", Config{}},
      {"byte-order mark", "\xef\xbb\xbf{\"destination\": \"/photos\"}", Config{}},
      {"key given twice", R"({"destination": "/photos", "mode": "move", "mode": "copy"})",
       Config{}},
      {"empty file", "", Config{}},
      {"top-level string", R"("{}")", Config{}},
      {"top-level null", "null", Config{}},
      {"wrong type", R"({"destination": "/photos", "open_folder": "yes"})", Config{}},
      {"bad syntax", R"({"destination": "/photos",)", Config{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "config.json", c.text);
    EXPECT_EQ(load_settings(dir.path()), c.expected);
    EXPECT_EQ(read_file(dir / "config.json"), c.text) << "the file is left untouched";
  }
}

// A path that exists but cannot be read as a file is handled like a missing one.
TEST(SettingsStore, UnreadableFileLoadsDefaults) {
  TempDir dir;
  fs::create_directories(dir / "config.json");  // a folder where the file should be
  EXPECT_EQ(load_settings(dir.path()), Config{});
}

// An unknown key does not make the file invalid, but it is lost at the next save because only the
// fields of Config are written. Key order comes from the program, not from the file, while
// keywords keep their own order and repeats.
TEST(SettingsStore, SaveThenLoadDropsUnknownKeysAndKeepsDeclaredOrder) {
  TempDir dir;
  write_file(dir / "config.json",
             R"({"keywords": ["b", "a", "b"], "extra": 1, "mode": "move", "language": "en"})");
  Config config = load_settings(dir.path());
  EXPECT_EQ(config.keywords, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_THAT(save_settings(dir.path(), config), IsOk());
  const std::string text = read_file(dir / "config.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_LT(text.find("\"language\""), text.find("\"mode\""));
  EXPECT_LT(text.find("\"mode\""), text.find("\"keywords\""));
  EXPECT_EQ(load_settings(dir.path()), config);
}

// Saving does not depend on the old contents being readable. "en" differs from the default "fr",
// so the final check cannot pass through the fallback to defaults.
TEST(SettingsStore, SaveReplacesAnUnusableFile) {
  TempDir dir;
  write_file(dir / "config.json", "not json");
  Config config;
  config.language = "en";
  ASSERT_THAT(save_settings(dir.path(), config), IsOk());
  EXPECT_EQ(load_settings(dir.path()), config);
}

// The new text is complete in the temporary file before the rename is tried, so a failure there
// costs neither the old contents nor the new.
TEST(SettingsStore, FailedRenameKeepsThePreviousFileAndLeavesTheTemporaryFile) {
  TempDir dir;
  // A non-empty folder in the place of config.json cannot be replaced by a file.
  write_file(dir / "config.json" / "keep", "old");
  const Result<void> saved = save_settings(dir.path(), Config{});
  ASSERT_FALSE(saved.has_value());
  // The error message is the system's text for the error code, with no path added.
  EXPECT_EQ(saved.error().message, std::generic_category().message(EISDIR));
  EXPECT_EQ(read_file(dir / "config.json" / "keep"), "old");
  EXPECT_EQ(read_file(dir / "config.json.tmp"), kDefaultFile);
}

TEST(SettingsStore, FailedTemporaryWriteKeepsThePreviousFile) {
  TempDir dir;
  write_file(dir / "config.json", R"({"language": "en"})");
  fs::create_directories(dir / "config.json.tmp");
  const Result<void> saved = save_settings(dir.path(), Config{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, std::generic_category().message(EISDIR));
  EXPECT_EQ(read_file(dir / "config.json"), R"({"language": "en"})");
}

// The parent is a regular file, so no folder can be created below it and the save reports ENOTDIR.
TEST(SettingsStore, FolderThatCannotBeCreated) {
  TempDir dir;
  write_file(dir / "file", "");
  const Result<void> saved = save_settings(dir / "file" / "org.trovana.app", Config{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, std::generic_category().message(ENOTDIR));
}

// The leftover is longer than the new text, so x characters would remain at the end if the file
// were not cut to length.
TEST(SettingsStore, AnExistingTemporaryFileIsOverwritten) {
  TempDir dir;
  write_file(dir / "config.json.tmp", std::string(4096, 'x'));
  ASSERT_THAT(save_settings(dir.path(), Config{}), IsOk());
  EXPECT_EQ(read_file(dir / "config.json"), kDefaultFile);
}

}  // namespace
}  // namespace trovana
