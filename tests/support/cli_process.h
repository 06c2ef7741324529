// Starts the real trovana-cli for a test, in an environment of its own, and
// waits for it: to its end, until a deadline, or until a kill at a chosen
// moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trovana::test {

// A started trovana-cli; its stdout and stderr go to files.
struct CliProcess {
  pid_t pid = -1;
  std::filesystem::path out_path;  // work/stdout
  std::filesystem::path err_path;  // work/stderr
};

// Starts trovana-cli with `args`, stdin from /dev/null and its output in files
// under `work`. The child gets this process's environment with TZ=UTC and a
// configuration folder under `work`, so that neither the machine's zone nor
// the user's stored settings reach a test; each "NAME=value" of `extra_env`
// replaces a variable of that name or adds it. Throws when it cannot start.
CliProcess start_cli(const std::vector<std::string>& args, const std::filesystem::path& work,
                     const std::vector<std::string>& extra_env = {});

// Waits for a started process to end (through EINTR); the raw wait status.
int wait_for(pid_t pid);

// Whether a started process that nobody has waited for yet is still running.
bool still_running(const CliProcess& process);

using Milliseconds = std::chrono::duration<double, std::milli>;

// How a trovana-cli run ended.
struct CliRun {
  int status = -1;          // the exit status, -1 when the program did not exit normally
  int signal = 0;           // the signal that ended it, if one did
  bool killed = false;      // ended by the kill_after of its options
  Milliseconds elapsed{0};  // from its start to its end (run_cli)
  std::optional<Milliseconds> watched_at;  // when CliOptions::watch first existed
  std::string out;
  std::string err;
};

// How to run trovana-cli beyond its arguments.
struct CliOptions {
  // "NAME=value" entries added to its environment (see start_cli).
  std::vector<std::string> env;
  // Called once the program has started; lets a test act on the source while
  // the import runs.
  std::function<void(const CliProcess&)> while_running;
  // SIGKILL that long after the start, unless the program has ended by then:
  // the kill a crash test wants (CliRun::killed).
  std::optional<Milliseconds> kill_after;
  // A program still running that long after while_running returned is
  // killed, and the test fails.
  std::optional<std::chrono::seconds> time_limit;
  // The run tells when this path first existed (CliRun::watched_at).
  std::optional<std::filesystem::path> watch;
};

// Waits for a started trovana-cli and reads what it wrote.
CliRun finish_cli(const CliProcess& process);

// Runs trovana-cli to its end (see start_cli).
CliRun run_cli(const std::vector<std::string>& args, const std::filesystem::path& work,
               const std::vector<std::string>& extra_env = {});
CliRun run_cli(const std::vector<std::string>& args, const std::filesystem::path& work,
               const CliOptions& options);

}  // namespace trovana::test
