// The import run: its events in order, the one-import slot ("busy"), cancel,
// the progress throttle, and the summary built from an execution report.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "import/records_json.h"
#include "import/run.h"
#include "result_matchers.h"
#include "temp_dir.h"

namespace trovana {
namespace {

using test::IsOk;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

// Records every event; lets a test wait for the final one, and optionally
// runs a hook on the import thread when an event arrives.
class RecordingSink : public JsonEventSink {
 public:
  std::function<void(std::string_view)> on_event;

  void send(std::string_view event, const json& payload) override {
    if (on_event) on_event(event);
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    if (event == "import-done" || event == "import-failed") done_.notify_all();
  }
  std::vector<std::pair<std::string, json>> wait_for_final() {
    std::unique_lock lock(mutex_);
    const bool finished = done_.wait_for(lock, 60s, [&] {
      return !events_.empty() &&
             (events_.back().first == "import-done" || events_.back().first == "import-failed");
    });
    EXPECT_TRUE(finished) << "no final event";
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::pair<std::string, json>> events_;
};

std::vector<std::string> names(const std::vector<std::pair<std::string, json>>& events) {
  std::vector<std::string> result;
  for (const auto& event : events) result.push_back(event.first);
  return result;
}

Config config_for(const TempDir& dir) {
  Config config;
  config.source = dir / "card";
  config.destination = dir / "lib";
  return config;
}

TEST(ProgressThrottle, OnePer80MillisecondsWhileFilesRemainAndAlwaysTheLast) {
  const auto start = ProgressThrottle::Clock::time_point() + 100s;
  ProgressThrottle throttle(start);
  ImportProgress remaining{1, 3, 0, 0, {}};
  ImportProgress all_done{3, 3, 0, 0, {}};
  EXPECT_TRUE(throttle.should_send(remaining, start));  // the first always goes out
  EXPECT_FALSE(throttle.should_send(remaining, start + 10ms));
  EXPECT_FALSE(throttle.should_send(remaining, start + 80ms - 1ns));
  EXPECT_TRUE(throttle.should_send(remaining, start + 80ms));
  EXPECT_TRUE(throttle.should_send(all_done, start + 81ms));
  EXPECT_TRUE(throttle.should_send(all_done, start + 82ms));
  // A clock that went backwards counts as no time.
  EXPECT_FALSE(throttle.should_send(remaining, start));
}

TEST(ProgressJson, KeysInOrder) {
  EXPECT_EQ(progress_to_json({2, 5, 1024, 4096, "/card/DCIM/IMG_\xFF.JPG"}).dump(),
            R"({"done_files":2,"total_files":5,"done_bytes":1024,"total_bytes":4096,)"
            "\"current\":\"/card/DCIM/IMG_\xEF\xBF\xBD.JPG\"}");
}

TEST(BuildSummary, CountsRowsErrorsAndFolder) {
  Config config;
  config.source = "/media/card";
  config.destination = "/photos";
  ExecutionReport report;
  report.files = {
      {"/media/card/DCIM/A.NEF", "/photos/2024/07/14/a.NEF", {}, {}, FileStatus::copied, "", true},
      {"/media/card/DCIM/B.NEF", "/photos/2024/07/14/b_1.NEF", "/photos/2024/07/14/b.NEF",
       RenameReason::different_content, FileStatus::renamed, "", false},
      {"/media/card/DCIM/C.NEF", {}, {}, {}, FileStatus::error, "checksum mismatch", false},
      {"/media/card/DCIM/D.NEF",
       "/photos/2024/07/15/d.NEF",
       {},
       {},
       FileStatus::identical,
       "",
       true},
      {"/media/card2/E.NEF", {}, {}, {}, FileStatus::existing, "", false},
  };
  // Where each file's date came from, shown in its row; other rows have none.
  const DateSource sources[] = {DateSource::exif, DateSource::file_time, DateSource::xmp,
                                DateSource::iptc, DateSource::video};
  for (size_t i = 0; i < std::size(sources); ++i) report.files[i].date_source = sources[i];
  report.sidecars = {{"/photos/2024/07/14/a.xmp", SidecarAction::created}};
  report.excluded = {"/media/card/DCIM/clip.MOV"};
  report.ignored = {"/media/card/notes.txt"};
  report.keywords_written = 1;
  report.part_files_removed = 2;
  const json summary = summary_to_json(build_summary(config, report));
  EXPECT_EQ(summary.dump(),
            json::parse(R"({"copied":1,"renamed":1,"overwritten":0,"skipped_identical":1,
      "skipped_existing":1,"removed":2,"ignored":1,"excluded":1,"keywords_written":1,
      "keywords_updated":0,"keywords_skipped":0,"cancelled":false,
      "errors":["/media/card/DCIM/C.NEF — checksum mismatch"],
      "folder":"/photos/2024/07",
      "rows":[
       {"status":"copied","src":"DCIM/A.NEF","dst":"2024/07/14/a.NEF","removed":true,"detail":null,"reason":null,"wanted":null,"date_source":"exif"},
       {"status":"renamed","src":"DCIM/B.NEF","dst":"2024/07/14/b_1.NEF","removed":false,"detail":null,"reason":"different_content","wanted":"2024/07/14/b.NEF","date_source":"file_time"},
       {"status":"error","src":"DCIM/C.NEF","dst":null,"removed":false,"detail":"checksum mismatch","reason":null,"wanted":null,"date_source":"xmp"},
       {"status":"identical","src":"DCIM/D.NEF","dst":"2024/07/15/d.NEF","removed":true,"detail":null,"reason":null,"wanted":null,"date_source":"iptc"},
       {"status":"existing","src":"/media/card2/E.NEF","dst":null,"removed":false,"detail":null,"reason":null,"wanted":null,"date_source":"video"},
       {"status":"xmp_created","src":"","dst":"2024/07/14/a.xmp","removed":false,"detail":null,"reason":null,"wanted":null,"date_source":null},
       {"status":"excluded","src":"DCIM/clip.MOV","dst":null,"removed":false,"detail":null,"reason":null,"wanted":null,"date_source":null},
       {"status":"ignored","src":"notes.txt","dst":null,"removed":false,"detail":null,"reason":null,"wanted":null,"date_source":null}
      ],"part_files_removed":2})")
                .dump());
}

TEST(BuildSummary, FolderToOpen) {
  struct Case {
    const char* name;
    std::vector<std::optional<fs::path>> destinations;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"no destination at all", {std::nullopt}, "/photos"},
      {"one folder",
       {"/photos/2024/07/14/a.NEF", "/photos/2024/07/14/a.JPG"},
       "/photos/2024/07/14"},
      {"two years", {"/photos/2023/12/31/a.NEF", "/photos/2024/01/01/b.NEF"}, "/photos"},
      {"the root itself", {"/photos/a.NEF"}, "/photos"},
      {"outside the library", {"/elsewhere/a.NEF"}, "/photos"},
      {"a sibling with the same prefix", {"/photos2/x/a.NEF"}, "/photos"},
  };
  Config config;
  config.destination = "/photos";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionReport report;
    for (const auto& destination : c.destinations) {
      report.files.push_back({"/card/x", destination, {}, {}, FileStatus::copied, "", false});
    }
    EXPECT_EQ(build_summary(config, report).folder, c.folder.string());
  }
}

