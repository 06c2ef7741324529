// The command table driven with JSON alone: a fake desktop records what the
// commands ask of it, and a sink records the events of the import runs.
#include "commands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/settings_store.h"
#include "import/records_json.h"
#include "temp_dir.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::read_file;
using test::TempDir;
using test::write_file;

// Stands in for the platform layer. The public fields are the answers a test sets before it
// invokes a command, and calls is the log it checks afterwards. An optional error field left empty
// means success; once set, its text comes back as the Error. pick_folder and eject_volume do not
// answer by themselves: they park the callback until the test runs it.
class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(fs::path folder) : folder_(std::move(folder)) {}

  Result<fs::path> settings_folder() override {
    calls.push_back("settings_folder");
    if (settings_error) return Error(*settings_error);
    return folder_;
  }
  // The callback is kept, not run, so the test plays the user closing the dialog by calling
  // pending_pick itself. A second request overwrites a callback that is still parked.
  void pick_folder(const FolderRequest& request, FolderChosen done) override {
    calls.push_back("pick_folder");
    pick_request = request;
    pending_pick = std::move(done);
  }
  std::optional<fs::path> find_photolab() override {
    calls.push_back("find_photolab");
    return photolab;
  }
  // Program and argument are joined with plain spaces in the log, so an argument holding a space
  // looks there like two words.
  Result<void> launch(const fs::path& program, const std::string& argument) override {
    calls.push_back("launch " + program.string() + " " + argument);
    if (launch_error) return Error(*launch_error);
    return {};
  }
  Result<void> reveal_folder(const std::string& folder) override {
    calls.push_back("reveal_folder " + folder);
    if (launch_error) return Error(*launch_error);
    return {};
  }
  std::optional<std::string> source_volume(const std::string& path) override {
    calls.push_back("source_volume " + path);
    return volume;
  }
  // Works like pick_folder: the test runs pending_eject with a success or an Error to end the
  // ejection.
  void eject_volume(const std::string& name, Finished done) override {
    calls.push_back("eject_volume " + name);
    pending_eject = std::move(done);
  }
  // This getter and the next two leave no trace in calls, so a test that expects an empty log says
  // nothing about whether they were asked.
  std::string system_language() override { return language; }
  std::vector<Card> cards() override { return mounted_cards; }
  std::optional<std::string> opened_folder() override { return opened; }
  void quit_app() override { calls.push_back("quit_app"); }

  std::vector<std::string> calls;
  std::optional<std::string> settings_error;
  // Shared by launch and reveal_folder; setting it makes both fail with this text.
  std::optional<std::string> launch_error;
  std::optional<fs::path> photolab;
  std::optional<std::string> volume;
  std::string language = "en";
  // Tests take this out with std::exchange(..., nullptr) before running it, so a later check that
  // it is set proves a new request came in.
  FolderChosen pending_pick;
  FolderRequest pick_request;
  std::vector<Card> mounted_cards;
  std::optional<std::string> opened;
  Finished pending_eject;

 private:
  fs::path folder_;
};

// Collects events that import and survey threads send while the test thread waits. mutex_ guards
// events_, and changed_ wakes a waiter after each append, so every reader takes the lock and hands
// back a copy, not a reference into the list.
class RecordingSink final : public JsonEventSink {
 public:
  void send(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
  }
  // The events once `count` have arrived (or after a generous wait).
  std::vector<std::pair<std::string, Json>> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep, so events that came in earlier count too.
    // After 30 seconds the wait gives up and whatever has arrived is returned, which is why a
    // caller must check the size before it indexes.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
    return events_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // The payload of the first event named `name` (after a generous wait, null).
  Json wait_for_event(std::string_view name) {
    std::unique_lock lock(mutex_);
    // Returns a pointer into events_, which an append may reallocate. It is valid only while the
    // lock is held, so the payload is copied out before the function returns.
    const auto find = [&]() -> const Json* {
      for (const auto& [event, payload] : events_)
        if (event == name) return &payload;
      return nullptr;
    };
    // The whole list is searched again at each wake-up, so an event sent before this call is found
    // at once.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return find() != nullptr; });
    const Json* found = find();
    // Null stands for a timeout, but also for an event whose payload really is null, such as
    // import-scanning. This function cannot tell the two apart.
    return found != nullptr ? *found : Json();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> list;
    for (const auto& entry : events_) list.push_back(entry.first);
    return list;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

class CommandsTest : public ::testing::Test {
 protected:
  // folder_ is only a path here; nothing creates the directory. Tests rely on that: if it exists
  // later, either the test or a command made it.
  CommandsTest()
      : folder_(dir_ / "org.trovana.app"),
        desktop_(folder_),
        sink_(std::make_shared<RecordingSink>()),
        commands_(desktop_, state_, sink_) {}

  // Calls the command and returns its answer, which must have come at once.
  Reply call(std::string_view name, const Json& args = Json::object()) {
    // The callback writes to these locals by reference, so this helper suits only commands that
    // answer before invoke returns. Tests where pick_folder or eject_volume gets as far as the
    // desktop call commands_.invoke themselves.
    std::optional<Reply> answer;
    int answers = 0;
    commands_.invoke(name, args, [&](Reply reply) {
      ++answers;
      answer = std::move(reply);
    });
    // Counting catches a command that answers twice as well as one that never answers; the
    // optional alone would hide the second reply.
    EXPECT_EQ(answers, 1) << name;
    // EXPECT_EQ does not stop the test, so a missing answer is turned into a rejection the caller
    // can still inspect, instead of reading an empty optional.
    if (!answer) return Error("no answer");
    return std::move(*answer);
  }

  // An import thread lets go of the state a moment after its final event.
  ~CommandsTest() override { wait_for_import_threads(state_); }

  // Gives the error text, or for a success the reply in parentheses. Comparing the result with an
  // expected message then fails with a readable difference instead of asking a successful reply
  // for its error.
  static std::string rejection(const Reply& reply) {
    return reply.has_value() ? "(replied " + reply.value().dump() + ")" : reply.error().message;
  }

  // The declaration order matters: members are built from top to bottom and destroyed in reverse.
  // folder_ needs dir_, desktop_ needs folder_, and commands_ is given desktop_, state_ and sink_,
  // so it has to stay last. The temporary directory goes away after everything that uses it.
  TempDir dir_;
  fs::path folder_;
  FakeDesktop desktop_;
  std::shared_ptr<RecordingSink> sink_;
  AppState state_;
  Commands commands_;
};

TEST_F(CommandsTest, TheTableHasFifteenCommands) {
  // Copied into a vector so that gtest can compare and print the whole list. The comparison covers
  // order as well as content, so moving a command within the table fails here too.
  const std::vector<std::string_view> names(Commands::names().begin(), Commands::names().end());
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "load_config", "save_config", "pick_folder", "preview_path", "start_import",
                       "cancel_import", "source_volume", "eject_volume", "reveal_folder",
                       "open_photolab", "photolab_installed", "quit_app", "check_folders", "cards",
                       "opened_folder", "survey", "cancel_survey", "survey_destinations"}));
}

