#include "cli_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "temp_dir.h"

extern char** environ;

namespace trovana::test {

namespace fs = std::filesystem;

CliProcess start_cli(const std::vector<std::string>& args, const fs::path& work,
                     const std::vector<std::string>& extra_env) {
  fs::create_directories(work);
  CliProcess process;
  process.out_path = work / "stdout";
  process.err_path = work / "stderr";

  std::vector<std::string> replaced = {"TZ=UTC", "XDG_CONFIG_HOME=" + (work / "config").string()};
  replaced.insert(replaced.end(), extra_env.begin(), extra_env.end());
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
  const int spawned =
      posix_spawn(&process.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv_text[0]);
  return process;
}

int wait_for(pid_t pid) {
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return wait_status;
}

CliRun finish_cli(const CliProcess& process) {
  const int wait_status = wait_for(process.pid);
  CliRun run;
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = read_file(process.out_path);
  run.err = read_file(process.err_path);
  return run;
}

CliRun run_cli(const std::vector<std::string>& args, const std::filesystem::path& work,
               const std::vector<std::string>& extra_env) {
  return finish_cli(start_cli(args, work, extra_env));
}

}  // namespace trovana::test
