// The test helpers themselves: the result matchers fail with the error's
// text, file times land to the nanosecond in the right zone, and the
// trovana-cli runner kills, times out and watches as it says.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "base/result.h"
#include "cli_process.h"
#include "file_time.h"
#include "result_matchers.h"
#include "temp_dir.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using test::IsErrorWith;
using test::IsOk;
using test::IsOkAndHolds;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Not;

// An error whose text comes from a member function, as a template's does.
struct CodedError {
  std::string text;
  // The prefix is missing from `text`, so a check that finds it proves that the matcher called
  // this function.
  std::string message() const { return "code 7: " + text; }
};

Result<int> fails(const char* text) { return Error(text); }
Result<void> void_fails(const char* text) { return Error(text); }

// Covers a value, a void result, both kinds of error text and the negated forms; the wording of
// failures is left to the next test.
TEST(ResultMatchers, MatchWhatTheResultHolds) {
  EXPECT_THAT(Result<int>(42), IsOk());
  EXPECT_THAT(Result<void>(), IsOk());
  EXPECT_THAT(Result<int>(42), IsOkAndHolds(42));
  // IsOkAndHolds takes a plain value, as above, or a matcher; SafeMatcherCast turns both into a
  // matcher for the held type.
  EXPECT_THAT(Result<int>(42), IsOkAndHolds(Gt(41)));
  EXPECT_THAT(Result<std::string>("IMG_0001.JPG"), IsOkAndHolds(HasSubstr("0001")));
  EXPECT_THAT(fails("checksum mismatch"), IsErrorWith("checksum mismatch"));
  EXPECT_THAT(fails("remove source: Permission denied"), IsErrorWith(HasSubstr("Permission")));
  EXPECT_THAT(void_fails("No space left on device"), IsErrorWith("No space left on device"));
  EXPECT_THAT((Result<int, CodedError>(CodedError{"bad"})), IsErrorWith("code 7: bad"));
  EXPECT_THAT(fails("gone"), Not(IsOk()));
  EXPECT_THAT(Result<int>(1), Not(IsErrorWith("gone")));
  // An error is a mismatch before any value is read, so the negation holds without touching
  // value().
  EXPECT_THAT(fails("gone"), Not(IsOkAndHolds(1)));
}

// Each failure names the error's message, or the value, so that the reason
// is on screen without a second run.
TEST(ResultMatchers, FailuresShowTheErrorsMessage) {
  // The macro passes only when its statement gives exactly one non-fatal failure containing the
  // text. The part up to the comma comes from PrintTo, the rest from the matcher's explanation.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(fails("No such file or directory"), IsOk()),
                          "Actual: error \"No such file or directory\", which is an error");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(void_fails("Input/output error"), IsOk()),
                          "Actual: error \"Input/output error\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(fails("destination exists"), IsOkAndHolds(3)),
                          "Actual: error \"destination exists\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Result<int>(2), IsOkAndHolds(3)), "Actual: value 2");
  // The same failure as above, checked for its expected side, which DescribeTo writes together
  // with the inner matcher's own description.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Result<int>(2), IsOkAndHolds(3)),
                          "holds a value that is equal to 3");
  EXPECT_NONFATAL_FAILURE(
      EXPECT_THAT(fails("checksum mismatch"), IsErrorWith("source ended early")),
      "Actual: error \"checksum mismatch\"");
  // Here the explanation is checked: a held value has no message to compare, so the matcher says
  // that instead.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Result<int>(5), IsErrorWith("gone")), "which holds a value");
  EXPECT_NONFATAL_FAILURE(
      EXPECT_THAT((Result<int, CodedError>(CodedError{"bad"})), IsOkAndHolds(1)),
      "Actual: error \"code 7: bad\"");
}

// 2024-07-14 18:32:05 UTC.
constexpr int64_t kJuly14 = 1720981925;