// Every argument of every command, missing or of the wrong JSON type, is
// rejected with a text naming the command and the argument, before the
// command does anything.
TEST_F(CommandsTest, ArgumentErrorsAreRejectedBeforeAnythingHappens) {
  struct Case {
    std::string command;
    Json args;
    std::string message;
  };
  // A complete, valid argument set. The two helpers below take their Json by value, so each case
  // spoils one key of a copy and this one stays intact.
  const Json preview = {{"folder", "{YYYY}"}, {"filename", "{seq}"}, {"lang", "fr"}};
  auto without = [](Json args, const char* key) {
    args.erase(key);
    return args;
  };
  auto with = [](Json args, const char* key, Json value) {
    args[key] = std::move(value);
    return args;
  };
  // Three shapes of text recur. A missing key gives 'missing argument'; a wrong type names the
  // expected and the actual JSON type; a fault inside config puts the inner message after the
  // prefix, as in 'argument "config": mode: unknown value "Move"'. For survey the offending value
  // itself is quoted as JSON, so 0 shows as 0 and the string "1" keeps its quotes.
  const Case cases[] = {
      {"save_config", Json::object(), "save_config: missing argument \"config\""},
      {"save_config",
       {{"config", "{}"}},
       "save_config: argument \"config\": expected an object, got string"},
      {"save_config",
       {{"config", {{"mode", "Move"}}}},
       "save_config: argument \"config\": mode: unknown value \"Move\", expected one of "
       "\"copy\", \"move\""},
      {"start_import", Json::object(), "start_import: missing argument \"config\""},
      {"start_import",
       {{"config", {{"mode", "Move"}}}},
       "start_import: argument \"config\": mode: unknown value \"Move\", expected one of "
       "\"copy\", \"move\""},
      {"start_import",
       {{"config", {{"language", nullptr}}}},
       "start_import: argument \"config\": language: expected a string, got null"},
      {"start_import",
       {{"config", nullptr}},
       "start_import: argument \"config\": expected an object, got null"},
      {"start_import",
       {{"config", Json::object()}, {"left_out", "a.jpg"}},
       "start_import: argument \"left_out\": expected an array or null, got string"},
      {"start_import",
       {{"config", Json::object()}, {"left_out", {"a.jpg", 3}}},
       "start_import: argument \"left_out\": expected strings, got number"},
      {"start_import",
       {{"config", Json::object()}, {"survey", 0}},
       "start_import: argument \"survey\": expected a number from 1 up or null, got 0"},
      {"start_import",
       {{"config", Json::object()}, {"survey", "1"}},
       "start_import: argument \"survey\": expected a number from 1 up or null, got \"1\""},
      {"survey", Json::object(), "survey: missing argument \"config\""},
      {"survey_destinations",
       {{"survey", "1"}},
       "survey_destinations: argument \"survey\": expected a number from 1 up or null, got \"1\""},
      {"survey_destinations",
       {{"survey", 1u}, {"left_out", {2}}},
       "survey_destinations: argument \"left_out\": expected strings, got number"},
      {"preview_path", without(preview, "folder"), "preview_path: missing argument \"folder\""},
      {"preview_path", without(preview, "filename"), "preview_path: missing argument \"filename\""},
      {"preview_path", without(preview, "lang"), "preview_path: missing argument \"lang\""},
      {"preview_path", with(preview, "folder", 3),
       "preview_path: argument \"folder\": expected a string, got number"},
      {"preview_path", with(preview, "lang", nullptr),
       "preview_path: argument \"lang\": expected a string, got null"},
      {"source_volume", Json::object(), "source_volume: missing argument \"path\""},
      {"source_volume",
       {{"path", nullptr}},
       "source_volume: argument \"path\": expected a string, got null"},
      {"eject_volume", Json::object(), "eject_volume: missing argument \"volume\""},
      {"eject_volume",
       {{"volume", true}},
       "eject_volume: argument \"volume\": expected a string, got boolean"},
      {"reveal_folder", Json::object(), "reveal_folder: missing argument \"folder\""},
      {"reveal_folder",
       {{"folder", Json::array()}},
       "reveal_folder: argument \"folder\": expected a string, got array"},
      {"pick_folder",
       {{"title", 3}},
       "pick_folder: argument \"title\": expected a string or null, got number"},
      {"pick_folder",
       {{"folders", "/media/card"}},
       "pick_folder: argument \"folders\": expected an array or null, got string"},
      {"pick_folder",
       {{"folders", {"/media/card", 7}}},
       "pick_folder: argument \"folders\": expected strings, got number"},
      {"open_photolab", Json::object(), "open_photolab: missing argument \"folder\""},
      {"open_photolab",
       {{"folder", Json::object()}},
       "open_photolab: argument \"folder\": expected a string, got object"},
      {"load_config", Json::array(), "load_config: the arguments are not an object"},
  };
  // With a program to be found, an open_photolab that got past its argument check would go on to
  // launch and show up in calls, rather than stop at 'not found'.
  desktop_.photolab = "/opt/DxO/DxO PhotoLab 8/DxO.PhotoLab.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(rejection(call(c.command, c.args)), c.message);
    EXPECT_EQ(desktop_.calls, std::vector<std::string>{});
    // Emptied after the check so that one command that did reach the desktop does not make the
    // remaining cases fail as well.
    desktop_.calls.clear();
  }
  EXPECT_FALSE(fs::exists(folder_)) << "no settings file touched";
  EXPECT_EQ(state_.running_import, nullptr) << "no import started";
  EXPECT_EQ(sink_->size(), 0u);
}

TEST_F(CommandsTest, UnknownCommandIsRejectedAndDoesNothing) {
  EXPECT_EQ(rejection(call("delete_everything")), "unknown command \"delete_everything\"");
  // Names are matched with their case: Load_Config is not load_config.
  EXPECT_EQ(rejection(call("Load_Config")), "unknown command \"Load_Config\"");
  EXPECT_EQ(desktop_.calls, std::vector<std::string>{});
}

