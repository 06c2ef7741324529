/*
 * Gives a test a fresh folder of its own and removes it afterwards, and changes process-wide state
 * for tests: the user and TZ. Nested ScopedTimeZone objects must end in reverse order of their
 * creation, since each puts back the value it found.
 */
#include "temp_dir.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace trovana::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so the folder's name is read from this string only after
  // the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "trovana-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // permissions() follows links, so without the symlink test a link could change a folder
    // outside this one.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

void open_to_all_users(const TempDir& dir) {
  // mkdtemp makes the folder for its owner alone; this sets mode 0755.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
}

void become_unprivileged_user() {
  // The groups must go before the user: after setuid the process no longer has the right to change
  // them.
  if (geteuid() != 0) return;
  // 65534 is nobody and nogroup on Debian.
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) {
    previous_ = old;
    had_previous_ = true;
  }
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  // An unset TZ means the system's zone while an empty one does not, so the two are restored
  // differently.
  if (had_previous_)
    setenv("TZ", previous_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace trovana::test