TEST(FileTimes, AreSetAndReadToTheNanosecond) {
  test::TempDir dir;
  const fs::path file = dir / "IMG_0001.JPG";
  test::write_file(file, "photo");
  // The seventh field is the nanoseconds. Digits down to the last place would show a time cut to
  // microseconds on its way to the file and back.
  const test::FileTime time = test::at_utc({2024, 7, 14, 18, 32, 5, 123'456'789});
  EXPECT_EQ(time, (test::FileTime{kJuly14, 123'456'789}));
  test::set_modified_time(file, time);
  EXPECT_EQ(test::modified_time(file), time);

  // In a zone two hours ahead of UTC, the clock shows 18:32:05 two hours
  // earlier.
  {
    // POSIX zone strings count westwards, so -2 means two hours ahead of UTC. 18:32:05 there is
    // 16:32:05 UTC, hence 7200 seconds less. Such a string needs no zone database.
    test::ScopedTimeZone zone("<+02>-2");
    EXPECT_EQ(test::at_local({2024, 7, 14, 18, 32, 5}), (test::FileTime{kJuly14 - 7200, 0}));
    // This overload converts through at_local, so it has to run while the zone object is alive.
    test::set_modified_time(file, 2024, 7, 14, 18, 32, 5);
    EXPECT_EQ(test::modified_time(file), (test::FileTime{kJuly14 - 7200, 0}));
  }

  // A link gets the time itself; the file it points to keeps its own.
  fs::create_symlink(file, dir / "link.jpg");
  // The time differs from the file's own, so a call that followed the link would show in the next
  // check. That check reads the file directly because modified_time follows links.
  test::set_modified_time(dir / "link.jpg", test::FileTime{1'000'000'000, 0});
  EXPECT_EQ(test::modified_time(file), (test::FileTime{kJuly14 - 7200, 0}));
}

TEST(FileTimes, CreationTimeIsNowOrUnknown) {
  test::TempDir dir;
  const std::time_t before = std::time(nullptr);
  test::write_file(dir / "new.jpg", "photo");
  const std::time_t after = std::time(nullptr);
  const std::optional<test::FileTime> born = test::birth_time(dir / "new.jpg");
  if (!born) GTEST_SKIP() << "this file system keeps no creation time";
  // A second of slack on each side allows for a file system whose clock or rounding differs from
  // time().
  EXPECT_GE(born->seconds, before - 1);
  EXPECT_LE(born->seconds, after + 1);
}

TEST(FileTimes, MissingFileThrowsWithTheSystemsText) {
  test::TempDir dir;
  // Taken from the same category as the thrown error, so the test does not depend on the system's
  // wording.
  const std::string missing = std::system_category().message(ENOENT);
  EXPECT_THAT([&] { test::set_modified_time(dir / "gone", test::FileTime{}); },
              ::testing::ThrowsMessage<std::system_error>(HasSubstr(missing)));
  EXPECT_THAT([&] { test::modified_time(dir / "gone"); },
              ::testing::ThrowsMessage<std::system_error>(HasSubstr(missing)));
  EXPECT_THAT([&] { test::birth_time(dir / "gone"); },
              ::testing::ThrowsMessage<std::system_error>(HasSubstr(missing)));
}

// trovana-cli reading its settings from a named pipe that nobody writes to:
// it waits in open() until it is killed.
class BlockedCli : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test starts the program
  // without its pipe.
  void SetUp() override { ASSERT_EQ(::mkfifo((dir_ / "settings.json").c_str(), 0600), 0); }

  test::CliRun run(const test::CliOptions& options) {
    return test::run_cli({"--dry-run", (dir_ / "settings.json").string()}, dir_ / "run", options);
  }

  test::TempDir dir_;
};

TEST(CliRunner, RunsToTheEnd) {
  // Needs no pipe, since this run has to end by itself: a normal exit leaves signal at 0 and
  // killed false.
  test::TempDir dir;
  const test::CliRun run = test::run_cli({"--version"}, dir / "run");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.signal, 0);
  EXPECT_FALSE(run.killed);
  EXPECT_THAT(run.out, ::testing::StartsWith("trovana-cli "));
  EXPECT_GT(run.elapsed.count(), 0);
}

TEST_F(BlockedCli, IsKilledAtTheMomentAsked) {
  test::CliOptions options;
  options.kill_after = test::Milliseconds(50);
  const test::CliRun run = this->run(options);
  EXPECT_TRUE(run.killed);
  EXPECT_EQ(run.signal, SIGKILL);
  // A program ended by a signal has no exit status, so the field keeps its -1.
  EXPECT_EQ(run.status, -1);
  // Only a lower bound is checked: the kill cannot come before its moment, but a busy machine may
  // deliver it later.
  EXPECT_GE(run.elapsed.count(), 50);
}

// Outside EXPECT_NONFATAL_FAILURE, which takes no local variables.
test::CliRun run_blocked_with_a_limit() {
  test::TempDir dir;
  // The default CliRun has signal 0, so the caller's SIGKILL check fails too and a missing pipe
  // cannot pass for a timeout.
  if (::mkfifo((dir / "settings.json").c_str(), 0600) != 0) return {};
  test::CliOptions options;
  options.time_limit = std::chrono::seconds(1);
  return test::run_cli({"--dry-run", (dir / "settings.json").string()}, dir / "run", options);
}

// Exactly one failure is expected, the runner's own, so both inner checks must hold. killed stays
// false because it reports kill_after alone, not the time limit.
TEST(CliRunner, OverTheTimeLimitFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        const test::CliRun run = run_blocked_with_a_limit();
        EXPECT_EQ(run.signal, SIGKILL);
        EXPECT_FALSE(run.killed);
      },
      "trovana-cli did not end within 1 s");
}

TEST_F(BlockedCli, TellsWhenTheWatchedPathAppeared) {
  const fs::path watched = dir_ / "watched";
  test::CliOptions options;
  options.kill_after = test::Milliseconds(100);
  options.watch = watched;
  // Runs right after the start, while the program is held at the pipe, so it is surely still
  // running. The path then exists well before the kill at 100 ms, which leaves the runner time to
  // notice it.
  options.while_running = [&](const test::CliProcess& process) {
    EXPECT_TRUE(test::still_running(process));
    test::write_file(watched, "");
  };
  const test::CliRun run = this->run(options);
  ASSERT_TRUE(run.watched_at.has_value());
  // Both are measured from the same start, so they can be compared.
  EXPECT_LE(*run.watched_at, run.elapsed);

  // kill_after is still set from the first run; without it this run would wait at the pipe for
  // good.
  options.watch = dir_ / "never";
  options.while_running = nullptr;
  EXPECT_FALSE(this->run(options).watched_at.has_value());
}

// Asking whether it still runs leaves an ended program to be finished.
TEST_F(BlockedCli, StillRunningLeavesTheEndToFinish) {
  // Started without run_cli, so the test itself has to collect the process through finish_cli.
  const test::CliProcess process =
      test::start_cli({"--dry-run", (dir_ / "settings.json").string()}, dir_ / "run");
  EXPECT_TRUE(test::still_running(process));
  // The signal is sent at once but the end may come a little later, hence the loop. Its repeated
  // questions must not use up the wait status, or finish_cli would have none left to report.
  ASSERT_EQ(::kill(process.pid, SIGKILL), 0);
  while (test::still_running(process)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const test::CliRun run = test::finish_cli(process);
  EXPECT_EQ(run.signal, SIGKILL);
}

}  // namespace
}  // namespace trovana
