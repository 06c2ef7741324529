// The desktop on Linux: the PhotoLab search in a fake programs folder,
// programs started from an argument vector (fake programs record what they
// were given), and volumes through GIO.
#include "linux_desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "desktop_font.h"
#include "photolab.h"
#include "result_matchers.h"
#include "temp_dir.h"
#include "volume_watch.h"
#include "window_state.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::IsErrorWith;
using test::IsOk;
using test::IsOkAndHolds;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // A `value` of nullopt unsets the variable, which differs from setting it to an empty string.
  // The change is process-wide, so objects for the same name must nest: the inner one restores
  // first.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a std::string before the change, because the pointer from
    // getenv may no longer hold once setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that did not exist before is removed again rather than left empty, so later tests
  // see the environment as it was.
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object. The string literals
  // passed here do.
  const char* name_;
  // nullopt means the variable was not set when the object was made.
  std::optional<std::string> previous_;
};

// A program that writes its arguments, one per line, to `record` and exits.
void write_recorder(const fs::path& program, const fs::path& record) {
  // The shell writes to a ".part" file first and then renames it, so `record` appears only when it
  // is complete and a waiting reader cannot catch half of it. `"$@"` keeps each argument whole,
  // spaces included, and printf repeats its format for each one. The record path stands in single
  // quotes, so it must not contain one.
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".part'\nmv '" +
                          record.string() + ".part' '" + record.string() + "'\n");
  // The owner's execute bit is what lets the script be started as a program.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// What the recorder wrote, once it has (the program is not waited for).