TEST(RunImport, AnEmptyPlanSendsNoProgress) {
  TempDir dir;
  write_file(dir / "card/notes.txt", "not a photo");
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  const Result<ImportSummary> outcome = run_import(config_for(dir), cancel, sink);
  const auto events = sink.wait_for_final();
  EXPECT_EQ(names(events), (std::vector<std::string>{"import-scanning", "import-done"}));
  EXPECT_EQ(events[0].second, nullptr);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(summary_to_json(outcome.value()), events[1].second);
  const json& summary = events[1].second;
  EXPECT_EQ(summary["ignored"], 1);
  EXPECT_EQ(summary["folder"], (dir / "lib").string());
  ASSERT_EQ(summary["rows"].size(), 1u);
  EXPECT_EQ(summary["rows"][0]["status"], "ignored");
}

TEST(RunImport, PlanningFailureEndsWithItsMessage) {
  TempDir dir;
  Config config = config_for(dir);
  config.destination = dir / "card/inside";
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  const Result<ImportSummary> outcome = run_import(config, cancel, sink);
  const auto events = sink.wait_for_final();
  EXPECT_EQ(names(events), (std::vector<std::string>{"import-scanning", "import-failed"}));
  EXPECT_EQ(events[1].second, "destination is inside source");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "destination is inside source");
}

