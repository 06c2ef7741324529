// The file layer on Linux: POSIX calls, statx for birth times, fadvise and
// sync_file_range for the cache and write-back hints, and an io_uring ring
// for reading many small files back at once.
#include "platform/file.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/linux/posix.h"

namespace trovana {
namespace fs = std::filesystem;

struct FileAccess {
  static int fd(const File& file) { return file.handle_; }
  static File adopt(int fd) { return File(fd); }
};

int native_fd(const File& file) { return FileAccess::fd(file); }
File adopt_fd(int fd) { return FileAccess::adopt(fd); }

namespace {

FileTime to_file_time(const struct timespec& time) {
  return FileTime{static_cast<int64_t>(time.tv_sec), static_cast<uint32_t>(time.tv_nsec)};
}

Result<File> opened(int fd) {
  if (fd < 0) return last_system_error();
  return adopt_fd(fd);
}

}  // namespace

FileInfo to_file_info(const struct stat& info) {
  FileInfo out;
  out.id = FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  out.kind = S_ISREG(info.st_mode)   ? EntryKind::regular
             : S_ISDIR(info.st_mode) ? EntryKind::folder
             : S_ISLNK(info.st_mode) ? EntryKind::link
                                     : EntryKind::other;
  out.size = static_cast<uint64_t>(std::max<off_t>(info.st_size, 0));
  out.modified = to_file_time(info.st_mtim);
  out.changed = to_file_time(info.st_ctim);
  return out;
}

Error system_error_text(int code) {
  return Error(std::system_category().message(code), std::error_code(code, std::system_category()));
}

Error last_system_error() { return system_error_text(errno); }

FileTime clock_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return to_file_time(now);
}

Result<FileInfo> file_info(const fs::path& path, bool follow_link) {
  struct stat info {};
  const int failed = follow_link ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (failed != 0) return last_system_error();
  return to_file_info(info);
}

Result<std::optional<unsigned>> file_permissions(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return last_system_error();
  return std::optional<unsigned>(info.st_mode & 07777);
}

std::string narrow_open_name(const fs::path& path) { return path.native(); }

bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<uint64_t> file_length(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return last_system_error();
  return static_cast<uint64_t>(info.st_size);
}

Result<std::string> read_whole_file(const fs::path& path) {
  File file = TRY(File::open_for_reading(path));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const size_t got = TRY(file.read(buffer, sizeof buffer));
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

Result<FileDates> file_dates(const fs::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &info) != 0) {
    return last_system_error();
  }
  FileDates dates;
  dates.modified = FileTime{info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec};
  // File systems without birth times leave the bit clear (or report zero).
  if ((info.stx_mask & STATX_BTIME) != 0 &&
      (info.stx_btime.tv_sec != 0 || info.stx_btime.tv_nsec != 0)) {
    dates.created = FileTime{info.stx_btime.tv_sec, info.stx_btime.tv_nsec};
  }
  return dates;
}

// ---------------------------------------------------------------------------
// File

Result<File> File::open_regular(const fs::path& path, bool follow_link, FileInfo* info) {
  // Without waiting: a pipe opened for reading would wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  File file(::open(path.c_str(), flags));
  if (!file.is_open()) {
    if (errno == ELOOP && !follow_link) return Error("not a regular file");
    return last_system_error();
  }
  struct stat state {};
  if (::fstat(file.handle_, &state) != 0) return last_system_error();
  if (!S_ISREG(state.st_mode)) return Error("not a regular file");
  if (info != nullptr) *info = to_file_info(state);
  // The flag stays: it has no effect on a regular file, whose reads wait
  // for the device as they would without it (open(2)), and clearing it
  // would cost a call for every file of a card.
  return file;
}

Result<File> File::open_for_reading(const fs::path& path) {
  return opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

namespace {

// Opens for writing with `flags`, made private first when `permissions` are
// given, so that nobody opens it before they are set.
Result<File> open_for_writing(const fs::path& path, int flags,
                              std::optional<unsigned> permissions) {
  File file = TRY(opened(
      ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOCTTY, permissions ? 0600 : 0666)));
  if (permissions && ::fchmod(native_fd(file), static_cast<mode_t>(*permissions)) != 0) {
    Error error = last_system_error();
    file.reset();
    // A file made here goes again; one taken over stays.
    if ((flags & O_EXCL) != 0) ::unlink(path.c_str());
    return error;
  }
  return file;
}

}  // namespace