TEST_F(CommandsTest, KeysOutsideTheTableAreIgnored) {
  const Reply reply = call(
      "preview_path", {{"folder", "{YYYY}"}, {"filename", "x"}, {"lang", "en"}, {"extra", {1, 2}}});
  ASSERT_TRUE(reply.has_value()) << rejection(reply);
  EXPECT_EQ(reply.value(), "2024/x.NEF");
}

TEST_F(CommandsTest, LoadConfigNeverRejects) {
  // The answer expected whenever the stored settings cannot be used.
  const Json defaults = config_to_json(Config{}).value();
  // The default Config has the language "fr", while the fake desktop speaks "en" unless told
  // otherwise. Without this line the first answer would take "en" from the desktop and differ from
  // defaults.
  desktop_.language = "fr";
  EXPECT_EQ(call("load_config").value(), defaults) << "no file yet";
  EXPECT_FALSE(fs::exists(folder_));

  // The language here is valid and only mode is wrong, yet the answer is the defaults with "fr".
  // One bad value discards the whole file; the good keys are not salvaged.
  write_file(folder_ / "config.json", R"({"language": "en", "mode": "Move"})");
  EXPECT_EQ(call("load_config").value(), defaults) << "invalid file";

  // A file may name just some of the keys; the others are filled in from the defaults.
  write_file(folder_ / "config.json",
             R"({"language": "en", "video_template": "Videos/{YYYY}/{MM}"})");
  Json expected = defaults;
  expected["language"] = "en";
  // Compared as text so that the position of the keys counts: keys read from the file must appear
  // where the defaults have them, not in the order the file happened to use.
  EXPECT_EQ(call("load_config").value().dump(), expected.dump()) << "declared key order";

  // The valid file from the step before is still on disk, but without a settings folder it is not
  // reached, so its "en" must not show.
  desktop_.settings_error = "no home";
  EXPECT_EQ(call("load_config").value(), defaults) << "no settings folder";
}