// Two windows, each with its own state, import into one library: the second
// import is refused at once while the first one writes, and writes nothing.
TEST(StartImport, AnotherWindowsImportIntoTheSameLibraryIsRefused) {
  TempDir dir;
  for (int i = 0; i < 3; ++i)
    write_file(dir / "card" / ("IMG_" + std::to_string(i) + ".JPG"), "jpeg " + std::to_string(i));
  AppState first_window;
  AppState second_window;

  // Hold the first import at its first progress report: it is writing.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool writing = false;
  bool open = false;
  auto first = std::make_shared<RecordingSink>();
  first->on_event = [&](std::string_view event) {
    if (event != "import-progress") return;
    std::unique_lock lock(gate_mutex);
    writing = true;
    gate.notify_all();
    gate.wait(lock, [&] { return open; });
  };
  ASSERT_THAT(start_import(first_window, config_for(dir), first), IsOk());
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, 60s, [&] { return writing; }));
  }
  auto second = std::make_shared<RecordingSink>();
  ASSERT_THAT(start_import(second_window, config_for(dir), second), IsOk());
  const auto refused = second->wait_for_final();
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  EXPECT_EQ(names(refused), (std::vector<std::string>{"import-scanning", "import-failed"}));
  EXPECT_EQ(refused.back().second, "destination is in use by another import");
  const auto done = first->wait_for_final();
  EXPECT_EQ(done.back().first, "import-done");
  EXPECT_EQ(done.back().second["copied"], 3);
  wait_for_import_threads(first_window);
  wait_for_import_threads(second_window);
}

TEST(RunImport, ProgressEndsWithTheFinalCounts) {
  TempDir dir;
  for (int i = 0; i < 30; ++i)
    write_file(dir / "card" / ("IMG_" + std::to_string(i) + ".JPG"), std::string(5000, 'x'));
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  const Result<ImportSummary> outcome = run_import(config_for(dir), cancel, sink);
  ASSERT_THAT(outcome, IsOk());
  const auto events = sink.wait_for_final();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().first, "import-scanning");
  EXPECT_EQ(events.back().first, "import-done");
  const json& last = events[events.size() - 2].second;
  EXPECT_EQ(events[events.size() - 2].first, "import-progress");
  EXPECT_EQ(last["done_files"], 30);
  EXPECT_EQ(last["total_files"], 30);
  EXPECT_EQ(last["done_bytes"], 150000);
  EXPECT_EQ(events.back().second["copied"], 30);
}

