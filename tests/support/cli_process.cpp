/*
 * Runs the command-line program as a child process and collects its exit status or signal, its
 * output and its timing. start_cli sends both output streams to files in the work folder, so the
 * child cannot block on a full pipe. Each child must be reaped once, by finish_cli or inside
 * run_cli, and its output is read only after that. run_cli can also kill the child at a set
 * moment, note when a path appears and enforce a time limit.
 */
#include "cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "temp_dir.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace trovana::test {

namespace fs = std::filesystem;

CliProcess start_cli(const std::vector<std::string>& args, const fs::path& work,
                     const std::vector<std::string>& extra_env) {
  // The child's output files are opened with O_CREAT, which does not create folders.
  fs::create_directories(work);
  CliProcess process;
  process.out_path = work / "stdout";
  process.err_path = work / "stderr";

  std::vector<std::string> replaced = {"TZ=UTC", "XDG_CONFIG_HOME=" + (work / "config").string()};
  replaced.insert(replaced.end(), extra_env.begin(), extra_env.end());
  // The equals sign is part of the name, so "TZ=" does not match "TZDIR=". An entry without one
  // gives npos + 1 = 0 and thus an empty name.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    bool kept = true;
    for (const std::string& own : replaced) kept = kept && name_of(text) != name_of(own);
    if (kept) env.emplace_back(text);
  }
  env.insert(env.end(), replaced.begin(), replaced.end());

  std::vector<std::string> argv_text = {TROVANA_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer to the strings in argv_text and env, which must stay unchanged until the
  // spawn.
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, process.out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, process.err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int spawned =
      posix_spawn(&process.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv_text[0]);
  return process;
}

// Returns the raw wait status, which ended() decodes. A signal that interrupts the wait only
// restarts it.
int wait_for(pid_t pid) {
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return wait_status;
}

bool still_running(const CliProcess& process) {
  // WNOWAIT leaves an ended child to be reaped by whoever finishes it.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) throw std::runtime_error("waitid failed");
  }
  // With WNOHANG the call also succeeds while the child runs, and si_pid then stays zero.
  return info.si_pid == 0;
}

namespace {

// Sets either status or signal, since a child ends in only one of the two ways.
CliRun ended(int wait_status, const CliProcess& process) {
  CliRun run;
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
  run.out = read_file(process.out_path);
  run.err = read_file(process.err_path);
  return run;
}

}  // namespace

CliRun finish_cli(const CliProcess& process) { return ended(wait_for(process.pid), process); }

CliRun run_cli(const std::vector<std::string>& args, const std::filesystem::path& work,
               const std::vector<std::string>& extra_env) {
  CliOptions options;
  options.env = extra_env;
  return run_cli(args, work, options);
}

CliRun run_cli(const std::vector<std::string>& args, const std::filesystem::path& work,
               const CliOptions& options) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const CliProcess process = start_cli(args, work, options.env);
  if (options.while_running) options.while_running(process);
  // The time limit counts from here, leaving out while_running; kill_after counts from the start.
  const Clock::time_point waiting = Clock::now();

  // The child is reaped only here, so its pid cannot be reused before a kill;
  // a child that ended just before the kill is a zombie that the signal does
  // not touch. A kill moment or a watched path is polled every 100 µs, a
  // time limit alone every 2 ms.
  const bool poll = options.kill_after || options.watch || options.time_limit;
  const auto interval = options.kill_after || options.watch ? std::chrono::microseconds(100)
                                                            : std::chrono::microseconds(2000);
  std::optional<Milliseconds> watched_at;
  int wait_status = 0;
  bool signalled = false;
  bool killed = false;
  for (;;) {
    // Blocks when there is nothing to poll or once the signal is sent, as the end is then certain.
    const pid_t done = ::waitpid(process.pid, &wait_status, poll && !signalled ? WNOHANG : 0);
    if (done == process.pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (done != 0) continue;
    const Clock::time_point now = Clock::now();
    const Milliseconds elapsed = now - start;
    // Only the first sighting is recorded; it stays empty if the child ends before a poll sees the
    // path.
    if (options.watch && !watched_at && ::access(options.watch->c_str(), F_OK) == 0)
      watched_at = elapsed;
    if (options.kill_after && elapsed >= *options.kill_after) {
      ::kill(process.pid, SIGKILL);
      signalled = true;
      killed = true;
      continue;
    }
    if (options.time_limit && now - waiting > *options.time_limit) {
      ::kill(process.pid, SIGKILL);
      // Leaves killed false, so that a timeout is not taken for the requested kill.
      signalled = true;
      ADD_FAILURE() << "trovana-cli did not end within " << options.time_limit->count() << " s";
      continue;
    }
    std::this_thread::sleep_for(interval);
  }

  const Clock::time_point end = Clock::now();
  CliRun run = ended(wait_status, process);
  run.elapsed = end - start;
  run.watched_at = watched_at;
  // A child that ended by itself just before the signal does not count as killed.
  run.killed = killed && run.signal == SIGKILL;
  return run;
}

}  // namespace trovana::test