// Without a settings file the page starts in the desktop's language; a stored
// language is kept whatever the desktop speaks.
TEST_F(CommandsTest, LoadConfigTakesTheDesktopLanguageOnlyOnAFirstStart) {
  struct Case {
    std::optional<std::string> stored;  // the file's language; none: no file
    std::string desktop;
    std::string expected;
  };
  // What decides is whether the file exists, not what it says. A stored empty language stays empty
  // although the desktop speaks "en", and "de" is kept as well. Without a file the desktop's
  // answer is taken as it is, even when empty.
  const Case cases[] = {
      {std::nullopt, "en", "en"}, {std::nullopt, "fr", "fr"}, {std::nullopt, "", ""},
      {"fr", "en", "fr"},         {"en", "fr", "en"},         {"", "en", ""},
      {"de", "en", "de"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // Removes what the previous case wrote, so that a case without a stored language really starts
    // without a file. In the first round there is nothing to remove, which the error_code overload
    // lets pass.
    fs::remove(folder_ / "config.json", ignored);
    if (c.stored) write_file(folder_ / "config.json", Json{{"language", *c.stored}}.dump());
    desktop_.language = c.desktop;
    EXPECT_EQ(call("load_config").value()["language"], c.expected)
        << c.stored.value_or("(no file)") << " / " << c.desktop;
  }
}

TEST_F(CommandsTest, CheckFoldersMarksEachFolderAtFault) {
  fs::create_directories(dir_ / "card/DCIM");
  fs::create_directories(dir_ / "library");
  fs::create_directories(dir_ / "photos2");
  fs::create_directories(dir_ / "readonly");
  write_file(dir_ / "a file", "x");
  fs::permissions(dir_ / "readonly", fs::perms::owner_write, fs::perm_options::remove);
  // Permission bits do not stop root, so under root the read-only folder counts as writable and
  // the expectations that depend on it change.
  const bool root = geteuid() == 0;  // root writes everywhere
  const std::string card = (dir_ / "card").string();
  const std::string library = (dir_ / "library").string();
  struct Case {
    Json args;
    // In the order source, destination, backup_destination, the same order in which the loop
    // builds kinds.
    Json expected;  // the kinds, null where nothing is wrong
  };
  const Json none = nullptr;
  // Paths are compared by folder, not by text. "card/" equals "card", and "card/DCIM/../DCIM/new"
  // lies inside it, but "a file2" is not inside "a file" although it starts with the same
  // characters. A destination that does not exist yet is fine as long as it could be created:
  // "new/deeper" passes, while "readonly/new" fails for want of write permission above it. When
  // destination and backup are nested, the inner one is marked, and when they are equal the backup
  // is.
  const Case cases[] = {
      {{{"source", card}, {"destination", library}, {"backup_destination", nullptr}},
       {none, none, none}},
      {{{"source", card}, {"destination", card + "/"}, {"backup_destination", nullptr}},
       {none, "same_folder", none}},
      {{{"source", card}, {"destination", card + "/DCIM/../DCIM/new"}},
       {none, "destination_inside_source", none}},
      {{{"source", card}, {"destination", (dir_ / "photos2").string()}}, {none, none, none}},
      {{{"source", (dir_ / "gone").string()}, {"destination", library}},
       {"source_not_found", none, none}},
      {{{"source", (dir_ / "a file").string()}, {"destination", (dir_ / "a file").string() + "2"}},
       {"not_a_folder", none, none}},
      {{{"source", card}, {"destination", library}, {"backup_destination", card + "/b"}},
       {none, none, "backup_inside_source"}},
      {{{"source", card}, {"destination", library}, {"backup_destination", library + "/b"}},
       {none, none, "backup_inside_destination"}},
      {{{"source", card}, {"destination", library}, {"backup_destination", library}},
       {none, none, "backup_same_as_destination"}},
      {{{"source", card}, {"destination", library + "/in"}, {"backup_destination", library}},
       {none, "destination_inside_backup", none}},
      {{{"source", card}, {"destination", (dir_ / "new/deeper").string()}}, {none, none, none}},
      {{{"destination", (dir_ / "a file").string()}}, {none, "not_a_folder", none}},
      {{{"destination", (dir_ / "readonly/new").string()}},
       {none, root ? none : Json("destination_unwritable"), none}},
  };
  for (const Case& c : cases) {
    const Reply reply = call("check_folders", c.args);
    ASSERT_TRUE(reply.has_value()) << rejection(reply);
    // Under each key the reply holds null or an object; only its kind is compared here, so the
    // table stays free of system texts.
    const auto kind = [&](const char* key) {
      const Json& problem = reply.value()[key];
      return problem.is_null() ? Json(nullptr) : problem["kind"];
    };
    const Json kinds = {kind("source"), kind("destination"), kind("backup_destination")};
    EXPECT_EQ(kinds, c.expected) << c.args.dump();
  }
  if (!root) {
    const Reply reply = call("check_folders", {{"destination", (dir_ / "readonly").string()}});
    // detail carries the system's own text for the refusal, here the one for EACCES. It is taken
    // from system_category, not spelled out, because the wording belongs to the platform.
    EXPECT_EQ(reply.value()["destination"]["detail"], std::system_category().message(EACCES));
  }
  // A key that is missing or null is accepted as 'not chosen yet', as the cases above show; any
  // other type than a string is still an argument error.
  EXPECT_EQ(rejection(call("check_folders", {{"source", 1}})),
            "check_folders: argument \"source\": expected a string or null, got number");
}

TEST_F(CommandsTest, SaveConfigWritesTheFileThatLoadConfigReads) {
  Json config = config_to_json(Config{}).value();
  config["destination"] = "/home/me/Photos";
  config["keywords"] = {"Paris"};
  // A key that Config does not know must not make saving fail. It is dropped on the way to the
  // file, so it is erased from the expectation before the file is read back.
  config["unknown"] = 1;
  const Reply saved = call("save_config", {{"config", config}});
  ASSERT_TRUE(saved.has_value()) << rejection(saved);
  EXPECT_EQ(saved.value(), nullptr);
  // The first 24 characters are the opening brace, a line break, two spaces, the 20 characters up
  // to the comma and break after "fr", and the next indent. They pin the two-space layout and
  // language as the first key.
  EXPECT_EQ(read_file(folder_ / "config.json").substr(0, 24), "{\n  \"language\": \"fr\",\n  ");
  config.erase("unknown");
  EXPECT_EQ(call("load_config").value(), config);
}

TEST_F(CommandsTest, SaveConfigFailuresCarryTheirText) {
  desktop_.settings_error = "no home";
  // With no settings folder to write to, the desktop's own message is the rejection, passed on
  // unchanged.
  EXPECT_EQ(rejection(call("save_config", {{"config", Json::object()}})), "no home");

  desktop_.settings_error.reset();
  // A plain file now sits where the settings folder belongs, so config.json cannot be created
  // below it and the system reports ENOTDIR.
  write_file(folder_, "a file where the folder should be");
  EXPECT_EQ(rejection(call("save_config", {{"config", Json::object()}})),
            std::system_category().message(ENOTDIR));
}

TEST_F(CommandsTest, PreviewPath) {
  struct Case {
    std::string folder, filename, lang;
    std::string expected;  // the reply, or the rejection after "!"
  };
  // The preview is rendered for a fixed sample: a NEF taken on 2024-07-14 at 18:32:05 with
  // sequence number 1. So {YYYY}/{MM}/{DD} gives 2024/07/14, {hh}{mm}{ss} gives 183205 and {seq}
  // gives 001, padded to three digits. The extension is added without being asked for. An unknown
  // language such as "xx" is no error, while a filename template of spaces alone counts as empty.
  const Case cases[] = {
      {"{YYYY}/{MM}/{DD}", "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}", "fr",
       "2024/07/14/20240714_183205_001.NEF"},
      {"{YYYY}/{MM}/{DD}", "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}", "en",
       "2024/07/14/20240714_183205_001.NEF"},
      {"{YYYY}/{MM}/{DD}", "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}", "xx",
       "2024/07/14/20240714_183205_001.NEF"},
      {"{YYYY", "{seq}", "fr", "!missing '}'"},
      {"{YYYY}", "", "fr", "!empty template"},
      {"{YYYY}", "   ", "fr", "!empty template"},
      {"{YYYY}", "{Shutter}", "fr", "!unknown variable {Shutter}"},
      {"{Nope", "", "fr", "!missing '}'"},  // the folder template is read first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " | " + c.filename);
    const Reply reply =
        call("preview_path", {{"folder", c.folder}, {"filename", c.filename}, {"lang", c.lang}});
    // The leading "!" marks an expected rejection and is cut off before the comparison.
    if (c.expected.starts_with("!"))
      EXPECT_EQ(rejection(reply), c.expected.substr(1));
    else
      EXPECT_EQ(reply.has_value() ? reply.value() : Json(rejection(reply)), c.expected);
  }
}

TEST_F(CommandsTest, PickFolderAnswersWhenTheDesktopDoes) {
  struct Case {
    std::optional<fs::path> chosen;
    std::string expected;  // reply as JSON, or "!" and the rejection
  };
  // Closing the dialog without a choice is a normal answer, null, not an error. JSON text has to
  // be UTF-8, so accented names pass unchanged, but a path with the lone byte ff cannot be
  // represented and is rejected.
  const Case cases[] = {
      {std::nullopt, "null"},
      {fs::path("/media/card/DCIM"), "\"/media/card/DCIM\""},
      {fs::path("/home/me/\xc3\xa9t\xc3\xa9"), "\"/home/me/\xc3\xa9t\xc3\xa9\""},
      {fs::path("/home/me/\xff"), "!path contains invalid UTF-8 characters"},
  };
  for (const Case& c : cases) {
    std::optional<Reply> answer;
    // Invoked directly because the fixture's call helper expects the answer before invoke returns,
    // and here it must still be outstanding.
    commands_.invoke("pick_folder", Json::object(),
                     [&](Reply reply) { answer = std::move(reply); });
    EXPECT_FALSE(answer.has_value()) << "the answer waits for the dialog";
    ASSERT_TRUE(desktop_.pending_pick);
    // The callback is moved out and the field emptied before it runs, so the assertion above
    // checks a fresh request in the next round and not this one left behind.
    std::exchange(desktop_.pending_pick, nullptr)(c.chosen);
    ASSERT_TRUE(answer.has_value());
    if (c.expected.starts_with("!"))
      EXPECT_EQ(rejection(*answer), c.expected.substr(1));
    else
      EXPECT_EQ(answer->has_value() ? answer->value().dump() : rejection(*answer), c.expected);
  }
}

// The page names what the picker picks, its button and where it opens; a
// call without arguments still shows a plain picker.
TEST_F(CommandsTest, PickFolderPassesThePagesRequestOn) {
  commands_.invoke("pick_folder",
                   {{"title", "Choose the source folder"},
                    {"accept", "Select"},
                    {"folders", {"/media/me/CARD/DCIM", "/media/me/CARD"}}},
                   [](Reply) {});
  EXPECT_EQ(desktop_.pick_request.title, "Choose the source folder");
  EXPECT_EQ(desktop_.pick_request.accept, "Select");
  // The folders must reach the desktop in the order the page gave them, here the deeper one first.
  EXPECT_EQ(desktop_.pick_request.start_folders,
            (std::vector<std::string>{"/media/me/CARD/DCIM", "/media/me/CARD"}));
  // Answers the dialog and empties the field, so that the loop below starts with no request
  // pending.
  std::exchange(desktop_.pending_pick, nullptr)(std::nullopt);

  // Keys left out and keys set to null mean the same: empty texts and no start folders, not a
  // rejection. The request recorded above was full, so values left over from it would show here.
  for (const Json& args : {Json::object(), Json{{"title", nullptr}, {"folders", nullptr}}}) {
    commands_.invoke("pick_folder", args, [](Reply) {});
    ASSERT_TRUE(desktop_.pending_pick) << args.dump();
    EXPECT_EQ(desktop_.pick_request.title, "");
    EXPECT_EQ(desktop_.pick_request.accept, "");
    EXPECT_TRUE(desktop_.pick_request.start_folders.empty());
    std::exchange(desktop_.pending_pick, nullptr)(std::nullopt);
  }
}

TEST_F(CommandsTest, CardsAndTheOpenedFolder) {
  // With nothing mounted the list is empty rather than null, whereas a missing opened folder is
  // null.
  EXPECT_EQ(call("cards").value(), Json::array());
  EXPECT_EQ(call("opened_folder").value(), nullptr);
  desktop_.mounted_cards = {{"EOS_DIGITAL", "/media/me/EOS_DIGITAL"},
                            {"bad", "/media/me/\xff"},
                            {"NIKON D850", "/media/me/NIKON D850"}};
  // A root that is not UTF-8 cannot reach the page: that card is left out.
  EXPECT_EQ(call("cards").value(),
            Json::parse(R"([{"name":"EOS_DIGITAL","root":"/media/me/EOS_DIGITAL"},
                            {"name":"NIKON D850","root":"/media/me/NIKON D850"}])"));
  desktop_.opened = "/media/me/EOS_DIGITAL";
  EXPECT_EQ(call("opened_folder").value(), "/media/me/EOS_DIGITAL");
  // The list of cards can drop a bad entry and still answer; with a single path there is nothing
  // else to reply, so the same bad byte gives a rejection here.
  desktop_.opened = "/media/me/\xff";
  EXPECT_EQ(rejection(call("opened_folder")), "path contains invalid UTF-8 characters");
}

TEST_F(CommandsTest, EjectVolumeAnswersWhenTheDesktopDoes) {
  // Kept as a list across both requests, so a callback run twice would show in the final count.
  std::vector<Reply> answers;
  commands_.invoke("eject_volume", {{"volume", "/media/me/CARD"}},
                   [&](Reply reply) { answers.push_back(std::move(reply)); });
  EXPECT_TRUE(answers.empty());
  // The empty braces are a successful result, which reaches the page as null. The second request
  // below ends with an Error, whose text becomes the rejection.
  std::exchange(desktop_.pending_eject, nullptr)({});
  commands_.invoke("eject_volume", {{"volume", "/media/me/CARD"}},
                   [&](Reply reply) { answers.push_back(std::move(reply)); });
  std::exchange(desktop_.pending_eject, nullptr)(Error("Device or resource busy"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].value(), nullptr);
  EXPECT_EQ(rejection(answers[1]), "Device or resource busy");
  // The volume goes to the desktop exactly as the page sent it.
  EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"eject_volume /media/me/CARD",
                                                      "eject_volume /media/me/CARD"}));
}

