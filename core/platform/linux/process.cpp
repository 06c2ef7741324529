// The process on Linux: signals for the stop request, the terminal of the
// error output, rlimits, and dlopen for the libraries opened at run time.
#include "platform/process.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace trovana {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

// On Linux the first thread's id equals the process id.
bool on_main_thread() { return ::gettid() == ::getpid(); }

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> user_config_folder() {
  namespace fs = std::filesystem;
  if (auto config = environment_value("XDG_CONFIG_HOME")) return fs::path(*config);
  if (auto home = environment_value("HOME")) return fs::path(*home) / ".config";
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 even when the user has no entry, hence the check of `found`. Its strings
  // lie in `buffer`, so the path must be built before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir) / ".config";
  }
  return std::nullopt;
}

std::filesystem::path user_cache_folder() {
  namespace fs = std::filesystem;
  // The base directory rules: a relative value is ignored.
  if (auto cache = environment_value("XDG_CACHE_HOME"); cache && cache->front() == '/') {
    return fs::path(*cache);
  }
  if (auto home = environment_value("HOME")) return fs::path(*home) / ".cache";
  std::error_code error;
  // The overload taking an error code reports a missing or unusable temporary folder without
  // throwing.
  fs::path temporary = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : temporary;
}

size_t raise_open_file_limit(size_t wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto asked = static_cast<rlim_t>(wanted);
  // Only ever raises the soft limit, and no further than the hard one: with 1024 soft, 4096 hard
  // and 10000 wanted, the result is 4096. If setrlimit refuses, `limit` keeps the old values and
  // 1024 is returned.
  if (limit.rlim_cur < asked && limit.rlim_max > limit.rlim_cur) {
    struct rlimit raised = limit;
    raised.rlim_cur = std::min(limit.rlim_max, asked);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

namespace {

std::atomic<void (*)()> stop_handler{nullptr};
// The signal handler reads this atomic. One built on a lock could deadlock if the signal
// interrupted the thread holding it.
static_assert(std::atomic<void (*)()>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
  // Loaded once into a local, so the pointer tested is the one called even if set_stop_handler
  // changes it in between.
  if (void (*handler)() = stop_handler.load(std::memory_order_relaxed)) handler();
}

}  // namespace

void set_stop_handler(void (*handler)()) {
  // Stored before the signals are routed, so the first one to arrive already finds its handler.
  // When clearing, a signal landing between the two steps finds null and does nothing.
  stop_handler.store(handler, std::memory_order_relaxed);
  const auto action = handler != nullptr ? on_stop_signal : SIG_DFL;
  std::signal(SIGINT, action);
  std::signal(SIGTERM, action);
}

void write_to_error_output(std::string_view text) noexcept {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void exit_now(int status) noexcept { ::_exit(status); }

bool error_output_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

int error_output_width() {
  struct winsize size {};
  // A terminal may report 0 columns when its size was never set; that counts as unknown.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void* open_shared_library(const char* stem, int major) {
  // A stem of "libfoo" with major 2 gives "libfoo.so.2". Without a slash in the name, dlopen
  // searches the system's library paths.
  const std::string name = std::string(stem) + ".so." + std::to_string(major);
  return ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

void* shared_library_symbol(void* library, const char* name) {
  return library == nullptr ? nullptr : ::dlsym(library, name);
}

bool utc_calendar(std::time_t seconds, std::tm& parts) {
  // The _r form fills the caller's struct instead of a static one shared between threads.
  return ::gmtime_r(&seconds, &parts) != nullptr;
}

bool local_calendar(std::time_t seconds, std::tm& parts) {
  return ::localtime_r(&seconds, &parts) != nullptr;
}

}  // namespace trovana