Result<File> File::create_new(const fs::path& path, Access access,
                              std::optional<unsigned> permissions) {
  const int mode = access == Access::read_write ? O_RDWR : O_WRONLY;
  return open_for_writing(path, mode | O_EXCL, permissions);
}

Result<File> File::create_or_truncate(const fs::path& path, std::optional<unsigned> permissions) {
  return open_for_writing(path, O_WRONLY | O_TRUNC, permissions);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() { reset(); }

bool File::is_open() const { return handle_ >= 0; }

Result<size_t> File::read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(handle_, buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return last_system_error();
  }
}

Result<size_t> File::read_at(char* buffer, size_t size, uint64_t offset) const {
  for (;;) {
    const ssize_t got = ::pread(handle_, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return last_system_error();
  }
}

Result<void> File::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(handle_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (put == 0) return Error("write accepted zero bytes");
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

Result<void> File::write_at(std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    const ssize_t put = ::pwrite(handle_, data.data(), data.size(), static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (put == 0) return Error("write accepted zero bytes");
    data.remove_prefix(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
  }
  return {};
}

Result<FileInfo> File::info() const {
  struct stat state {};
  if (::fstat(handle_, &state) != 0) return last_system_error();
  return to_file_info(state);
}

Result<void> File::flush() {
  if (::fsync(handle_) != 0) return last_system_error();
  return {};
}

Result<void> File::flush_data() {
  if (::fdatasync(handle_) != 0) return last_system_error();
  return {};
}

bool File::start_write_back(uint64_t offset, uint64_t length) {
  return ::sync_file_range(handle_, static_cast<off_t>(offset), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WRITE) == 0;
}

bool File::wait_write_back(uint64_t offset, uint64_t length) {
  return ::sync_file_range(
             handle_, static_cast<off_t>(offset), static_cast<off_t>(length),
             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

void File::drop_cached(uint64_t offset, uint64_t length) {
  ::posix_fadvise(handle_, static_cast<off_t>(offset), static_cast<off_t>(length),
                  POSIX_FADV_DONTNEED);
}

void File::will_read_sequentially() { ::posix_fadvise(handle_, 0, 0, POSIX_FADV_SEQUENTIAL); }

Result<void> File::set_modified(FileTime time) {
  const struct timespec times[2] = {
      {0, UTIME_OMIT}, {static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)}};
  if (::futimens(handle_, times) != 0) return last_system_error();
  return {};
}

Result<void> File::close() {
  const int fd = std::exchange(handle_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_system_error();
  return {};
}

void File::reset() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

Result<File> File::duplicate() const { return opened(::fcntl(handle_, F_DUPFD_CLOEXEC, 0)); }

// ---------------------------------------------------------------------------
// Reading back from the device

Result<DeviceReader> DeviceReader::open(const fs::path& path) {
  DeviceReader reader;
  reader.own_ = TRY(File::open_for_reading(path));
  return reader;
}

Result<DeviceReader> DeviceReader::of(File& file, const fs::path&) {
  // The file's bytes are on the device: its cached pages go, so that the
  // reads come from there.
  file.drop_cached();
  DeviceReader reader;
  reader.borrowed_ = &file;
  return reader;
}

Result<size_t> DeviceReader::read_at(char* buffer, size_t size, uint64_t offset) const {
  return file().read_at(buffer, size, offset);
}

namespace {

// Files below this length are read back through an io_uring ring, many
// reads at once from one thread: the device gets them together, and it cost
// less than half the processor time of reading them on a pool of threads (a
// batch of 1,024 files of 8-16 KB: 13-18 ms against 32-50 ms). How many
// reads a ring keeps in flight, and how many bytes their buffers may take
// between them.
constexpr unsigned kRingDepth = 256;
constexpr size_t kRingBytesInFlight = 4 << 20;

// The read-back of one file on the ring, into a slot that takes its length
// and one byte more: a read that stops short at the length has found the end.
struct RingRead {
  size_t index = 0;
  char* slot = nullptr;
  uint64_t done = 0;
};

}  // namespace

std::vector<size_t> read_back_together(std::span<const DeviceReadJob> jobs,
                                       const ReadBackBlock& on_block, const ReadBackEnd& on_end) {
  std::vector<size_t> which(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) which[i] = i;
  if (jobs.empty()) return which;
  // Slots of one size, as many as fit the bytes allowed.
  uint64_t largest = 0;
  for (const DeviceReadJob& job : jobs) largest = std::max(largest, job.length);
  if (largest + 1 > kRingBytesInFlight) return which;
  const auto slot_size = static_cast<size_t>(largest + 1);
  const size_t slots = std::clamp<size_t>(kRingBytesInFlight / slot_size, 1, kRingDepth);
  // One block for the slots, kept from one batch to the next: a new block
  // each time cost its pages' first touch every time, and blocks freed by
  // the threads of successive batches stayed with their heaps. The batches
  // are read back one after the other; the lock makes sure.
  static std::mutex block_mutex;
  static std::unique_ptr<char[]> block;
  const std::lock_guard block_lock(block_mutex);
  if (!block) block = std::make_unique_for_overwrite<char[]>(kRingBytesInFlight);
  io_uring ring{};
  if (io_uring_queue_init(kRingDepth, &ring, 0) < 0) return which;
  std::vector<char*> free_slots;
  for (size_t i = slots; i > 0; --i) free_slots.push_back(block.get() + (i - 1) * slot_size);
  // The files read now, by their index in `jobs`.
  std::vector<bool> reading(jobs.size(), false);
  const auto wanted = [&](const RingRead& read) {
    return std::min<uint64_t>(slot_size, jobs[read.index].length + 1 - read.done);
  };
  const auto send = [&](std::unique_ptr<RingRead> read) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    // One read a file, and never more files than the ring's depth: a slot
    // is always free.
    if (sqe == nullptr) std::abort();
    io_uring_prep_read(sqe, native_fd(*jobs[read->index].file), read->slot,
                       static_cast<unsigned>(wanted(*read)), read->done);
    io_uring_sqe_set_data(sqe, read.release());
  };
  const auto finish = [&](const RingRead& read, Result<void> result) {
    reading[read.index] = false;
    free_slots.push_back(read.slot);
    on_end(read.index, std::move(result));
  };
  // A read done: the file finished or failed, or the rest asked for.
  const auto take = [&](std::unique_ptr<RingRead> read, int got) {
    if (got == -EINTR || got == -EAGAIN) return send(std::move(read));
    if (got < 0) return finish(*read, system_error_text(-got));
    // The end of the file; short of its length, the caller's digest tells.
    if (got == 0) return finish(*read, {});
    const uint64_t length = jobs[read->index].length;
    const bool short_read = static_cast<uint64_t>(got) < wanted(*read);
    on_block(read->index, std::span<char>(read->slot, static_cast<size_t>(got)));
    read->done += static_cast<uint64_t>(got);
    // Past the length the digests differ already.
    if (read->done > length || (read->done == length && short_read)) return finish(*read, {});
    send(std::move(read));
  };

  size_t next = 0;
  for (;;) {
    while (next < which.size() && !free_slots.empty()) {
      const size_t index = which[next++];
      jobs[index].file->drop_cached();
      auto read = std::make_unique<RingRead>();
      read->index = index;
      read->slot = free_slots.back();
      free_slots.pop_back();
      reading[index] = true;
      send(std::move(read));
    }
    if (free_slots.size() == slots) break;
    const int waited = io_uring_submit_and_wait(&ring, 1);
    if (waited < 0 && waited != -EINTR && waited != -EAGAIN && waited != -EBUSY) {
      // The ring itself failed (nothing known makes it). Reads still in
      // flight may yet land in their slots, so the block is left to them
      // and never used again; their files, and those not begun, go back to
      // the caller.
      (void)block.release();
      std::vector<size_t> left;
      for (const size_t index : which) {
        if (reading[index]) left.push_back(index);
      }
      left.insert(left.end(), which.begin() + static_cast<std::ptrdiff_t>(next), which.end());
      io_uring_queue_exit(&ring);
      return left;
    }
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      take(std::unique_ptr<RingRead>(static_cast<RingRead*>(io_uring_cqe_get_data(cqe))), cqe->res);
    }
    io_uring_cq_advance(&ring, seen);
  }
  io_uring_queue_exit(&ring);
  return {};
}

// ---------------------------------------------------------------------------
// Names

Result<void> rename_replacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_system_error();
  return {};
}

Result<void> rename_not_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_system_error();
  // A file system without the flag: the check and the rename are apart.
  if (entry_exists(to)) return system_error_text(EEXIST);
  return rename_replacing(from, to);
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_system_error();
  return {};
}

Result<void> remove_empty_folder(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return last_system_error();
  return {};
}

}  // namespace trovana