TEST_F(CommandsTest, SourceVolume) {
  // No volume is an ordinary answer: the path does not lie on something that can be ejected, and
  // the page gets null.
  EXPECT_EQ(call("source_volume", {{"path", "/home/me/card"}}).value(), nullptr);
  desktop_.volume = "/media/me/CARD";
  EXPECT_EQ(call("source_volume", {{"path", "/media/me/CARD/DCIM"}}).value(), "/media/me/CARD");
  EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"source_volume /home/me/card",
                                                      "source_volume /media/me/CARD/DCIM"}));
}

TEST_F(CommandsTest, PhotoLab) {
  EXPECT_EQ(call("photolab_installed").value(), false);
  EXPECT_EQ(rejection(call("open_photolab", {{"folder", "/photos/2024"}})),
            "DxO PhotoLab not found");
  // Two lookups for two commands, and no launch after a failed one.
  EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"find_photolab", "find_photolab"}))
      << "nothing launched";

  desktop_.calls.clear();
  // The program appears between two commands, and the next one sees it. Each command asks the
  // desktop again, so no earlier answer may be remembered.
  desktop_.photolab = "/opt/DxO/PhotoLab/DxO.PhotoLab.exe";
  EXPECT_EQ(call("photolab_installed").value(), true);
  EXPECT_EQ(call("open_photolab", {{"folder", "/photos/2024 07"}}).value(), nullptr);
  desktop_.launch_error = "Permission denied";
  EXPECT_EQ(rejection(call("open_photolab", {{"folder", "/photos"}})), "Permission denied");
  // photolab_installed makes one lookup; each open_photolab makes a lookup followed by a launch.
  // The folder with a space goes to launch without quotes or escapes, and the failed launch is
  // logged as well because the fake records before it fails.
  EXPECT_EQ(desktop_.calls,
            (std::vector<std::string>{"find_photolab", "find_photolab",
                                      "launch /opt/DxO/PhotoLab/DxO.PhotoLab.exe /photos/2024 07",
                                      "find_photolab",
                                      "launch /opt/DxO/PhotoLab/DxO.PhotoLab.exe /photos"}));
}

TEST_F(CommandsTest, RevealFolder) {
  EXPECT_EQ(call("reveal_folder", {{"folder", "/photos/2024"}}).value(), nullptr);
  // The fake uses launch_error for revealing too; its text must come back as the rejection.
  desktop_.launch_error = "No such file or directory";
  EXPECT_EQ(rejection(call("reveal_folder", {{"folder", "/photos"}})), "No such file or directory");
}

