// A fault-injection library for trovana-cli, loaded with LD_PRELOAD. It
// stands between the program and the C library for the calls that copy,
// verify, rename and delete files, and makes one kind of call on one file
// fail with a chosen errno, or return or store one flipped bit.
//
// Set by the environment:
//   TROVANA_FAULT_OP     the call to disturb, one of
//                          open      open/openat of the file
//                          read      read() of the file (the copy reads its source this way)
//                          pread     pread() of the file (the read-back of a part file;
//                                    the program reads small part files back through
//                                    an io_uring ring, past the C library, so the ring
//                                    is refused meanwhile and they are read with pread()
//                                    as where no ring is to be had)
//                          write     write()/pwrite() to the file
//                          fsync     fsync()/fdatasync() of the file or folder (and
//                                    syncfs() while the file is open)
//                          close     close() of the file: closed, then reported as failed
//                          futimens  futimens() of the file
//                          sync_file_range
//                          rename    rename/renameat/renameat2 whose old name is the file
//                          renameat2 renameat2 alone (the plain rename still works)
//                          unlink    unlink/unlinkat of the file
//                          statx     statx() of the file (the file times of a photo
//                                    whose contents hold no date)
//   TROVANA_FAULT_PATH   the file: a path matches when it ends with this text
//   TROVANA_FAULT_ERRNO  EIO, ENOSPC, ... or a number: the call fails with it;
//                        or "flip": one bit of the data is flipped instead (read
//                        and pread: in what is returned; write: in what is
//                        stored, written as a one-byte short write); or "eof"
//                        (or "zero"): the call returns 0, so read and pread
//                        report the end of the file and write accepts nothing;
//                        or "kill": the process is killed at the call, as a
//                        crash would stop it: before the call is made (close:
//                        just after)
//                        or "append", "replace", "fifo": the call is made as
//                        usual, but first the file TROVANA_FAULT_TARGET is
//                        altered as another program would: 25 bytes appended;
//                        rewritten whole under a new name renamed over it; or
//                        replaced by a named pipe
//                        or "stall": the call waits (TROVANA_FAULT_STALL
//                        seconds, 60 by default, whatever signals come) before
//                        it is made, as a call into a hung device would
//   TROVANA_FAULT_TARGET the file that "append", "replace" and "fifo" alter
//   TROVANA_FAULT_NTH    only the Nth matching call is disturbed (1 is the
//                        first); every one when unset. A flipped write
//                        disturbs the first call when unset.
//   TROVANA_FAULT_LOG    a file that gets one line per disturbed call
//
// A descriptor's path is known from its open, so each descriptor's
// "matches" flag is kept in a fixed table: no allocation and no lock in the
// hooks, which several threads call at once.

// The checked inline versions of read, open and the like would clash with
// the definitions below.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Op {
  none,
  open,
  read,
  pread,
  write,
  fsync,
  close,
  futimens,
  sync_file_range,
  rename,
  renameat2,
  unlink,
  statx
};

struct Settings {
  Op op = Op::none;
  const char* op_name = "";
  char path[4096] = {};
  size_t path_length = 0;
  bool flip = false;
  bool eof = false;
  bool kill = false;
  // Alter another file, or wait, then make the call as usual.
  enum class Action { none, append, replace, fifo, stall } action = Action::none;
  char target[4096] = {};
  long stall_seconds = 60;
  int error = EIO;
  long nth = 0;  // 0: every call
  int log_fd = -1;
};

Settings settings;
std::atomic<long> matching_calls{0};

constexpr int kMaxFd = 65536;
std::atomic<bool> fd_matches[kMaxFd];

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct OpName {
  const char* name;
  Op op;
};
constexpr OpName kOps[] = {
    {"open", Op::open},         {"read", Op::read},
    {"pread", Op::pread},       {"write", Op::write},
    {"fsync", Op::fsync},       {"close", Op::close},
    {"futimens", Op::futimens}, {"sync_file_range", Op::sync_file_range},
    {"rename", Op::rename},     {"renameat2", Op::renameat2},
    {"unlink", Op::unlink},     {"statx", Op::statx},
};