TEST(StartImport, OneAtATimeAndCancelBeforeTheFirstGroup) {
  TempDir dir;
  for (int i = 0; i < 3; ++i)
    write_file(dir / "card" / ("IMG_" + std::to_string(i) + ".JPG"), "jpeg");
  AppState state;

  // Hold the first run in its scanning event while the page presses again.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  auto sink = std::make_shared<RecordingSink>();
  sink->on_event = [&](std::string_view event) {
    if (event != "import-scanning") return;
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
  };
  ASSERT_THAT(start_import(state, config_for(dir), sink), IsOk());
  const auto busy = start_import(state, config_for(dir), std::make_shared<RecordingSink>());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message, "busy");
  cancel_import(state);  // while planning: takes effect before the first group
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  const auto events = sink->wait_for_final();
  EXPECT_EQ(names(events), (std::vector<std::string>{"import-scanning", "import-done"}));
  EXPECT_EQ(events.back().second["cancelled"], true);
  EXPECT_EQ(events.back().second["copied"], 0);
  EXPECT_FALSE(fs::exists(dir / "lib"));

  // The slot is free once the final event has arrived.
  auto next = std::make_shared<RecordingSink>();
  ASSERT_THAT(start_import(state, config_for(dir), next), IsOk());
  EXPECT_EQ(next->wait_for_final().back().second["copied"], 3);
  cancel_import(state);  // nothing running: nothing happens
  // The thread lets go of the state a moment after its final event.
  wait_for_import_threads(state);
}

// A program that closes while an import runs: whether it cancels and waits
// itself or only lets its state go, the import stops after its current group,
// the thread is joined before the state is gone, and nothing is left
// half-written.
TEST(StartImport, AClosingProgramWaitsForTheCurrentGroup) {
  for (const bool waits_itself : {true, false}) {
    SCOPED_TRACE(waits_itself ? "cancel and wait, then destroy" : "destroy only");
    TempDir dir;
    for (int i = 0; i < 40; ++i) {
      write_file(dir / "card" / ("IMG_" + std::to_string(i) + ".JPG"), std::string(300000, 'x'));
    }
    auto state = std::make_unique<AppState>();
    auto sink = std::make_shared<RecordingSink>();
    // The import waits in its first progress event until it is cancelled:
    // its groups are staged faster than a test can act, and the cancel must
    // come while some remain.
    std::shared_ptr<CancelFlag> cancel;
    std::atomic<bool> cancel_known{false};
    std::atomic<bool> progressed{false};
    sink->on_event = [&](std::string_view event) {
      if (event != "import-progress" || progressed.exchange(true)) return;
      while (!cancel_known) std::this_thread::sleep_for(1ms);
      while (cancel && !cancel->load()) std::this_thread::sleep_for(1ms);
    };
    ASSERT_THAT(start_import(*state, config_for(dir), sink), IsOk());
    {
      std::lock_guard lock(state->mutex);
      cancel = state->running_import;
    }
    cancel_known = true;
    ASSERT_NE(cancel, nullptr);
    while (!progressed) std::this_thread::sleep_for(1ms);
    if (waits_itself) {
      cancel_import(*state);
      wait_for_import_threads(*state);
      EXPECT_EQ(state->threads.count(), 0u);
      EXPECT_EQ(state->running_import, nullptr);
    }
    state.reset();  // what a program ending does; the thread must be done with it
    EXPECT_EQ(sink.use_count(), 1) << "the thread let go of the sink";
    const auto events = sink->wait_for_final();
    EXPECT_EQ(events.back().first, "import-done");
    EXPECT_EQ(events.back().second["cancelled"], true);
    EXPECT_LT(events.back().second["copied"].get<int>(), 40);
    for (const auto& entry : fs::recursive_directory_iterator(dir / "lib")) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".trovana-part")) << entry.path();
    }
  }
}

TEST(ImportThreads, EveryThreadIsJoinedByItsOwner) {
  std::atomic<int> finished{0};
  {
    ImportThreads threads;
    for (int i = 0; i < 3; ++i) {
      threads.start([&] {
        std::this_thread::sleep_for(20ms);
        ++finished;
      });
    }
    EXPECT_EQ(threads.count(), 3u);
    threads.join_all();
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(threads.count(), 0u);
    // The destructor waits for what is still running.
    threads.start([&] {
      std::this_thread::sleep_for(50ms);
      ++finished;
    });
  }
  EXPECT_EQ(finished, 4);
}

TEST(ImportThreads, ThreadsThatHaveEndedAreJoinedAtTheNextStart) {
  ImportThreads threads;
  for (int i = 0; i < 50; ++i) {
    threads.start([] {});
    std::this_thread::sleep_for(5ms);
  }
  // Without the joins at each start, fifty threads would be waiting here.
  EXPECT_LT(threads.count(), 10u);
}