TEST_F(CommandsTest, QuitAppRepliesBeforeItQuits) {
  std::vector<std::string> seen;
  commands_.invoke("quit_app", Json::object(), [&](Reply reply) {
    seen.push_back(reply.has_value() ? reply.value().dump() : rejection(reply));
    // Copies the desktop log at the moment of the reply. If quitting came first, seen would be
    // "null" followed by "quit_app"; with the right order it holds "null" alone, and quit_app
    // appears in the log only afterwards.
    seen.insert(seen.end(), desktop_.calls.begin(), desktop_.calls.end());
  });
  EXPECT_EQ(seen, std::vector<std::string>{"null"});
  EXPECT_EQ(desktop_.calls, std::vector<std::string>{"quit_app"});
}

TEST_F(CommandsTest, StartImportRunsTheImportAndItsEventsReachTheSink) {
  // Settings that fail the import checks: the run ends with import-failed.
  const Reply reply = call("start_import", {{"config", Json::object()}});
  ASSERT_TRUE(reply.has_value()) << rejection(reply);
  // The reply only says that the run has started. That the settings are unusable is found out by
  // the run itself and arrives as an event.
  EXPECT_EQ(reply.value(), nullptr);
  const auto events = sink_->wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "import-scanning");
  EXPECT_EQ(events[0].second, nullptr);
  EXPECT_EQ(events[1].first, "import-failed");
  EXPECT_EQ(events[1].second, "no source");
  // The import thread may still be winding down after its final event, so the slot is read under
  // the mutex it shares with that thread.
  std::lock_guard lock(state_.mutex);
  EXPECT_EQ(state_.running_import, nullptr) << "the slot is free once the final event is sent";
}

TEST_F(CommandsTest, StartImportWhileOneRunsIsBusyAndCancelReachesIt) {
  // The slot is filled by hand, with no thread behind it. That makes the busy state certain, and
  // the test keeps its own pointer to watch the flag.
  auto running = std::make_shared<CancelFlag>(false);
  state_.running_import = running;
  EXPECT_EQ(rejection(call("start_import", {{"config", Json::object()}})), "busy");
  // Compares pointers: the refused start must neither replace the flag nor, as the next line
  // checks, set it.
  EXPECT_EQ(state_.running_import, running) << "the running import is left alone";
  EXPECT_FALSE(running->load());

  EXPECT_EQ(call("cancel_import").value(), nullptr);
  // Cancelling sets the flag that the running import shares; it does not clear the slot or send an
  // event itself.
  EXPECT_TRUE(running->load());
  EXPECT_EQ(sink_->size(), 0u);
}

TEST_F(CommandsTest, CancelWithNothingRunningChangesNothing) {
  // With an empty slot there is no flag to set, and the command still answers null instead of
  // rejecting.
  EXPECT_EQ(call("cancel_import").value(), nullptr);
  EXPECT_EQ(state_.running_import, nullptr);
}

// A card of three real photos (a JPEG and two RAW files), and an empty library.
class SurveyCommandsTest : public CommandsTest {
 protected:
  SurveyCommandsTest() {
    card_ = dir_ / "card" / "DCIM";
    library_ = dir_ / "library";
    fs::create_directories(card_);
    fs::create_directories(library_);
    const auto real = test::realdata_dir();
    fs::copy_file(real / "jpeg/metadata-extractor-images/Canon EOS 7D.jpg", card_ / "A.jpg");
    fs::copy_file(real / "raw/metadata-extractor-images/Issue 247-1.nef", card_ / "B.NEF");
    fs::copy_file(real / "raw/metadata-extractor-images/Issue 247-2.nef", card_ / "C.NEF");
    // Only the two folders are set; templates, modes and policies keep their defaults. A test that
    // needs other settings changes a copy, so that config_ still matches the survey made with it.
    config_ = {{"source", card_.native()}, {"destination", library_.native()}};
  }

  // Surveys the card and answers the survey-done payload.
  Json survey(const Json& config) {
    // Two steps: the command replies at once with the survey's id, and the result follows as an
    // event from the survey's thread.
    const Reply reply = call("survey", {{"config", config}});
    EXPECT_TRUE(reply.has_value()) << rejection(reply);
    if (!reply.has_value()) return Json();
    // wait_for_event gives the first event of that name, so a second survey in the same test would
    // get the payload of the first. Call this helper once per test.
    const Json done = sink_->wait_for_event("survey-done");
    EXPECT_EQ(done.value("id", Json()), reply.value()["id"]);
    return done;
  }

  std::vector<std::string> library_files() {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(library_))
      if (entry.is_regular_file()) found.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted to give a stable list.
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path card_;
  fs::path library_;
  Json config_;
};

TEST_F(SurveyCommandsTest, SurveyRunsOnItsThreadAndNamesTheFilesOfItsThumbnails) {
  const Json done = survey(config_);
  ASSERT_TRUE(done.is_object());
  // Ids start at 1. This agrees with the argument check, which refuses 0 as a survey number.
  EXPECT_EQ(done["id"], 1);
  const Json& card = done["survey"];
  EXPECT_EQ(card["photos"], 3);
  EXPECT_EQ(card["new"], 3);
  EXPECT_EQ(card["present"], 0);
  ASSERT_EQ(card["groups"].size(), 3u);
  // At least one progress event must come before survey-done; the page hears of the total, 3,
  // while the work is still going on.
  EXPECT_EQ(sink_->names().front(), "survey-progress");
  const Json progress = sink_->wait_for_event("survey-progress");
  EXPECT_EQ(progress["id"], 1);
  EXPECT_EQ(progress["total"], 3);

  // Each tile's picture comes from its group's own files, only for the
  // survey shown and its groups.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(commands_.surveys().thumbnail_files(1, i),
              std::vector<std::string>{card["groups"][i]["files"][0].get<std::string>()});
  // Groups count from 0, so 3 is one past the last. The next two lines ask for a survey not made
  // yet and for id 0. Each of these gives an empty list, not an error.
  EXPECT_TRUE(commands_.surveys().thumbnail_files(1, 3).empty());
  EXPECT_TRUE(commands_.surveys().thumbnail_files(2, 0).empty());
  EXPECT_TRUE(commands_.surveys().thumbnail_files(0, 0).empty());
}

