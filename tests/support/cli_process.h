// Starts the real trovana-cli for a test, in an environment of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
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

// How a trovana-cli run ended.
struct CliRun {
  int status = -1;  // the exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Waits for a started trovana-cli and reads what it wrote.
CliRun finish_cli(const CliProcess& process);

// Runs trovana-cli to its end (see start_cli).
CliRun run_cli(const std::vector<std::string>& args, const std::filesystem::path& work,
               const std::vector<std::string>& extra_env = {});

}  // namespace trovana::test