struct ErrnoName {
  const char* name;
  int value;
};
constexpr ErrnoName kErrnos[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS},
    {"EACCES", EACCES}, {"EPERM", EPERM},   {"EBUSY", EBUSY},   {"EINVAL", EINVAL},
    {"ENOSYS", ENOSYS}, {"EINTR", EINTR},   {"EXDEV", EXDEV},   {"ENOENT", ENOENT},
    {"EFBIG", EFBIG},   {"EMFILE", EMFILE},
};

__attribute__((constructor)) void read_settings() {
  const char* op = std::getenv("TROVANA_FAULT_OP");
  const char* path = std::getenv("TROVANA_FAULT_PATH");
  if (op == nullptr || path == nullptr) return;
  for (const OpName& entry : kOps) {
    if (std::strcmp(op, entry.name) == 0) {
      settings.op = entry.op;
      settings.op_name = entry.name;
    }
  }
  settings.path_length = std::strlen(path);
  if (settings.path_length >= sizeof settings.path) settings.path_length = sizeof settings.path - 1;
  std::memcpy(settings.path, path, settings.path_length);
  if (const char* error = std::getenv("TROVANA_FAULT_ERRNO")) {
    if (std::strcmp(error, "flip") == 0) {
      settings.flip = true;
    } else if (std::strcmp(error, "eof") == 0 || std::strcmp(error, "zero") == 0) {
      settings.eof = true;
    } else if (std::strcmp(error, "kill") == 0) {
      settings.kill = true;
    } else if (std::strcmp(error, "append") == 0) {
      settings.action = Settings::Action::append;
    } else if (std::strcmp(error, "replace") == 0) {
      settings.action = Settings::Action::replace;
    } else if (std::strcmp(error, "fifo") == 0) {
      settings.action = Settings::Action::fifo;
    } else if (std::strcmp(error, "stall") == 0) {
      settings.action = Settings::Action::stall;
    } else {
      settings.error = std::atoi(error) > 0 ? std::atoi(error) : EIO;
      for (const ErrnoName& entry : kErrnos) {
        if (std::strcmp(error, entry.name) == 0) settings.error = entry.value;
      }
    }
  }
  if (const char* target = std::getenv("TROVANA_FAULT_TARGET")) {
    std::strncpy(settings.target, target, sizeof settings.target - 1);
  }
  if (const char* stall = std::getenv("TROVANA_FAULT_STALL"))
    settings.stall_seconds = std::atol(stall);
  if (const char* nth = std::getenv("TROVANA_FAULT_NTH")) settings.nth = std::atol(nth);
  // A flipped write goes out as a one-byte write, after which the program
  // writes the rest: flipping every call would store every byte alone.
  if (settings.flip && settings.op == Op::write && settings.nth == 0) settings.nth = 1;
  if (const char* log = std::getenv("TROVANA_FAULT_LOG")) {
    settings.log_fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
}

bool path_matches(const char* path) {
  if (settings.op == Op::none || path == nullptr) return false;
  const size_t length = std::strlen(path);
  return length >= settings.path_length && std::memcmp(path + length - settings.path_length,
                                                       settings.path, settings.path_length) == 0;
}

bool fd_is_watched(int fd) {
  return fd >= 0 && fd < kMaxFd && fd_matches[fd].load(std::memory_order_relaxed);
}

void remember(int fd, const char* path) {
  if (fd >= 0 && fd < kMaxFd) fd_matches[fd].store(path_matches(path), std::memory_order_relaxed);
}

void forget(int fd) {
  if (fd >= 0 && fd < kMaxFd) fd_matches[fd].store(false, std::memory_order_relaxed);
}

// What another program does to the target file, through the system calls
// themselves (the hooks here must not see it).
void alter_target() {
  const char* target = settings.target;
  switch (settings.action) {
    case Settings::Action::append: {
      const int fd = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, target, O_WRONLY | O_APPEND | O_CLOEXEC));
      if (fd < 0) return;
      static const char kEdit[] = "edited by another program";  // 25 bytes
      (void)::syscall(SYS_write, fd, kEdit, sizeof kEdit - 1);
      (void)::syscall(SYS_close, fd);
      return;
    }
    case Settings::Action::replace: {
      char renamed[sizeof settings.target + 8];
      std::snprintf(renamed, sizeof renamed, "%s.new", target);
      const int fd = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, renamed, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (fd < 0) return;
      static const char kText[] = "rewritten by another program\n";
      (void)::syscall(SYS_write, fd, kText, sizeof kText - 1);
      (void)::syscall(SYS_close, fd);
      (void)::syscall(SYS_renameat, AT_FDCWD, renamed, AT_FDCWD, target);
      return;
    }
    case Settings::Action::fifo:
      (void)::syscall(SYS_unlinkat, AT_FDCWD, target, 0);
      (void)::syscall(SYS_mknodat, AT_FDCWD, target, S_IFIFO | 0644, 0);
      return;
    case Settings::Action::stall: {
      struct timespec left = {settings.stall_seconds, 0};
      while (::syscall(SYS_nanosleep, &left, &left) != 0 && errno == EINTR) {
      }
      return;
    }
    case Settings::Action::none:
      return;
  }
}