TEST_F(SurveyCommandsTest, SurveyOfSettingsThatFailSaysWhy) {
  // The destination is missing, yet the command itself succeeds. The reason comes later in
  // survey-failed, together with the id that tells which survey it belongs to.
  ASSERT_TRUE(call("survey", {{"config", {{"source", card_.native()}}}}).has_value());
  const Json failed = sink_->wait_for_event("survey-failed");
  EXPECT_EQ(failed, (Json{{"id", 1}, {"message", "no destination"}}));
  // A survey that failed leaves nothing an import could refer to, although its id was given out.
  EXPECT_FALSE(commands_.surveys().looked_at(1));
}

TEST_F(SurveyCommandsTest, ImportLeavesOnTheCardWhatWasLeftOut) {
  const Json done = survey(config_);
  ASSERT_TRUE(done.is_object());
  const Json& groups = done["survey"]["groups"];
  // Files are left out by the path the survey listed, so the string can be passed back to
  // start_import as it is.
  const std::string left_out = groups[1]["files"][0];
  const Reply reply =
      call("start_import", {{"config", config_}, {"survey", done["id"]}, {"left_out", {left_out}}});
  ASSERT_TRUE(reply.has_value()) << rejection(reply);
  const Json summary = sink_->wait_for_event("import-done");
  ASSERT_TRUE(summary.is_object()) << testing::PrintToString(sink_->names());
  // Three photos on the card: two copied and one excluded. The excluded one is still counted and
  // gets its own row with a reason.
  EXPECT_EQ(summary["copied"], 2);
  EXPECT_EQ(summary["excluded"], 1);
  size_t not_selected = 0;
  for (const Json& row : summary["rows"]) {
    if (row["status"] != "excluded") continue;
    ++not_selected;
    EXPECT_EQ(row["reason"], "not_selected");
    // left_out is a full path, so the row's src is joined to the source folder before the two are
    // compared.
    EXPECT_EQ(card_ / row["src"].get<std::string>(), fs::path(left_out));
  }
  // Without this count the loop would also pass if no row were marked excluded.
  EXPECT_EQ(not_selected, 1u);
  EXPECT_EQ(library_files().size(), 2u);
  EXPECT_TRUE(fs::exists(left_out)) << "left on the card";
  std::lock_guard lock(state_.mutex);
  EXPECT_EQ(state_.running_import, nullptr) << "the slot is free once the final event is sent";
}

// Where the first chosen photos go follows the choice: a group left out is
// not counted by {seq}.
TEST_F(SurveyCommandsTest, DestinationsFollowWhatIsChosen) {
  Json config = config_;
  // A fixed folder and a name made of the number alone leave {seq} and the extension as the only
  // parts of a destination that can differ.
  config["folder_template"] = "all";
  config["filename_template"] = "{seq}";
  const Json done = survey(config);
  ASSERT_TRUE(done.is_object());
  const Json& groups = done["survey"]["groups"];
  ASSERT_EQ(groups.size(), 3u);
  // Builds the destination a group should get under another number, keeping the extension of the
  // one the survey showed: "all/002.NEF" with seq 1 becomes "all/001.NEF". The two zeros are
  // written out, so it works for single-digit numbers only.
  const auto renumbered = [&](size_t group, int seq) {
    const std::string shown = groups[group]["destination"];
    return "all/00" + std::to_string(seq) + shown.substr(shown.find('.'));
  };
  // With nothing left out, the answer must repeat what the survey itself announced.
  EXPECT_EQ(
      call("survey_destinations", {{"survey", done["id"]}, {"left_out", Json::array()}}).value(),
      (Json{groups[0]["destination"], groups[1]["destination"], groups[2]["destination"]}));
  // With the first group left out, the second moves up to 001 and the third to 002. The list then
  // has two entries; the missing group gets no placeholder.
  EXPECT_EQ(
      call("survey_destinations", {{"survey", done["id"]}, {"left_out", {groups[0]["files"][0]}}})
          .value(),
      (Json{renumbered(1, 1), renumbered(2, 2)}));
  // Of a survey that is not the last one done: nothing to say.
  EXPECT_EQ(call("survey_destinations", {{"survey", 2u}, {"left_out", Json::array()}}).value(),
            nullptr);
}

// The import executes the plan the photographer looked at, or none.
TEST_F(SurveyCommandsTest, ChangedSettingsOrCardAreNotImported) {
  const Json done = survey(config_);
  ASSERT_TRUE(done.is_object());
  const uint64_t id = done["id"];

  // Same survey, other file names: what the photographer saw no longer holds, so the start is
  // refused at once.
  Json other_names = config_;
  other_names["filename_template"] = "{Name}";
  EXPECT_EQ(rejection(call("start_import", {{"config", other_names}, {"survey", id}})),
            "plan changed");
  // The settings match here, but no survey with this id was done, which is refused with the same
  // text.
  EXPECT_EQ(rejection(call("start_import", {{"config", config_}, {"survey", id + 1}})),
            "plan changed");
  // Both refusals happen before an import thread exists, so the last event is still the one from
  // the survey.
  EXPECT_EQ(sink_->names().back(), "survey-done") << "nothing was started";

  // A copy of A.jpg under a new name, added after the survey. Settings and id are still right, so
  // the command accepts the start; the difference on the card is noticed only by the run, which
  // ends with import-failed and copies nothing.
  write_file(card_ / "D.jpg", read_file(card_ / "A.jpg"));
  ASSERT_TRUE(call("start_import", {{"config", config_}, {"survey", id}}).has_value());
  EXPECT_EQ(sink_->wait_for_event("import-failed"), "card changed");
  EXPECT_TRUE(library_files().empty());
}

TEST(SamePlan, OnlyTheSettingsThatPlaceFilesCount) {
  const Config base;
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*change)(Config&);
    bool same;
  };
  // The rows marked true change how or in what language an import runs, but not which file goes
  // where. A value used in a row must differ from the default of its setting: otherwise a false
  // row would fail and a true row would pass without testing anything.
  const Case cases[] = {
      {"language", [](Config& c) { c.language = "en"; }, true},
      {"mode", [](Config& c) { c.mode = Mode::move; }, true},
      {"backup", [](Config& c) { c.backup_destination = "/backup"; }, true},
      {"keywords", [](Config& c) { c.keywords = {"Holiday"}; }, true},
      {"open folder", [](Config& c) { c.open_folder = true; }, true},
      {"source", [](Config& c) { c.source = "/card"; }, false},
      {"destination", [](Config& c) { c.destination = "/library"; }, false},
      {"folders", [](Config& c) { c.folder_template = "{YYYY}"; }, false},
      {"names", [](Config& c) { c.filename_template = "{Name}"; }, false},
      {"videos", [](Config& c) { c.video_mode = VideoMode::exclude; }, false},
      {"video folder", [](Config& c) { c.video_template = "Clips"; }, false},
      {"duplicates", [](Config& c) { c.duplicates = DuplicatePolicy::skip; }, false},
      {"date fallback", [](Config& c) { c.date_fallback = DateFallback::modified; }, false},
      {"pairs", [](Config& c) { c.pair_mode = PairMode::raw_only; }, false},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy each time, so exactly one setting differs per row.
    Config changed = base;
    c.change(changed);
    EXPECT_EQ(same_plan(base, changed), c.same) << c.what;
  }
}