std::string wait_for_record(const fs::path& record) {
  // 200 rounds of 50 ms cap the wait at about 10 seconds, so a program that never starts fails the
  // test instead of hanging it.
  for (int i = 0; i < 200 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The placeholder text makes a failed comparison say what happened instead of trying to read a
  // missing file.
  return fs::exists(record) ? read_file(record) : "(nothing recorded)";
}

TEST(PhotoLabSearch, Rules) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // under the programs folder
    std::string expected;            // relative to it, "" for not found
  };
  // The last matching folder in byte order wins. "PhotoLab 9" beats "PhotoLab 10" because '9' is
  // greater than '1', and the lower-case folder beats the upper-case one because 'd' (0x64) is
  // greater than 'D' (0x44).
  const Case cases[] = {
      {"newest of two versions",
       {"DxO/DxO PhotoLab 7/DxO.PhotoLab.exe", "DxO/DxO PhotoLab 8/DxO.PhotoLab.exe"},
       "DxO/DxO PhotoLab 8/DxO.PhotoLab.exe"},
      {"versions compare as text, 9 after 10",
       {"DxO/DxO PhotoLab 9/DxO.PhotoLab.exe", "DxO/DxO PhotoLab 10/DxO.PhotoLab.exe"},
       "DxO/DxO PhotoLab 9/DxO.PhotoLab.exe"},
      {"folder name without photolab", {"DxO/DxO ViewPoint 4/DxO.PhotoLab.exe"}, ""},
      {"program name without dxo", {"DxO/DxO PhotoLab 8/PhotoLab.exe"}, ""},
      {"not an exe",
       {"DxO/DxO PhotoLab 8/DxO.PhotoLab.dll", "DxO/DxO PhotoLab 8/DxO.PhotoLab"},
       ""},
      {"case of letters and extension",
       {"DxO/DXO PHOTOLAB 6/DXO PHOTOLAB.EXE"},
       "DxO/DXO PHOTOLAB 6/DXO PHOTOLAB.EXE"},
      {"a leading dot is no extension",
       {"DxO/DxO PhotoLab 8/.dxophotolab.exe"},
       "DxO/DxO PhotoLab 8/.dxophotolab.exe"},
      {"only the dot", {"DxO/DxO PhotoLab 8/.exe"}, ""},
      {"sub-folders are not searched", {"DxO/DxO PhotoLab 8/bin/DxO.PhotoLab.exe"}, ""},
      {"a matching file beside the folders is skipped",
       {"DxO/DxO.PhotoLab.exe", "DxO/DxO PhotoLab 3/DxO.PhotoLab.exe"},
       "DxO/DxO PhotoLab 3/DxO.PhotoLab.exe"},
      {"upper case sorts before lower case",
       {"DxO/dxo photolab/DxO.PhotoLab.exe", "DxO/DxO PhotoLab/DxO.PhotoLab.exe"},
       "DxO/dxo photolab/DxO.PhotoLab.exe"},
      {"no DxO folder", {"Other/DxO PhotoLab 8/DxO.PhotoLab.exe"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir programs;
    // Every file gets the same two bytes, so only names and places can decide a case.
    for (const std::string& file : c.files) write_file(programs / file, "MZ");
    const std::optional<fs::path> found = find_photolab_in(programs.path());
    // The result is made relative to the temporary folder, whose name differs on each run. Nothing
    // found becomes "", the same value the table uses.
    EXPECT_EQ(found ? found->lexically_relative(programs.path()).string() : "", c.expected);
  }
}

TEST(PhotoLabSearch, FirstMatchingProgramOfAFolderInListingOrder) {
  TempDir programs;
  const fs::path folder = programs / "DxO" / "DxO PhotoLab 8";
  write_file(folder / "DxO.PhotoLab.exe", "MZ");
  write_file(folder / "DxO.PhotoLab.Launcher.exe", "MZ");
  std::optional<fs::path> first;
  // Directory order is unspecified and depends on the file system, so the expected program is
  // taken from a listing made here. Both files match the search, and the folder must not change
  // between the two listings.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (!first) first = entry.path();
  EXPECT_EQ(find_photolab_in(programs.path()), first);
}

TEST(PhotoLabSearch, ProgramsFolderComesFromProgramFiles) {
  {
    // Each block ends the life of its ScopedEnv, so one setting is undone before the next is made.
    ScopedEnv unset("ProgramFiles", std::nullopt);
    EXPECT_EQ(programs_folder(), std::nullopt);
  }
  {
    ScopedEnv set("ProgramFiles", "/opt/programs");
    EXPECT_EQ(programs_folder(), fs::path("/opt/programs"));
  }
  {
    // The byte 0xff never occurs in UTF-8, so this value is no valid text and counts as no folder
    // at all.
    ScopedEnv invalid("ProgramFiles", std::string("/opt/\xff"));
    EXPECT_EQ(programs_folder(), std::nullopt);
  }
}

// Runs commands by name against a real LinuxDesktop, the way a caller would, with a temporary
// folder for the fake programs.
class LinuxDesktopTest : public ::testing::Test {
 protected:
  // Calls a command that answers at once.
  Reply call(std::string_view name, const Json& args = Json::object()) {
    // The callback writes to this local by reference, so `call` suits only commands that answer
    // before invoke returns. A later answer would write to a variable that is gone.
    std::optional<Reply> answer;
    commands_.invoke(name, args, [&](Reply reply) { answer = std::move(reply); });
    // A missing answer becomes an error reply, so the matchers fail with a readable text instead
    // of an empty optional being read.
    if (!answer) return Error("no answer");
    return std::move(*answer);
  }

  // Members are built in this order and destroyed in reverse: desktop_ and state_ must exist
  // before commands_, which is constructed from them, and the folder goes last.
  TempDir dir_;
  LinuxDesktop desktop_{nullptr, nullptr};
  AppState state_;
  Commands commands_{desktop_, state_, nullptr};
};

TEST_F(LinuxDesktopTest, OpenPhotoLabStartsTheProgramFoundWithTheFolder) {
  const fs::path record = dir_ / "record";
  write_recorder(dir_ / "programs" / "DxO" / "DxO PhotoLab 8" / "DxO.PhotoLab.exe", record);
  ScopedEnv programs("ProgramFiles", (dir_ / "programs").string());

  EXPECT_THAT(call("photolab_installed"), IsOkAndHolds(true));
  // Handed over as one argument, never read by a shell.
  const std::string folder = "/photos/2024 07/it's $(touch x) `id` \"q\"";
  ASSERT_THAT(call("open_photolab", {{"folder", folder}}), IsOk());
  // The recorder ends each argument with a newline, so a folder split at its space would show as
  // several lines, and an expanded `$(...)` or backquote would change the text.
  EXPECT_EQ(wait_for_record(record), folder + "\n");
}

TEST_F(LinuxDesktopTest, PhotoLabNotFound) {
  // The programs folder is never created, so the search has nothing to list. That must give false
  // and an error reply, not an exception.
  ScopedEnv programs("ProgramFiles", (dir_ / "programs").string());
  EXPECT_THAT(call("photolab_installed"), IsOkAndHolds(false));
  EXPECT_THAT(call("open_photolab", {{"folder", "/photos"}}),
              IsErrorWith("DxO PhotoLab not found"));
}

TEST_F(LinuxDesktopTest, ProgramThatCannotStartIsRejectedWithTheSystemText) {
  // The name satisfies the search, so the program is found. Mode 0644 has no execute bit, so
  // starting it fails with EACCES, and the reply must carry the system's text for that code.
  write_file(dir_ / "programs" / "DxO" / "DxO PhotoLab 8" / "DxO.PhotoLab.exe", "not runnable");
  ::chmod((dir_ / "programs" / "DxO" / "DxO PhotoLab 8" / "DxO.PhotoLab.exe").c_str(), 0644);
  ScopedEnv programs("ProgramFiles", (dir_ / "programs").string());
  EXPECT_THAT(call("open_photolab", {{"folder", "/photos"}}),
              IsErrorWith(HasSubstr(std::system_category().message(EACCES))));
}

TEST_F(LinuxDesktopTest, RevealFolderStartsXdgOpenFromThePath) {
  const fs::path record = dir_ / "record";
  write_recorder(dir_ / "bin" / "xdg-open", record);
  // The fake comes first and hides an installed xdg-open. The system folders stay on the path
  // because the recorder script needs `mv` from there.
  ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  ASSERT_THAT(call("reveal_folder", {{"folder", "/photos/a b;c"}}), IsOk());
  EXPECT_EQ(wait_for_record(record), "/photos/a b;c\n");
}

TEST_F(LinuxDesktopTest, AFolderThatLooksLikeAnOptionIsNotReadAsOne) {
  const fs::path record = dir_ / "record";
  write_recorder(dir_ / "bin" / "xdg-open", record);
  ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  ASSERT_THAT(call("reveal_folder", {{"folder", "--help"}}), IsOk());
  // The "./" in front names the same relative folder, but the argument no longer begins with a
  // dash, so the started program cannot take it for an option.
  EXPECT_EQ(wait_for_record(record), "./--help\n");
}

TEST_F(LinuxDesktopTest, RevealFolderWithoutXdgOpen) {
  // This folder does not exist, so no program can be found through PATH. The error must name the
  // missing one.
  ScopedEnv path("PATH", (dir_ / "empty").string());
  EXPECT_THAT(call("reveal_folder", {{"folder", "/photos"}}), IsErrorWith(HasSubstr("xdg-open")));
}

TEST_F(LinuxDesktopTest, SystemAndRelativePathsHaveNoVolume) {
  // Having no volume is an ordinary answer, null, and not an error. This holds for the empty path,
  // relative paths and system folders alike.
  for (const std::string path : {"", "DCIM/100CANON", "relative", "/", "/proc/self"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(call("source_volume", {{"path", path}}), IsOkAndHolds(nullptr));
  }
  EXPECT_THAT(call("source_volume", {{"path", dir_.path().string()}}), IsOkAndHolds(nullptr));
  // A path that does not exist also gives null, so the caller need not check for it first.
  EXPECT_THAT(call("source_volume", {{"path", (dir_ / "gone").string()}}), IsOkAndHolds(nullptr));
}

TEST_F(LinuxDesktopTest, EjectingWhatIsNoVolumeIsRejectedWithGiosText) {
  // The reply is checked right after invoke, with no main loop run: this rejection comes at once.
  // Only a non-empty text is required, since the wording belongs to GIO.
  std::optional<Reply> answer;
  commands_.invoke("eject_volume", {{"volume", dir_.path().string()}},
                   [&](Reply reply) { answer = std::move(reply); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(*answer, IsErrorWith(Not(IsEmpty())));
}

TEST_F(LinuxDesktopTest, SettingsFolderIsUnderTheUserConfigurationFolder) {
  // The expected folder is built from GLib's own answer, so the test holds whatever configuration
  // folder the machine uses.
  EXPECT_THAT(desktop_.settings_folder(),
              IsOkAndHolds(fs::path(g_get_user_config_dir()) / "org.trovana.app"));
}

// Runs the main loop until `done` holds or `limit` has passed.
template <typename Done>
bool spin_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // The steady clock does not jump when the system time is changed, so the limit stays true.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    // FALSE keeps the iteration from blocking, which could outlast the limit. When nothing was
    // dispatched, a 5 ms sleep keeps the loop from using a whole processor.
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The condition is asked once more, so an event handled in the last round still counts even if
  // the time ran out.
  return done();
}

// Turns the asynchronous search into a plain result. nullopt means no answer came within the
// limit, which equals neither true nor false and so fails either expectation.
std::optional<bool> has_dcim(const fs::path& root) {
  std::optional<bool> found;
  GFile* file = g_file_new_for_path(root.c_str());
  find_dcim_folder(file, nullptr, [&](bool answer) { found = answer; });
  // This reference is dropped before the main loop runs, so the search has to hold its own for as
  // long as it needs the file.
  g_object_unref(file);
  spin_until([&] { return found.has_value(); });
  return found;
}

TEST(CardDetection, AMountIsACardWhenItsRootHoldsADcimFolder) {
  TempDir dir;
  fs::create_directories(dir / "card" / "DCIM" / "100CANON");
  // Here DCIM lies one level down, under Photos. Only the root itself counts, so this is no card.
  fs::create_directories(dir / "disk" / "Photos" / "DCIM");
  write_file(dir / "file-named-dcim" / "DCIM", "not a folder");
  fs::create_directories(dir / "linked" / "elsewhere" / "100NIKON");
  // A link to a folder counts as the folder, while the link below, whose target does not exist,
  // does not.
  fs::create_directory_symlink(dir / "linked" / "elsewhere", dir / "linked" / "DCIM");
  fs::create_directories(dir / "dangling");
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling" / "DCIM");
  const struct {
    const char* root;
    bool card;
  } cases[] = {
      {"card", true},      {"linked", true},   {"disk", false}, {"file-named-dcim", false},
      {"dangling", false}, {"missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(has_dcim(dir / c.root), c.card);
  }
}

// The test seam stands for a mount: the folder appearing with DCIM inside is
// a card inserted, its going the card removed; a folder without DCIM is no
// card and is never told of.
TEST(CardDetection, AWatchedFolderComesAndGoesAsACard) {
  TempDir dir;
  // Both callbacks append to one list, so the test checks the order of events and their number as
  // well as their text.
  std::vector<std::string> told;
  VolumeWatch watch(
      [&](const Card& card) { told.push_back("inserted " + card.name + " " + card.root); },
      [&](const std::string& root) { told.push_back("removed " + root); });
  const fs::path root = dir / "EOS_DIGITAL";
  // The folder does not exist yet when the watch begins, so its later appearance is the event.
  watch.watch_folder(root.string());

  // The tree is built beside the watched path and then renamed into place, so the watch cannot see
  // the folder before DCIM is in it.
  fs::create_directories(dir / "made" / "DCIM" / "100CANON");
  fs::rename(dir / "made", root);
  ASSERT_TRUE(spin_until([&] { return !told.empty(); }));
  // Comparing the whole list also proves that the card was told of once, not at each look. The
  // name is the folder's last path part.
  EXPECT_EQ(told, std::vector<std::string>{"inserted EOS_DIGITAL " + root.string()});
  ASSERT_EQ(watch.cards().size(), 1u);
  EXPECT_EQ(watch.cards()[0].root, root.string());

  fs::remove_all(root);
  ASSERT_TRUE(spin_until([&] { return told.size() == 2; }));
  EXPECT_EQ(told[1], "removed " + root.string());
  // The list of cards must follow the callbacks: one entry after the insertion, none after the
  // removal.
  EXPECT_TRUE(watch.cards().empty());

  // The same path comes back without DCIM, so the earlier card there must not make it count as
  // one.
  fs::create_directories(dir / "made" / "MISC");
  fs::rename(dir / "made", root);
  // The folder is looked at 5 times a second: a second is long enough.
  const std::chrono::seconds looked_at(1);
  // Nothing should end this wait early, so it runs its full second, about five looks. The list
  // still holds the two earlier entries, hence the test for more than 2.
  EXPECT_FALSE(spin_until([&] { return told.size() > 2; }, looked_at)) << told.back();
  fs::remove_all(root);
  EXPECT_FALSE(spin_until([&] { return told.size() > 2; }, looked_at))
      << "an unmounted non-card is not told";
}

TEST(FolderPicker, OpensAtTheFirstCandidateThatIsAFolderElsePictures) {
  TempDir dir;
  fs::create_directories(dir / "library");
  fs::create_directories(dir / "card");
  fs::create_directories(dir / "Pictures");
  write_file(dir / "a-file", "x");
  const std::string library = (dir / "library").string();
  const std::string card = (dir / "card").string();
  const std::string pictures = (dir / "Pictures").string();
  const std::string gone = (dir / "gone").string();
  const std::string file = (dir / "a-file").string();
  // Empty strings, plain files and missing paths are passed over until a folder is found. The
  // pictures folder is held to the same test, so when it is missing or empty the picker gets no
  // start folder.
  const struct {
    std::vector<std::string> candidates;
    std::string pictures;
    std::optional<std::string> start;
  } cases[] = {
      {{library, card}, pictures, library},
      {{gone, card}, pictures, card},
      {{"", file, gone}, pictures, pictures},
      {{}, pictures, pictures},
      {{gone}, (dir / "no-pictures").string(), std::nullopt},
      {{}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.candidates));
    EXPECT_EQ(picker_start_folder(c.candidates, c.pictures), c.start);
  }
}

TEST(WindowStateFile, AMissingOrDamagedFileGivesTheDefaultSize) {
  TempDir dir;
  // The expected default is 760 by 680 and not maximized.
  const auto is_default = [](const WindowState& state) {
    return state.width == 760 && state.height == 680 && !state.maximized;
  };
  EXPECT_TRUE(is_default(load_window_state(dir / "missing")));
  // Numbers in quotes, null, zero, negative values and values too large for an int are no sizes.
  // 1e3 is none either: JSON reads it as a floating-point number, though its value is 1000. The
  // text with 900.5 lacks its closing brace, so the whole file is rejected and even its usable
  // height of 700 is not taken.
  for (const std::string text :
       {"", "not json", "[800, 700]", "{\"width\": \"900\", \"height\": null}",
        "{\"width\": -5, \"height\": 0}", "{\"width\": 99999999999, \"height\": 1e3}",
        "{\"width\": 900.5, \"height\": 700", "\xff\xfe"}) {
    SCOPED_TRACE(text);
    write_file(dir / "window-state.json", text);
    const WindowState state = load_window_state(dir.path());
    EXPECT_TRUE(is_default(state)) << state.width << "x" << state.height;
  }
  // Each side is read on its own.
  write_file(dir / "window-state.json", R"({"width": 1000, "height": "tall"})");
  // The usable width of 1000 is kept while the text "tall" falls back to 680, so one bad value
  // does not discard the other.
  const WindowState half = load_window_state(dir.path());
  EXPECT_EQ(half.width, 1000);
  EXPECT_EQ(half.height, 680);
  // A fraction is no size, and only true maximizes.
  write_file(dir / "window-state.json", R"({"width": 900.5, "height": 700, "maximized": "yes"})");
  const WindowState odd = load_window_state(dir.path());
  EXPECT_EQ(odd.width, 760);
  EXPECT_EQ(odd.height, 700);
  EXPECT_FALSE(odd.maximized);
}

// A positive size that is too small is raised side by side: 300 becomes 640 and 599 becomes 600.
// This differs from zero or negative values, which give the default size instead.
TEST(WindowStateFile, SizesBelowTheMinimumAreRaisedToIt) {
  TempDir dir;
  write_file(dir / "window-state.json", R"({"width": 300, "height": 599, "maximized": true})");
  const WindowState state = load_window_state(dir.path());
  EXPECT_EQ(state.width, 640);
  EXPECT_EQ(state.height, 600);
  EXPECT_TRUE(state.maximized);
}

TEST(WindowStateFile, ASavedSizeIsReadBackBesideTheSettings) {
  TempDir dir;
  // Neither this folder nor its parent exists yet, so saving has to create both.
  const fs::path folder = dir / "config" / "org.trovana.app";
  ASSERT_THAT(save_window_state(folder, WindowState{1024, 700, false}), IsOk());
  const WindowState state = load_window_state(folder);
  EXPECT_EQ(state.width, 1024);
  EXPECT_EQ(state.height, 700);
  EXPECT_FALSE(state.maximized);
  // No temporary file may stay behind after a successful save.
  EXPECT_FALSE(fs::exists(folder / "window-state.json.tmp"));
  EXPECT_FALSE(fs::exists(folder / "config.json")) << "the settings file is not the window's";
  // A folder that cannot be made: the system's text.
  write_file(dir / "plain-file", "x");
  // A plain file cannot hold a sub-folder, so creating it fails. The error must name the path
  // concerned.
  EXPECT_THAT(save_window_state(dir / "plain-file" / "sub", WindowState{}),
              IsErrorWith(HasSubstr("plain-file")));
}

// Follows a font from GTK's setting to the style sheet: first the size and style words are cut
// off, leaving families joined by bare commas, then each family becomes its own quoted CSS string.
TEST(DesktopFont, TheFamilyOfGtksFontNameBecomesTheCssVariable) {
  EXPECT_EQ(font_family_of("Cantarell 11"), "Cantarell");
  EXPECT_EQ(font_family_of("Noto Sans Bold 10"), "Noto Sans");
  EXPECT_EQ(font_family_of("DejaVu Sans, Noto Sans 9"), "DejaVu Sans,Noto Sans");
  EXPECT_EQ(font_family_of(""), "");
  // Quotes and backslashes are escaped so that they stay inside the CSS string. A list of only
  // blanks and commas names no family and gives no rule. A line break would end a CSS string and
  // let the rest be read as further rules, so such a name gives an empty result.
  const struct {
    const char* family;
    const char* css;
  } cases[] = {
      {"Cantarell", R"(:root { --desktop-font: "Cantarell"; })"},
      {R"(Odd "Font" \ X)", R"(:root { --desktop-font: "Odd \"Font\" \\ X"; })"},
      {"DejaVu Sans,Noto Sans", R"(:root { --desktop-font: "DejaVu Sans", "Noto Sans"; })"},
      {" , ", ""},
      {"", ""},
      {"Bad\nFont; } body { display: none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    EXPECT_EQ(desktop_font_css(c.family), c.css);
  }
}

}  // namespace
}  // namespace trovana