// A matching call of `op` was made: whether to disturb it (counts the call).
// A call struck to alter the target file (or to wait) is then made as usual.
bool strike(Op op) {
  if (settings.op != op) return false;
  const long call = matching_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (settings.nth != 0 && call != settings.nth) return false;
  if (settings.log_fd >= 0) {
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%s %ld\n", settings.op_name, call);
    if (length > 0) (void)::syscall(SYS_write, settings.log_fd, line, static_cast<size_t>(length));
  }
  if (settings.action != Settings::Action::none) {
    alter_target();
    return false;
  }
  return true;
}

bool strike_fd(Op op, int fd) { return settings.op == op && fd_is_watched(fd) && strike(op); }
bool strike_path(Op op, const char* path) {
  return settings.op == op && path_matches(path) && strike(op);
}

int fail() {
  if (settings.kill) (void)::syscall(SYS_kill, ::syscall(SYS_getpid), SIGKILL);
  errno = settings.error;
  return -1;
}

void flip_bit(void* buffer, ssize_t got) {
  if (got > 0) static_cast<unsigned char*>(buffer)[got / 2] ^= 0x10;
}

bool has_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);

int opened(int fd, const char* path) {
  remember(fd, path);
  return fd;
}

}  // namespace

extern "C" {

// The mode argument is there only when the flags ask for one.
#define TROVANA_MODE_ARGUMENT(flags) \
  mode_t mode = 0;                   \
  if (has_mode(flags)) {             \
    va_list args;                    \
    va_start(args, flags);           \
    mode = va_arg(args, mode_t);     \
    va_end(args);                    \
  }

int open(const char* path, int flags, ...) {
  static const OpenFn real = next<OpenFn>("open");
  TROVANA_MODE_ARGUMENT(flags)
  if (strike_path(Op::open, path)) return fail();
  return opened(real(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
  static const OpenFn real = next<OpenFn>("open64");
  TROVANA_MODE_ARGUMENT(flags)
  if (strike_path(Op::open, path)) return fail();
  return opened(real(path, flags, mode), path);
}

int openat(int dirfd, const char* path, int flags, ...) {
  static const OpenatFn real = next<OpenatFn>("openat");
  TROVANA_MODE_ARGUMENT(flags)
  if (strike_path(Op::open, path)) return fail();
  return opened(real(dirfd, path, flags, mode), path);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  static const OpenatFn real = next<OpenatFn>("openat64");
  TROVANA_MODE_ARGUMENT(flags)
  if (strike_path(Op::open, path)) return fail();
  return opened(real(dirfd, path, flags, mode), path);
}

int close(int fd) {
  using Fn = int (*)(int);
  static const Fn real = next<Fn>("close");
  const bool failing = strike_fd(Op::close, fd);
  forget(fd);
  const int result = real(fd);
  if (failing) return fail();
  return result;
}

ssize_t read(int fd, void* buffer, size_t size) {
  using Fn = ssize_t (*)(int, void*, size_t);
  static const Fn real = next<Fn>("read");
  if (!strike_fd(Op::read, fd)) return real(fd, buffer, size);
  if (settings.eof) return 0;
  if (!settings.flip) return fail();
  const ssize_t got = real(fd, buffer, size);
  flip_bit(buffer, got);
  return got;
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static const Fn real = next<Fn>("pread");
  if (!strike_fd(Op::pread, fd)) return real(fd, buffer, size, offset);
  if (settings.eof) return 0;
  if (!settings.flip) return fail();
  const ssize_t got = real(fd, buffer, size, offset);
  flip_bit(buffer, got);
  return got;
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static const Fn real = next<Fn>("pread64");
  if (!strike_fd(Op::pread, fd)) return real(fd, buffer, size, offset);
  if (settings.eof) return 0;
  if (!settings.flip) return fail();
  const ssize_t got = real(fd, buffer, size, offset);
  flip_bit(buffer, got);
  return got;
}

ssize_t write(int fd, const void* buffer, size_t size) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  static const Fn real = next<Fn>("write");
  if (!strike_fd(Op::write, fd)) return real(fd, buffer, size);
  if (settings.eof) return 0;
  if (!settings.flip) return fail();
  if (size == 0) return real(fd, buffer, size);
  const unsigned char flipped = static_cast<const unsigned char*>(buffer)[0] ^ 0x10;
  return real(fd, &flipped, 1);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static const Fn real = next<Fn>("pwrite");
  if (!strike_fd(Op::write, fd)) return real(fd, buffer, size, offset);
  if (settings.eof) return 0;
  if (!settings.flip) return fail();
  if (size == 0) return real(fd, buffer, size, offset);
  const unsigned char flipped = static_cast<const unsigned char*>(buffer)[0] ^ 0x10;
  return real(fd, &flipped, 1, offset);
}

int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = next<Fn>("fsync");
  if (strike_fd(Op::fsync, fd)) return fail();
  return real(fd);
}

int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = next<Fn>("fdatasync");
  if (strike_fd(Op::fsync, fd)) return fail();
  return real(fd);
}