// trovana://thumb/SURVEY/GROUP?size=N: the place must be exact, the size
// only asks, so a size the page got wrong gives the default, not a refusal.
TEST(ThumbnailRequest, ThePlaceIsExactTheSizeRoundedUpOrTheDefault) {
  struct Case {
    const char* rest;
    int size;  // 0: no request
  };
  // Sizes are rounded up to 160, 320 or 480: 1 gives 160, 161 gives 320, 400 gives 480. 2000 is
  // still taken as a wish and capped at 480, but 8193 is out of range and falls back to the
  // default 320, like 0, a negative number, text or a number too long to hold. Anything wrong
  // outside the value of size, such as another parameter, a fragment, a trailing slash or a
  // missing group, gives no request.
  const Case cases[] = {
      {"7/3", 320},
      {"7/3?size=160", 160},
      {"7/3?size=1", 160},
      {"7/3?size=161", 320},
      {"7/3?size=320", 320},
      {"7/3?size=400", 480},
      {"7/3?size=2000", 480},
      {"7/3?size=8193", 320},
      {"7/3?size=99999999999999999999", 320},
      {"7/3?size=0", 320},
      {"7/3?size=-160", 320},
      {"7/3?size=", 320},
      {"7/3?size=abc", 320},
      {"7/3?size=160px", 320},
      {"7/3?size=160&size=480", 320},
      {"7/3?width=160", 0},
      {"7/3#size=160", 0},
      {"7/3/", 0},
      {"7", 0},
      {"7/", 0},
      {"x/3", 0},
      {"7/-3", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    const auto request = parse_thumbnail_request(c.rest);
    if (c.size == 0) {
      EXPECT_FALSE(request);
      continue;
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->survey, 7u);
    EXPECT_EQ(request->group, 3u);
    EXPECT_EQ(request->size, c.size);
  }
}

TEST(CardFingerprint, ChangesWithAFileAddedResizedOrTouched) {
  TempDir dir;
  write_file(dir.path() / "A.jpg", "one");
  write_file(dir.path() / "B.jpg", "two");
  const uint64_t first = card_fingerprint(dir.path());
  // A second look at an untouched folder must give the same value, or every import after a survey
  // would be refused.
  EXPECT_EQ(card_fingerprint(dir.path()), first);
  // One byte longer than before, 4 instead of 3, with the same name.
  write_file(dir.path() / "B.jpg", "two!");
  const uint64_t resized = card_fingerprint(dir.path());
  EXPECT_NE(resized, first);
  // Sets the time back by an hour without touching the content. An explicit step this large does
  // not depend on how finely the file system stores times.
  fs::last_write_time(dir.path() / "B.jpg",
                      fs::last_write_time(dir.path() / "B.jpg") - std::chrono::hours(1));
  const uint64_t touched = card_fingerprint(dir.path());
  EXPECT_NE(touched, resized);
  // Compared with the value just before it, not with the first one, so that only the added file
  // can account for the difference.
  write_file(dir.path() / "C.jpg", "three");
  EXPECT_NE(card_fingerprint(dir.path()), touched);
}

TEST_F(CommandsTest, BridgeMessages) {
  struct Case {
    std::string message;
    std::string expected;  // the encoded answer
  };
  // Missing args and null args both count as none given. A message that is not an object and one
  // cut off in the middle get the same error, and so the page receives an encoded answer for
  // malformed input too.
  const Case cases[] = {
      {R"({"command": "preview_path", "args": {"folder": "{YYYY}", "filename": "a", "lang": "fr"}})",
       R"({"value":"2024/a.NEF"})"},
      {R"({"command": "photolab_installed", "args": null})", R"({"value":false})"},
      {R"({"command": "photolab_installed"})", R"({"value":false})"},
      {R"({"command": "preview_path", "args": {"folder": "{YYYY"}})",
       R"({"error":"preview_path: missing argument \"filename\""})"},
      {R"({"command": 3})", R"({"error":"the bridge message names no command"})"},
      {R"([1, 2])", R"({"error":"the bridge message is not a JSON object"})"},
      {R"({"command": "load_config",)", R"({"error":"the bridge message is not a JSON object"})"},
      {R"({"command": "nope", "args": {}})", R"({"error":"unknown command \"nope\""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<std::string> answer;
    // The reply is encoded inside the callback, so the whole way from message text to answer text
    // is covered.
    commands_.invoke_message(c.message, [&](Reply reply) { answer = encode_reply(reply); });
    EXPECT_EQ(answer.value_or("(no answer)"), c.expected);
  }
}

TEST(BridgeText, RepliesAndEventsAreAsciiScriptText) {
  EXPECT_EQ(encode_reply(Json("/photos/\xc3\xa9t\xc3\xa9 \xe2\x80\xa8")),
            R"({"value":"/photos/\u00e9t\u00e9 \u2028"})");
  EXPECT_EQ(encode_reply(Json(nullptr)), R"({"value":null})");
  EXPECT_EQ(encode_reply(Error("missing '}'")), R"({"error":"missing '}'"})");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, so the encoding of a reply does not fail
  // on it.
  EXPECT_EQ(encode_reply(Json("bad \xff byte")), R"({"value":"bad \ufffd byte"})");
  // The event name and payload are written as JSON, which is also how the script reads them as
  // arguments; quotes inside the text are escaped. The leading window.trovana&& makes the script
  // do nothing on a page where that object is not set up.
  EXPECT_EQ(
      event_script("import-failed", Json("no \"source\"</script>")),
      R"(window.trovana&&window.trovana.__deliver("import-failed","no \"source\"</script>");)");
  EXPECT_EQ(event_script("import-scanning", nullptr),
            "window.trovana&&window.trovana.__deliver(\"import-scanning\",null);");
}

}  // namespace
}  // namespace trovana
