// The temporary folders and time zones of the tests on Windows (see
// ../temp_dir.h): a folder of a unique name under the user's temporary
// folder, TZ through the C runtime's _putenv_s and _tzset.
#include "temp_dir.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>

namespace trovana::test {

TempDir::TempDir() {
  static std::atomic<unsigned> count{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = "trovana-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(count++) + "-" + std::to_string(::GetTickCount64());
    const std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Files a test made read-only are made writable first, or they stay.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

// Windows has no permission bits for others, and no root to give up: both
// do nothing.
void open_to_all_users(const TempDir&) {}
void become_unprivileged_user() {}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) {
    previous_ = old;
    had_previous_ = true;
  }
  _putenv_s("TZ", zone);
  _tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  _putenv_s("TZ", had_previous_ ? previous_.c_str() : "");
  _tzset();
}

}  // namespace trovana::test