// A flush of the whole file system fails while a file whose flush is to
// fail is open: the program then flushes each file alone to find which.
int syncfs(int fd) {
  using Fn = int (*)(int);
  static const Fn real = next<Fn>("syncfs");
  if (settings.op == Op::fsync && settings.action == Settings::Action::none) {
    for (int open_fd = 0; open_fd < kMaxFd; ++open_fd) {
      if (fd_is_watched(open_fd)) return fail();
    }
  }
  return real(fd);
}

int futimens(int fd, const struct timespec times[2]) {
  using Fn = int (*)(int, const struct timespec*);
  static const Fn real = next<Fn>("futimens");
  if (strike_fd(Op::futimens, fd)) return fail();
  return real(fd, times);
}

int sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
  using Fn = int (*)(int, off_t, off_t, unsigned int);
  static const Fn real = next<Fn>("sync_file_range");
  if (strike_fd(Op::sync_file_range, fd)) return fail();
  return real(fd, offset, length, flags);
}

int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static const Fn real = next<Fn>("rename");
  if (strike_path(Op::rename, from)) return fail();
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  using Fn = int (*)(int, const char*, int, const char*);
  static const Fn real = next<Fn>("renameat");
  if (strike_path(Op::rename, from)) return fail();
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  static const Fn real = next<Fn>("renameat2");
  if (strike_path(Op::rename, from) || strike_path(Op::renameat2, from)) return fail();
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  using Fn = int (*)(const char*);
  static const Fn real = next<Fn>("unlink");
  if (strike_path(Op::unlink, path)) return fail();
  return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  using Fn = int (*)(int, const char*, int);
  static const Fn real = next<Fn>("unlinkat");
  if (strike_path(Op::unlink, path)) return fail();
  return real(dirfd, path, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* info) {
  using Fn = int (*)(int, const char*, int, unsigned int, struct statx*);
  static const Fn real = next<Fn>("statx");
  if (strike_path(Op::statx, path)) return fail();
  return real(dirfd, path, flags, mask, info);
}

struct io_uring;

int io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  using Fn = int (*)(unsigned, struct io_uring*, unsigned);
  static const Fn real = next<Fn>("io_uring_queue_init");
  if (settings.op == Op::pread) return -ENOSYS;
  return real(entries, ring, flags);
}

}  // extern "C"
