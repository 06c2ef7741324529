// trovana-cli started for the tests on Windows (see ../cli_process.h):
// CreateProcessW with an environment block of its own, the outputs in
// files, TerminateProcess for a kill. The process number stands for the
// process in the header's calls; its handle is kept here until it is
// waited for.
#include "cli_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "temp_dir.h"

namespace trovana::test {

namespace fs = std::filesystem;

namespace {

// Held only for a lookup or a change of the map, not during a wait, so threads can wait for
// different processes at the same time.
std::mutex handles_mutex;
// Holds the handle of a started process until forget closes it. While it is open, Windows does not
// give the process number to another process.
std::map<pid_t, HANDLE> handles;

// Throws for a number that was not started here or has already been waited for.
HANDLE handle_of(pid_t pid) {
  const std::lock_guard lock(handles_mutex);
  const auto found = handles.find(pid);
  if (found == handles.end()) throw std::runtime_error("no such started process");
  return found->second;
}

// The exit code as a wait status would show it: exited with that status.
int forget(pid_t pid) {
  // handle_of releases the mutex before it returns; the lock is taken again below, and std::mutex
  // must not be locked twice by one thread.
  HANDLE handle = handle_of(pid);
  // Call forget only once the process has ended: a running one would report STILL_ACTIVE, 259, as
  // its code.
  DWORD code = 0;
  ::GetExitCodeProcess(handle, &code);
  ::CloseHandle(handle);
  const std::lock_guard lock(handles_mutex);
  handles.erase(pid);
  return static_cast<int>(code);
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // The first call measures and the second fills. As the length is given, no terminating NUL is
  // counted. Length 0 is an error for this function, hence the early return.
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Writes one argument so that the started program's C runtime splits the line back into the same
// text. Backslashes are special there only in front of a quote, so they are counted until the next
// character decides.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  // An empty argument needs its quotes, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a quote, the backslashes are doubled and one more escapes the quote: one backslash
    // and a quote become three and a quote. Before another character they stay as they are.
    line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  // Trailing backslashes stand before the closing quote, so they are doubled to keep it from being
  // escaped.
  line.append(slashes * 2, L'\\');
  line += L'"';
}

HANDLE inheritable_file(const fs::path& path, DWORD access, DWORD disposition) {
  // TRUE lets the child inherit the handle, which it needs to use it as a standard stream.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

CliProcess start_cli(const std::vector<std::string>& args, const fs::path& work,
                     const std::vector<std::string>& extra_env) {
  fs::create_directories(work);
  CliProcess process;
  process.out_path = work / "stdout";
  process.err_path = work / "stderr";

  std::vector<std::wstring> replaced = {L"TZ=UTC"};
  for (const std::string& entry : extra_env) replaced.push_back(widen(entry));
  // The name with its equals sign: "TZ=UTC" gives "TZ=". The search starts at 1 because Windows
  // keeps entries for the drives' current folders whose names begin with an equals sign.
  const auto name_of = [](std::wstring_view entry) {
    return entry.substr(0, entry.find(L'=', 1) + 1);
  };
  std::wstring block;
  wchar_t* inherited = ::GetEnvironmentStringsW();
  // The block is a row of NUL-terminated entries, ended by an empty one.
  for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text = entry;
    bool kept = true;
    // Names are compared without regard to case, as Windows does, so an inherited "tz=" gives way
    // to "TZ=UTC".
    for (const std::wstring& own : replaced)
      kept = kept &&
             _wcsicmp(std::wstring(name_of(text)).c_str(), std::wstring(name_of(own)).c_str()) != 0;
    if (kept) block.append(text).push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(inherited);
  for (const std::wstring& own : replaced) block.append(own).push_back(L'\0');
  // One more NUL after the last entry's own ends the block.
  block.push_back(L'\0');

  const std::wstring program = fs::path(TROVANA_CLI_PATH).make_preferred().native();
  std::wstring line;
  // The program comes first because the child takes the line's first item as its argv[0].
  append_quoted(line, program);
  for (const std::string& arg : args) {
    line += L' ';
    append_quoted(line, widen(arg));
  }

  HANDLE input = inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE output = inheritable_file(process.out_path, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE error = inheritable_file(process.err_path, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION started{};
  // Inheritance is on for the three streams, and the flag tells Windows that the block holds wide
  // characters. The line is passed as a writable buffer, since CreateProcessW may change it.
  const BOOL ok =
      ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &started);
  // The child has its own copies by now; these are closed whether or not it started.
  for (HANDLE handle : {input, output, error}) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
  if (!ok) throw std::runtime_error("cannot start " + fs::path(program).string());
  ::CloseHandle(started.hThread);
  process.pid = static_cast<pid_t>(started.dwProcessId);
  const std::lock_guard lock(handles_mutex);
  handles[process.pid] = started.hProcess;
  return process;
}

int wait_for(pid_t pid) {
  ::WaitForSingleObject(handle_of(pid), INFINITE);
  // The wait comes first so that the exit code is final. forget then drops the number, so a second
  // wait for it throws.
  return forget(pid);
}

bool still_running(const CliProcess& process) {
  // A timeout of 0 asks without waiting, and the handle stays in the map for finish_cli.
  return ::WaitForSingleObject(handle_of(process.pid), 0) == WAIT_TIMEOUT;
}

namespace {

// Windows has no signals: a kill shows as signal 9 to the callers, as on
// Linux, and the exit code is not read then.
constexpr int kKilled = 9;

CliRun ended(int status, bool killed, const CliProcess& process) {
  CliRun run;
  if (killed) {
    run.signal = kKilled;
  } else {
    run.status = status;
  }
  // The outputs are read only after the process has ended, so that they are complete.
  run.out = read_file(process.out_path);
  run.err = read_file(process.err_path);
  return run;
}

}  // namespace

CliRun finish_cli(const CliProcess& process) {
  return ended(wait_for(process.pid), false, process);
}

CliRun run_cli(const std::vector<std::string>& args, const std::filesystem::path& work,
               const std::vector<std::string>& extra_env) {
  CliOptions options;
  options.env = extra_env;
  return run_cli(args, work, options);
}

CliRun run_cli(const std::vector<std::string>& args, const std::filesystem::path& work,
               const CliOptions& options) {
  using Clock = std::chrono::steady_clock;
  // Taken before the start, so elapsed includes the time to create the process.
  const Clock::time_point start = Clock::now();
  const CliProcess process = start_cli(args, work, options.env);
  if (options.while_running) options.while_running(process);
  // The time limit counts from here, so a slow while_running does not use it up; kill_after counts
  // from the start and may already be due.
  const Clock::time_point waiting = Clock::now();
  HANDLE handle = handle_of(process.pid);

  // With nothing to check on the way, one endless wait is enough.
  const bool poll = options.kill_after || options.watch || options.time_limit;
  const DWORD interval = options.kill_after || options.watch ? 1 : 2;
  std::optional<Milliseconds> watched_at;
  bool killed = false;
  for (;;) {
    if (::WaitForSingleObject(handle, poll ? interval : INFINITE) == WAIT_OBJECT_0) break;
    const Clock::time_point now = Clock::now();
    const Milliseconds elapsed = now - start;
    std::error_code ignored;
    // Records the moment of the first check that finds the path, not of its creation. An error
    // counts as not there yet.
    if (options.watch && !watched_at && fs::exists(*options.watch, ignored)) watched_at = elapsed;
    // TerminateProcess only begins the end, so the loop goes on until the wait confirms it. If the
    // call fails because the program has just ended, killed stays false and the next wait leaves
    // the loop.
    if (options.kill_after && elapsed >= *options.kill_after && !killed) {
      killed = ::TerminateProcess(handle, 137) != 0;
      continue;
    }
    if (options.time_limit && now - waiting > *options.time_limit) {
      ::TerminateProcess(handle, 137);
      // A non-fatal failure, so the function goes on to collect the process and return its output.
      ADD_FAILURE() << "trovana-cli did not end within " << options.time_limit->count() << " s";
      ::WaitForSingleObject(handle, INFINITE);
      break;
    }
  }

  const Clock::time_point end = Clock::now();
  // Both ways out of the loop have seen the process end, as forget requires.
  const int status = forget(process.pid);
  CliRun run = ended(status, killed, process);
  run.elapsed = end - start;
  run.watched_at = watched_at;
  run.killed = killed;
  return run;
}

}  // namespace trovana::test
