// Helpers shared by the fuzz targets: a property check that stops the run
// with a message (libFuzzer then saves the input as a crash), and a file in
// memory for the readers that take a path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

// Aborts with the failed condition and a note when `condition` is false.
#define FUZZ_CHECK(condition, note)                                                                \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "\n%s:%d: property failed: %s\n  %s\n", __FILE__, __LINE__, #condition, \
                   std::string(note).c_str());                                                     \
      std::abort();                                                                                \
    }                                                                                              \
  } while (false)

namespace trovana::fuzz {

// A file that lives in memory (memfd), rewritten for each input and reached
// through its /proc/self/fd path.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("trovana-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the contents with `bytes`; returns the path to open.
  const std::string& hold(std::span<const uint8_t> bytes) {
    if (::ftruncate(fd_, 0) != 0) fail("ftruncate");
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (wrote <= 0) fail("pwrite");
      done += static_cast<size_t>(wrote);
    }
    return path_;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::abort();
  }

  int fd_;
  std::string path_;
};

// Printable form of bytes for check messages: C escapes, cut after `limit` bytes.
inline std::string printable(std::string_view bytes, size_t limit = 200) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  if (bytes.size() > limit) out += "...";
  return "\"" + out + "\"";
}

}  // namespace trovana::fuzz
