// Small helpers over POSIX files, shared by the modules that read and write
// them: a descriptor closed on every path, reads and writes that retry when
// interrupted, whole-file reading, and existence and length checks. Errors
// carry the system's text.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/result.h"

namespace trovana {

inline Error system_error_text(int code) { return Error(std::system_category().message(code)); }
inline Error last_system_error() { return system_error_text(errno); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; a failed close can be the first report of a lost write.
  Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_system_error();
    return {};
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads up to `size` bytes. 0 means end of file.
inline Result<size_t> read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return last_system_error();
  }
}

// Writes all of `data`; a write that accepts nothing fails.
inline Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (put == 0) return Error("write accepted zero bytes");
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

// The whole file as bytes.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Something (a file, a folder, a link, even a dangling one) has this name.
bool entry_exists(const std::filesystem::path& path);

// The length of the file at `path`, links followed.
Result<uint64_t> file_length(const std::filesystem::path& path);

}  // namespace trovana