TEST(MainThread, TheCheckTellsTheMainThreadFromAnother) {
  EXPECT_TRUE(on_main_thread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = on_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

#ifndef NDEBUG
// Debug builds only: the check is an assertion.
TEST(MainThreadDeathTest, StartingAnImportFromAnotherThreadStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AppState state;
        std::thread([&] {
          EXPECT_THAT(start_import(state, Config{}, std::make_shared<RecordingSink>()), IsOk());
        }).join();
      },
      "main thread");
}
#endif

// An import held at its first progress event, writing into its library
// while the test runs another; let go by release() or at the end.
class HeldImport {
 public:
  HeldImport(const Config& config) {
    sink_->on_event = [this](std::string_view event) {
      if (event != "import-progress") return;
      std::unique_lock lock(mutex_);
      writing_ = true;
      gate_.notify_all();
      gate_.wait(lock, [&] { return open_; });
    };
    EXPECT_THAT(start_import(state_, config, sink_), IsOk());
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(gate_.wait_for(lock, 60s, [&] { return writing_; })) << "the import never wrote";
  }
  ~HeldImport() { release(); }

  // Lets the import go on; its events.
  std::vector<std::pair<std::string, json>> release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
    auto events = sink_->wait_for_final();
    wait_for_import_threads(state_);
    return events;
  }

 private:
  AppState state_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::mutex mutex_;
  std::condition_variable gate_;
  bool writing_ = false;
  bool open_ = false;
};

// The final event of an import run to its end.
std::pair<std::string, json> final_event_of(const Config& config) {
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  (void)run_import(config, cancel, sink);
  return sink.wait_for_final().back();
}

// Two imports whose libraries (or backups) lie one inside the other would
// write into the same folders, each taking the other's names and part files:
// while one writes, the other is refused, as for the same library, and
// writes nothing.
TEST(RunImport, ALibraryInsideOrAroundAnotherImportsIsRefused) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    write_file(dir / "card" / ("IMG_" + std::to_string(i) + ".JPG"), "jpeg " + std::to_string(i));
    write_file(dir / "card2" / ("IMG_" + std::to_string(i) + ".JPG"), "JPEG " + std::to_string(i));
  }
  const auto with = [&](const fs::path& card, const fs::path& library,
                        std::optional<fs::path> backup = std::nullopt) {
    Config config;
    config.source = card;
    config.destination = library;
    config.backup_destination = backup;
    config.mode = Mode::move;
    return config;
  };
  struct Case {
    const char* name;
    Config running;
    Config refused;
    const char* message;
  };
  const Case cases[] = {
      {"inside the running import's library", with(dir / "card", dir / "lib"),
       with(dir / "card2", dir / "lib/2024"), "destination is in use by another import"},
      {"around the running import's library", with(dir / "card", dir / "lib/2024"),
       with(dir / "card2", dir / "lib"), "destination is in use by another import"},
      {"a backup inside the running import's library", with(dir / "card", dir / "lib"),
       with(dir / "card2", dir / "other", dir / "lib/backup"),
       "backup is in use by another import"},
      {"a library inside the running import's backup",
       with(dir / "card", dir / "lib", dir / "backup"), with(dir / "card2", dir / "backup/lib"),
       "destination is in use by another import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      HeldImport running(c.running);
      const auto [event, payload] = final_event_of(c.refused);
      EXPECT_EQ(event, "import-failed");
      EXPECT_EQ(payload, c.message);
      const auto events = running.release();
      EXPECT_EQ(events.back().first, "import-done");
      EXPECT_EQ(events.back().second["errors"], json::array());
    }
    // Nothing of the second card was touched or written.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(fs::exists(dir / "card2" / ("IMG_" + std::to_string(i) + ".JPG")));
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = test::read_file(entry.path());
      EXPECT_FALSE(text.starts_with("JPEG") &&
                   !entry.path().string().starts_with((dir / "card2").string()))
          << entry.path();
    }
    // The next case starts from the whole card again.
    for (const char* folder : {"lib", "other", "backup"}) fs::remove_all(dir / folder);
    for (int i = 0; i < 3; ++i) {
      write_file(dir / "card" / ("IMG_" + std::to_string(i) + ".JPG"), "jpeg " + std::to_string(i));
    }
  }
  // Side by side, two libraries in one folder are no trouble.
  HeldImport running(with(dir / "card", dir / "lib/2023"));
  const auto [event, payload] = final_event_of(with(dir / "card2", dir / "lib/2024"));
  EXPECT_EQ(event, "import-done") << payload;
}

