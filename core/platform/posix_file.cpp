/*
 * Answers questions about a path in one call each: its content, whether its name is taken, its
 * length; only reading opens a descriptor, which its owner closes on every return.
 */
#include "platform/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace trovana {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return last_system_error();
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    // Reads until 0 bytes come back, without trusting a reported length, which is 0 for files
    // under /proc.
    const size_t got = TRY(read_some(file.get(), buffer, sizeof buffer));
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<uint64_t> file_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return last_system_error();
  return static_cast<uint64_t>(info.st_size);
}

}  // namespace trovana
