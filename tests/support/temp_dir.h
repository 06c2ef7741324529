// Test helpers: a temporary folder removed at the end of the test, file
// writers, and the folder of real camera files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace trovana::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view contents);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& contents);
std::string read_file(const std::filesystem::path& path);

// Makes the temporary folder reachable by every user, for tests that drop
// root's rights (see become_unprivileged_user).
void open_to_all_users(const TempDir& dir);

// When running as root, switches the calling process for good to the user
// nobody, so that file permissions apply to it; does nothing otherwise. Meant
// for the child process of a death-test style check (EXPECT_EXIT).
void become_unprivileged_user();

// The real camera files the repository carries (tests/data/real/public).
std::filesystem::path realdata_dir();

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();

 private:
  std::string previous_;
  bool had_previous_ = false;
};

}  // namespace trovana::test