// A source that does not exist (a card removed, a mount renamed) or cannot be
// read is no empty card: the import fails before anything is written, and
// the library is not even made. An existing empty source imports nothing.
TEST(RunImport, ASourceThatIsNotThereOrCannotBeReadFails) {
  TempDir dir;
  Config config = config_for(dir);
  auto [event, payload] = final_event_of(config);
  EXPECT_EQ(event, "import-failed");
  EXPECT_EQ(payload, "source not found");
  EXPECT_FALSE(fs::exists(dir / "lib"));

  write_file(dir / "card", "a file where the card's folder should be");
  std::tie(event, payload) = final_event_of(config);
  EXPECT_EQ(event, "import-failed");
  EXPECT_EQ(payload, "source cannot be read");
  EXPECT_FALSE(fs::exists(dir / "lib"));

  fs::remove(dir / "card");
  fs::create_directories(dir / "card");
  std::tie(event, payload) = final_event_of(config);
  EXPECT_EQ(event, "import-done");
  EXPECT_EQ(payload["rows"], json::array());
  EXPECT_EQ(payload["errors"], json::array());
}

// Root reads and writes anything, so the folders the system refuses are
// tried as an ordinary user, in a child process: a source that cannot be
// listed, a library and a backup that cannot be written. Each fails the
// import once, before any file is read or written.
TEST(RunImport, FoldersTheSystemRefusesFailTheImportOnce) {
  TempDir dir;
  test::open_to_all_users(dir);
  for (int i = 0; i < 5; ++i) write_file(dir / "card" / ("IMG_" + std::to_string(i) + ".JPG"), "j");
  fs::create_directories(dir / "closed card");
  fs::create_directories(dir / "locked/lib");
  fs::create_directories(dir / "writable");
  const fs::perms open = fs::perms::all;
  const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec |
                              fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  for (const char* folder : {"card", "writable"}) fs::permissions(dir / folder, open);
  fs::permissions(dir / "closed card", fs::perms::none);
  fs::permissions(dir / "locked", read_only);
  fs::permissions(dir / "locked/lib", read_only);
  const auto message_of = [&](const fs::path& card, const fs::path& library,
                              std::optional<fs::path> backup) -> std::string {
    Config config;
    config.source = card;
    config.destination = library;
    config.backup_destination = backup;
    const auto [event, payload] = final_event_of(config);
    return event == "import-failed" ? payload.get<std::string>() : event;
  };
  const auto as_an_ordinary_user = [&] {
    test::become_unprivileged_user();
    const bool ok = message_of(dir / "closed card", dir / "writable/lib", std::nullopt) ==
                        "source cannot be read" &&
                    message_of(dir / "card", dir / "locked/lib", std::nullopt) ==
                        "destination cannot be written: Permission denied" &&
                    message_of(dir / "card", dir / "locked/new", std::nullopt) ==
                        "destination cannot be written: Permission denied" &&
                    message_of(dir / "card", dir / "writable/lib", dir / "locked/lib") ==
                        "backup cannot be written: Permission denied" &&
                    !fs::exists(dir / "writable/lib/IMG_0.JPG") && fs::is_empty(dir / "locked/lib");
    return ok;
  };
  EXPECT_EXIT(std::_Exit(as_an_ordinary_user() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trovana
