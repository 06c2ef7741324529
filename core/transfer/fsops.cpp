#include "transfer/fsops.h"

#include <fcntl.h>
#include <liburing.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

// The state type is complete with this, so that a stream needs no allocation.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "base/text.h"
#include "base/threads.h"
#include "plan/scan.h"
#include "platform/posix_file.h"

namespace trovana {
namespace fs = std::filesystem;

namespace {

constexpr size_t kBlockSize = 1 << 20;
constexpr uint64_t kWritebackWindow = 8 << 20;
constexpr uint64_t kParallelHashSize = 4 << 20;
// Threads that flush (where each file is flushed alone) and read back the
// part files of a batch: the device takes their requests together, so more
// of them than cores pay (8 measured a little ahead of 4 and 2).
constexpr size_t kFlushThreads = 8;
constexpr size_t kBatchReadBlock = 256 << 10;
// Part files below this length are read back through an io_uring ring, many
// reads at once from one thread: the device gets them together, and it cost
// less than half the processor time of reading them on the pool (a batch of
// 1,024 files of 8-16 KB: 13-18 ms against 32-50 ms). How many reads a ring
// keeps in flight, and how many bytes their buffers may take between them.
constexpr uint64_t kRingReadLength = kBatchReadBlock;
constexpr unsigned kRingDepth = 256;
constexpr size_t kRingBytesInFlight = 4 << 20;

FileDescriptor open_for_reading(const fs::path& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

struct timespec now_on_the_clock() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

ReadBackFilter& read_back_filter() {
  static ReadBackFilter filter;
  return filter;
}

// Part files are read back on several threads; the test seam sees one block
// at a time.
std::mutex& read_back_filter_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands a block read back from `part` to the test seam, when one is set.
void filter_read_back(const fs::path& part, std::span<char> block) {
  if (!read_back_filter()) return;
  std::lock_guard lock(read_back_filter_mutex());
  read_back_filter()(part, block);
}

// An XXH3-64 stream with seed 0.
class Xxh3 {
 public:
  Xxh3() { XXH3_64bits_reset(&state_); }
  void update(const char* data, size_t size) { XXH3_64bits_update(&state_, data, size); }
  uint64_t digest() const { return XXH3_64bits_digest(&state_); }

 private:
  XXH3_state_t state_;
};

// Hashes a file from a position to its end, front to back, in one call or in
// several steps (a part file is read back while it is still being written).
// `part`, when given, names the part file read back, for the test seam.
class FileHasher {
 public:
  FileHasher(int fd, uint64_t from, std::vector<char>& buffer, const fs::path* part = nullptr,
             const std::atomic<bool>* cancel = nullptr)
      : fd_(fd), done_(from), buffer_(buffer), part_(part), cancel_(cancel) {}

  uint64_t done() const { return done_; }
  uint64_t digest() const { return hash_.digest(); }

  // Reads from where the last call stopped up to `end`, or to the end of the
  // file when `end` is nothing.
  Result<void> read_up_to(std::optional<uint64_t> end = std::nullopt) {
    return read(end, std::nullopt);
  }

  // Reads to the end of a file expected to be `length` bytes long. Each read
  // asks for one byte past that length, so a read that stops exactly there
  // has found the end, and a longer file still shows in the digest.
  Result<void> read_to_end_of(uint64_t length) { return read(std::nullopt, length); }

 private:
  Result<void> read(std::optional<uint64_t> end, std::optional<uint64_t> length) {
    for (;;) {
      if (cancelled(cancel_)) return Error(std::string(kCancelled));
      size_t want = buffer_.size();
      if (end) {
        if (done_ >= *end) return {};
        want = static_cast<size_t>(std::min<uint64_t>(want, *end - done_));
      }
      if (length && done_ <= *length) {
        want = static_cast<size_t>(std::min<uint64_t>(want, *length - done_ + 1));
      }
      ssize_t got;
      do {
        got = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(done_));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return last_system_error();
      if (got == 0) return {};  // a part file shorter than written: the digests differ
      std::span<char> block(buffer_.data(), static_cast<size_t>(got));
      if (part_ != nullptr) filter_read_back(*part_, block);
      hash_.update(block.data(), block.size());
      done_ += static_cast<uint64_t>(got);
      if (length && done_ == *length && static_cast<size_t>(got) < want) return {};
    }
  }

  int fd_;
  uint64_t done_;
  std::vector<char>& buffer_;
  const fs::path* part_;
  const std::atomic<bool>* cancel_;
  Xxh3 hash_;
};

// One hashing buffer a thread: comparing a card with its library hashes many
// small files, and a new block each time cost more than hashing them.
std::vector<char>& thread_hash_buffer() {
  thread_local std::vector<char> buffer(kBlockSize);
  return buffer;
}

// Hashes `path` from `offset` to its end. A known `length` spares the read
// that finds the end; a file that grew past it still shows in the digest.
// With `expected`, the file opened must be the one it describes, or the
// hashing fails. A change made while it is hashed is not looked for here:
// it shows in the file's change time, which a move looks at again before it
// deletes an original.
Result<uint64_t> hash_from(const fs::path& path, uint64_t offset, std::optional<uint64_t> length,
                           const std::atomic<bool>* cancel = nullptr,
                           const struct stat* expected = nullptr) {
  struct stat opened {};
  const FileDescriptor input = TRY(open_regular_file(path, true, &opened));
  if (expected != nullptr && !same_file_state(*expected, opened)) {
    return Error("changed while it was read");
  }
  if (!length || *length >= kBlockSize) ::posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  FileHasher hasher(input.get(), offset, thread_hash_buffer(), nullptr, cancel);
  TRY(length ? hasher.read_to_end_of(*length) : hasher.read_up_to());
  return hasher.digest();
}

// Reads the next block of `input` into `buffer`, adds it to `hash` and writes
// it to `output`: the block's size, 0 at the end of the input.
Result<size_t> copy_block(int input, int output, std::vector<char>& buffer, Xxh3& hash) {
  auto got = read_some(input, buffer.data(), buffer.size());
  if (!got.has_value()) return std::move(got).error();
  const size_t size = got.value();
  if (size == 0) return size_t{0};
  hash.update(buffer.data(), size);
  TRY(write_all(output, std::string_view(buffer.data(), size)));
  return size;
}

// Gives a verified part file its final name; without `overwrite` an existing
// destination stays and the rename fails with "destination exists". The file
// was flushed before it was read back; its folder is the caller's to flush,
// once for a whole batch.
Result<void> rename_part(const fs::path& part, const fs::path& destination, bool overwrite) {
  return rename_into_place(part, destination, overwrite ? Replace::existing : Replace::never,
                           Durability::file);
}

// After the last read of a copy: the source must not have changed meanwhile,
// and a read that reported its end before its length (a failing card reader,
// a network file system) must not pass for a whole copy. The copy then takes
// the source's modification time.
Result<void> check_source_and_keep_its_time(const FileDescriptor& input,
                                            const struct stat& source_before, uint64_t written,
                                            const FileDescriptor& output,
                                            struct stat& source_info) {
  if (::fstat(input.get(), &source_info) != 0) return last_system_error();
  if (source_info.st_size != source_before.st_size ||
      source_info.st_mtim.tv_sec != source_before.st_mtim.tv_sec ||
      source_info.st_mtim.tv_nsec != source_before.st_mtim.tv_nsec) {
    return Error("source changed during the copy");
  }
  if (written != static_cast<uint64_t>(source_info.st_size)) return Error("source ended early");
  const struct timespec times[2] = {{0, UTIME_OMIT}, source_info.st_mtim};
  if (::futimens(output.get(), times) != 0) return last_system_error();
  return {};
}

// The steps of a verified copy after the part file exists; any failure here
// makes the caller delete the part file.
//
// The data goes to the device window by window while the copy runs: each
// finished window is sent off, and the one before it, once the device has it,
// is dropped from the cache and read back. The device thus writes one window
// while it returns the previous one, and the read-back costs little time on
// top of the write. Every byte is still read back from the device after it
// was written there, and the file is flushed whole, with its time, before its
// last window is read back and the digests compared.
//
// The part file is made new (never opened when it exists: `created` tells
// whether it was made here), and a cancel is looked at between blocks.
Result<void> copy_into_part(const fs::path& part, const fs::path& destination, bool overwrite,
                            const BlockCallback& on_block, FileDescriptor& input,
                            const CopyOptions& options, bool& created) {
  FileDescriptor output(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!output.valid()) return last_system_error();
  created = true;
  ::posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // What the source looked like before the first read: the copy must end up
  // with exactly that, or the original could be deleted for a partial copy.
  const struct timespec read_from = now_on_the_clock();
  struct stat source_before {};
  if (::fstat(input.get(), &source_before) != 0) return last_system_error();

  const FileDescriptor check = open_for_reading(part);
  if (!check.valid()) return last_system_error();
  std::vector<char> buffer(kBlockSize);
  FileHasher read_back(check.get(), 0, buffer, &part);
  Xxh3 written_hash;

  uint64_t written = 0;
  uint64_t sent = 0;  // [read-back done, sent) is on its way to the device
  bool by_window = true;
  for (;;) {
    if (cancelled(options.cancel)) return Error(std::string(kCancelled));
    const size_t size = TRY(copy_block(input.get(), output.get(), buffer, written_hash));
    if (size == 0) break;
    written += size;
    if (on_block) on_block(size);
    if (!by_window || written - sent < kWritebackWindow) continue;

    const uint64_t previous = read_back.done();
    if (::sync_file_range(output.get(), static_cast<off_t>(sent),
                          static_cast<off_t>(written - sent), SYNC_FILE_RANGE_WRITE) != 0) {
      by_window = false;  // not supported here: everything is checked after the flush
      continue;
    }
    if (sent > previous) {
      if (::sync_file_range(
              output.get(), static_cast<off_t>(previous), static_cast<off_t>(sent - previous),
              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) !=
          0) {
        by_window = false;
        continue;
      }
      ::posix_fadvise(output.get(), static_cast<off_t>(previous),
                      static_cast<off_t>(sent - previous), POSIX_FADV_DONTNEED);
      TRY(read_back.read_up_to(sent));
    }
    sent = written;
  }

  struct stat source_after {};
  TRY(check_source_and_keep_its_time(input, source_before, written, output, source_after));
  if (options.source != nullptr) {
    *options.source = source_state(source_after, written_hash.digest(), read_from);
  }
  // The flush covers the data and the time just set.
  if (::fsync(output.get()) != 0) return last_system_error();
  // The data is on the device: drop the cached pages so that the read-back
  // comes from there.
  ::posix_fadvise(output.get(), 0, 0, POSIX_FADV_DONTNEED);
  TRY(output.close());
  input.reset();
  TRY(read_back.read_up_to());
  if (read_back.digest() != written_hash.digest()) return Error("checksum mismatch");
  return rename_part(part, destination, overwrite);
}

// Whether one flush of the file system holding `fd` makes every file written
// there durable and reports every write error since `fd` was opened: so on
// the local file systems whose flush commits their journal and data, under
// a kernel that reports write-back errors to syncfs (5.8 on). Elsewhere
// (network and card file systems) each file is flushed alone.
bool file_system_flush_is_enough(int fd) {
  static const bool kernel_reports = [] {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  if (!kernel_reports) return false;
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether the batch holding a part file of `folder` is flushed with its file
// system; the answer for the last folder asked about is kept, since a batch's
// files mostly share their folders.
bool folder_flushed_whole(const fs::path& folder, int fd) {
  thread_local std::string last_folder;
  thread_local bool last_answer = false;
  if (!last_folder.empty() && folder.native() == last_folder) return last_answer;
  last_answer = file_system_flush_is_enough(fd);
  last_folder = folder.native();
  return last_answer;
}

// Opens a batch's part file, made new, for writing and, later, for reading
// it back; a folder missing is made first.
FileDescriptor open_part(const fs::path& part) {
  const auto open = [&part] {
    return FileDescriptor(
        ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  };
  FileDescriptor output = open();
  if (output.valid() || errno != ENOENT) return output;
  std::error_code error;
  fs::create_directories(part.parent_path(), error);
  if (error) {
    errno = error.value();
    return output;
  }
  return open();
}

// Writes a batch's part file whole; it stays open for the batch's flush and
// its read-back. A file of a block or more is sent on to the device now, by
// `writeback` when given, so that the writer need not wait for room in the
// device's queue. A smaller one waits for the batch's flush where the file
// system is flushed whole, which sends the batch's small files together, and
// is sent on now elsewhere.
Result<void> write_part(PartCopy& copy, const BlockCallback& on_block, FileDescriptor& input,
                        WritebackStarter* writeback, const std::atomic<bool>* cancel) {
  copy.output = open_part(copy.part);
  if (!copy.output.valid()) return last_system_error();
  const struct timespec read_from = now_on_the_clock();
  struct stat source_before {};
  if (::fstat(input.get(), &source_before) != 0) return last_system_error();
  const uint64_t length = static_cast<uint64_t>(std::max<off_t>(source_before.st_size, 0));
  // Room for a small file and one byte more: a read that stops short at the
  // file's length has found its end.
  std::vector<char> buffer(static_cast<size_t>(std::clamp<uint64_t>(length + 1, 4096, kBlockSize)));
  if (length >= buffer.size()) ::posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Xxh3 written_hash;
  uint64_t written = 0;
  for (;;) {
    const size_t size = TRY(copy_block(input.get(), copy.output.get(), buffer, written_hash));
    if (size == 0) break;
    written += size;
    if (on_block) on_block(size);
    if (written == length && size < buffer.size()) break;
    if (cancelled(cancel)) return Error(std::string(kCancelled));
  }
  struct stat source_after {};
  TRY(check_source_and_keep_its_time(input, source_before, written, copy.output, source_after));
  copy.source = source_state(source_after, written_hash.digest(), read_from);
  if (written >= kBlockSize && writeback != nullptr) {
    writeback->start(copy.output.get());
  } else if (written >= kBlockSize ||
             !folder_flushed_whole(copy.part.parent_path(), copy.output.get())) {
    ::sync_file_range(copy.output.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  copy.digest = written_hash.digest();
  copy.size = written;
  return {};
}

// Drops a durable part file's cached pages and reads it back from the device.
Result<void> read_back_part(PartCopy& copy, std::vector<char>& buffer) {
  ::posix_fadvise(copy.output.get(), 0, 0, POSIX_FADV_DONTNEED);
  FileHasher read_back(copy.output.get(), 0, buffer, &copy.part);
  TRY(read_back.read_to_end_of(copy.size));
  TRY(copy.output.close());
  if (read_back.digest() != copy.digest) return Error("checksum mismatch");
  return {};
}

// The read-back of one part file on the ring, into a slot that takes its
// file's length and one byte more: a read that stops short at the length has
// found the end.
struct RingRead {
  size_t index = 0;
  char* slot = nullptr;
  uint64_t done = 0;
  Xxh3 hash;
};

// Reads back the part files `which` of `copies` (none failed so far) as
// read_back_part does, on an io_uring ring. Gives back those it could not
// read: all of them where no ring is to be had (an older kernel, or a
// sandbox that refuses io_uring), and those left when the ring itself fails;
// the pool reads them then.
std::vector<size_t> read_back_on_ring(std::vector<PartCopy>& copies,
                                      const std::vector<size_t>& which,
                                      std::vector<Result<void>>& results) {
  if (which.empty()) return {};
  // Slots of one size, as many as fit the bytes allowed.
  uint64_t largest = 0;
  for (const size_t index : which) largest = std::max(largest, copies[index].size);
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
  // The files read now, by their index in `copies`.
  std::vector<bool> reading(copies.size(), false);
  const auto wanted = [&](const RingRead& read) {
    return std::min<uint64_t>(slot_size, copies[read.index].size + 1 - read.done);
  };
  const auto send = [&](std::unique_ptr<RingRead> read) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    // One read a file, and never more files than the ring's depth: a slot
    // is always free.
    if (sqe == nullptr) std::abort();
    io_uring_prep_read(sqe, copies[read->index].output.get(), read->slot,
                       static_cast<unsigned>(wanted(*read)), read->done);
    io_uring_sqe_set_data(sqe, read.release());
  };
  const auto finish = [&](const RingRead& read, Result<void> result) {
    PartCopy& copy = copies[read.index];
    if (result.has_value()) result = copy.output.close();
    if (result.has_value() && read.hash.digest() != copy.digest) {
      result = Error("checksum mismatch");
    }
    results[read.index] = std::move(result);
    reading[read.index] = false;
    free_slots.push_back(read.slot);
  };
  // A read done: the file finished or failed, or the rest asked for.
  const auto take = [&](std::unique_ptr<RingRead> read, int got) {
    if (got == -EINTR || got == -EAGAIN) return send(std::move(read));
    if (got < 0) return finish(*read, system_error_text(-got));
    // The end of the file; short of its length, the digest tells.
    if (got == 0) return finish(*read, {});
    const PartCopy& copy = copies[read->index];
    const bool short_read = static_cast<uint64_t>(got) < wanted(*read);
    std::span<char> bytes(read->slot, static_cast<size_t>(got));
    filter_read_back(copy.part, bytes);
    read->hash.update(bytes.data(), bytes.size());
    read->done += static_cast<uint64_t>(got);
    // Past the length the digests differ already.
    if (read->done > copy.size || (read->done == copy.size && short_read)) {
      return finish(*read, {});
    }
    send(std::move(read));
  };

  size_t next = 0;
  for (;;) {
    while (next < which.size() && !free_slots.empty()) {
      const size_t index = which[next++];
      ::posix_fadvise(copies[index].output.get(), 0, 0, POSIX_FADV_DONTNEED);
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
      // and never used again; their files, and those not begun, go to the
      // pool.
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

std::string folder_key(const fs::path& folder) {
  std::string key = folder.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The walk of jpeg_image_offset over a file or bytes in memory; `read(position,
// out, size)` tells whether all `size` bytes at `position` could be read.
template <typename Read>
std::optional<uint64_t> walk_jpeg_segments(const Read& read) {
  unsigned char header[4];
  if (!read(0, header, 2) || header[0] != 0xFF || header[1] != 0xD8) return std::nullopt;
  uint64_t position = 2;
  for (;;) {
    if (!read(position, header, 4)) return std::nullopt;
    if (header[0] != 0xFF) return std::nullopt;
    if (header[1] == 0xDA) return position;
    position += 2 + ((static_cast<uint64_t>(header[2]) << 8) | header[3]);
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
  }
}

bool has_jpeg_extension(const fs::path& path) {
  const std::string extension = extension_of(path.filename().native());
  return extension == "jpg" || extension == "jpeg";
}

// The length of the image data of a file of `length` bytes whose start-of-scan
// marker is at `offset`.
uint64_t image_length(uint64_t offset, uint64_t length) {
  return offset <= length ? length - offset : 0;
}

std::optional<uint64_t> image_data_length(const fs::path& path, uint64_t length) {
  const auto offset = jpeg_image_offset(path);
  if (!offset) return std::nullopt;
  return image_length(*offset, length);
}

std::vector<FolderIndexEntry> list_folder(const fs::path& folder) {
  std::vector<FolderIndexEntry> entries;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) continue;
    FolderIndexEntry entry{path, static_cast<uint64_t>(info.st_size), std::nullopt};
    if (has_jpeg_extension(path)) entry.image_data_length = image_data_length(path, entry.size);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

Result<uint64_t> hash_file(const fs::path& path) { return hash_file_from(path, 0); }

Result<uint64_t> hash_file_from(const fs::path& path, uint64_t offset) {
  return hash_from(path, offset, std::nullopt);
}

uint64_t remove_part_files(const fs::path& folder) {
  uint64_t removed = 0;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (!is_part_file_name(path.filename().native())) continue;
    // Only plain files: a folder or a link of that name is not ours.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

// Takes the flock `operation` on the open folder, through interruptions:
// 0, or the errno of the failure.
int lock_folder(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Whether a file can be made in `folder`: made (without a name where the
// file system can, else under a part file's name) and removed at once.
Result<void> check_writable(const fs::path& folder) {
  FileDescriptor unnamed(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed.valid()) return {};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    return last_system_error();
  }
  const fs::path probe = part_path(folder / ".write-check", PartName::hidden);
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileDescriptor named(
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    if (named.valid()) {
      named.reset();
      ::unlink(probe.c_str());
      return {};
    }
    // One left by a killed import: this one holds the lock now.
    if (errno != EEXIST) break;
    ::unlink(probe.c_str());
  }
  return last_system_error();
}

}  // namespace

FolderLock::Outcome FolderLock::take(const fs::path& folder, FolderLock& lock,
                                     std::string* failure) {
  const auto cannot_write = [&](const std::string& text) {
    if (failure != nullptr) *failure = text;
    return Outcome::cannot_write;
  };
  // A shared lock on a folder above: false when another import holds that
  // folder itself. A folder that cannot be opened or locked is passed over.
  const auto share = [&](const fs::path& above) {
    FileDescriptor handle(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle.valid()) return true;
    const int failed = lock_folder(handle.get(), LOCK_SH);
    if (failed == 0) lock.above_.push_back(std::move(handle));
    return failed != EWOULDBLOCK;
  };
  std::vector<fs::path> missing;
  fs::path existing = folder;
  for (; !existing.empty() && !entry_exists(existing); existing = existing.parent_path()) {
    missing.insert(missing.begin(), existing);
    if (existing == existing.parent_path()) break;
  }
  // The folders above that exist, as the file system sees them (links
  // followed), before anything is made: any number of imports into folders
  // beside each other hold them together.
  std::error_code error;
  if (!existing.empty()) {
    const fs::path real = fs::canonical(existing, error);
    if (!error) {
      fs::path up = missing.empty() ? real.parent_path() : real;
      for (; !up.empty(); up = up.parent_path()) {
        if (!share(up)) return Outcome::held_elsewhere;
        if (up == up.parent_path()) break;
      }
    }
  }
  fs::create_directories(folder, error);
  if (error) return cannot_write(error.message());
  lock.created_ = missing;
  if (!missing.empty()) missing.pop_back();  // the folder itself
  for (const fs::path& made : missing) {
    if (!share(made)) return Outcome::held_elsewhere;
  }
  FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid()) return cannot_write(last_system_error().message);
  const int failed = lock_folder(handle.get(), LOCK_EX);
  if (failed == EWOULDBLOCK) return Outcome::held_elsewhere;
  if (failed == 0) lock.handle_ = std::move(handle);
  // Under the lock, so that no other import's file is taken for the check's.
  if (auto writable = check_writable(folder); !writable.has_value()) {
    return cannot_write(writable.error().message);
  }
  return failed == 0 ? Outcome::locked : Outcome::unavailable;
}

FolderLock::~FolderLock() {
  // Removed while the lock is still held, so that no other import has begun
  // writing there; a folder something was written into stays.
  for (auto folder = created_.rbegin(); folder != created_.rend(); ++folder) {
    if (::rmdir(folder->c_str()) != 0) break;
  }
}

Result<void> copy_verified(const fs::path& source, const fs::path& destination, bool overwrite,
                           const BlockCallback& on_block, const CopyOptions& options) {
  const fs::path parent = destination.parent_path();
  if (parent.empty() || !destination.has_filename()) return Error("no parent");
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return Error(error.message());

  const fs::path part = part_path(destination, PartName::hidden);
  FileDescriptor input = TRY(open_regular_file(source, false));
  bool created = false;
  auto copied = copy_into_part(part, destination, overwrite, on_block, input, options, created);
  // A part file that could not be made new is another writer's: it stays.
  if (!copied.has_value() && created) ::unlink(part.c_str());
  return copied;
}

Result<FileDescriptor> open_regular_file(const fs::path& path, bool follow_link,
                                         struct stat* info) {
  // Without waiting: a pipe opened for reading would wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  FileDescriptor file(::open(path.c_str(), flags));
  if (!file.valid()) {
    if (errno == ELOOP && !follow_link) return Error("not a regular file");
    return last_system_error();
  }
  struct stat own {};
  struct stat& state = info != nullptr ? *info : own;
  if (::fstat(file.get(), &state) != 0) return last_system_error();
  if (!S_ISREG(state.st_mode)) return Error("not a regular file");
  // The flag stays: it has no effect on a regular file, whose reads wait
  // for the device as they would without it (open(2)), and clearing it
  // would cost a call for every file of a card.
  return file;
}

SourceState source_state(const struct stat& info, uint64_t digest, struct timespec read_from) {
  SourceState state;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  state.size = info.st_size;
  state.modified = info.st_mtim;
  state.changed = info.st_ctim;
  state.digest = digest;
  state.read_from = read_from;
  return state;
}

namespace {

// File times are given by a clock that moves in ticks (a few milliseconds,
// two seconds on FAT), and a network file system may take them from another
// computer's clock: a file whose times come this close to the moment it was
// read could have changed since without its times telling.
constexpr time_t kCoarseTimes = 3;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool near_or_after(const struct timespec& time, const struct timespec& moment) {
  return time.tv_sec >= moment.tv_sec - kCoarseTimes;
}

// The words for what differs between `state` and `now`.
std::string changes(const SourceState& state, const struct stat& now) {
  std::string words;
  const auto add = [&](const char* word) {
    if (!words.empty()) words += ", ";
    words += word;
  };
  if (now.st_dev != state.device || now.st_ino != state.inode || !S_ISREG(now.st_mode)) {
    add("file identity");
  }
  if (now.st_size != state.size) add("size");
  if (!same_time(now.st_mtim, state.modified)) add("modification time");
  if (!same_time(now.st_ctim, state.changed)) add("change time");
  return words;
}

}  // namespace

Result<std::string> source_change(const fs::path& path, const SourceState& state, bool rehash) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return last_system_error();
  std::string changed = changes(state, now);
  if (!changed.empty() || !rehash) return changed;
  if (!near_or_after(state.modified, state.read_from) &&
      !near_or_after(state.changed, state.read_from)) {
    return changed;
  }
  auto digest = hash_from(path, 0, static_cast<uint64_t>(state.size), nullptr, &now);
  if (!digest.has_value()) return std::move(digest).error();
  if (::lstat(path.c_str(), &now) != 0) return last_system_error();
  changed = changes(state, now);
  if (digest.value() != state.digest) changed += changed.empty() ? "content" : ", content";
  return changed;
}

// Files waiting beyond this many are started by their writer, which then
// waits for the device as it would without the thread. Each waiting file
// holds a descriptor.
constexpr size_t kWritebackQueued = 16;

WritebackStarter::WritebackStarter() {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } catch (const std::system_error&) {
  }
}

void WritebackStarter::start(int fd) {
  if (thread_.joinable()) {
    FileDescriptor own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    bool queued = false;
    if (own.valid()) {
      const std::lock_guard lock(mutex_);
      if (queue_.size() < kWritebackQueued) {
        queue_.push_back(std::move(own));
        queued = true;
      }
    }
    if (queued) {
      wake_.notify_one();
      return;
    }
  }
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void WritebackStarter::run(std::stop_token stop) {
  std::vector<FileDescriptor> taken;
  std::unique_lock lock(mutex_);
  while (wake_.wait(lock, stop, [&] { return !queue_.empty(); })) {
    taken.swap(queue_);
    lock.unlock();
    for (FileDescriptor& file : taken) {
      if (stop.stop_requested()) break;
      ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    taken.clear();
    lock.lock();
  }
}

Result<void> write_part_file(const fs::path& source, const fs::path& destination, bool overwrite,
                             const BlockCallback& on_block, PartCopy& copy,
                             WritebackStarter* writeback, const std::atomic<bool>* cancel) {
  const fs::path parent = destination.parent_path();
  if (parent.empty() || !destination.has_filename()) return Error("no parent");
  copy.destination = destination;
  copy.part = part_path(destination, PartName::hidden);
  copy.overwrite = overwrite;
  auto opened = open_regular_file(source, false);
  if (!opened.has_value()) return std::move(opened).error();
  FileDescriptor input = std::move(opened).value();
  auto written = write_part(copy, on_block, input, writeback, cancel);
  if (!written.has_value()) {
    // A part file that could not be made new is another writer's: it stays.
    const bool made_here = copy.output.valid();
    copy.output.reset();
    if (made_here) ::unlink(copy.part.c_str());
  }
  return written;
}

// The text of a path's folder: all of it before the last "/".
std::string_view parent_text(const fs::path& path) {
  const std::string_view text = path.native();
  const size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
}

// Runs `step(i, buffer)` for every index below `count` on a small pool of
// threads, each taking the next index; `buffer` is the thread's own, of
// `block` bytes.
template <typename Step>
void on_pool(size_t count, size_t block, const Step& step) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    std::vector<char> buffer(block);
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) step(i, buffer);
  };
  run_on_threads(std::min<size_t>(kFlushThreads, count), work);
}

FlushedBatch flush_part_files(std::vector<PartCopy>& copies, BatchFlush flush) {
  FlushedBatch batch;
  batch.results.resize(copies.size());
  // The first part file was opened before any file of the batch was written:
  // a flush through it reports the write errors of all of them. After an
  // error each file is flushed alone, to find whose it was.
  if (flush == BatchFlush::file_system && !copies.empty()) {
    const int first = copies.front().output.get();
    struct stat info {};
    if (file_system_flush_is_enough(first) && ::fstat(first, &info) == 0 && ::syncfs(first) == 0) {
      batch.device = info.st_dev;
    }
  }
  // A part file flushed with its file system needs no flush of its own. It
  // was made in its folder, on the folder's file system: one look a folder.
  std::vector<size_t> alone;
  std::string_view folder;
  bool on_device = false;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (batch.device) {
      const std::string_view parent = parent_text(copies[i].part);
      if (i == 0 || parent != folder) {
        struct stat info {};
        folder = parent;
        on_device = ::fstat(copies[i].output.get(), &info) == 0 && info.st_dev == *batch.device;
      }
      if (on_device) continue;
    }
    alone.push_back(i);
  }
  // Several flushes of single files under way at once.
  on_pool(alone.size(), 0, [&](size_t k, std::vector<char>&) {
    if (::fsync(copies[alone[k]].output.get()) != 0) batch.results[alone[k]] = last_system_error();
  });
  return batch;
}

CommittedBatch check_and_rename_part_files(std::vector<PartCopy>& copies, FlushedBatch flushed) {
  CommittedBatch batch;
  std::vector<Result<void>>& results = batch.results;
  results = std::move(flushed.results);
  results.resize(copies.size());
  // The files of a batch are small: a smaller block keeps the pool's memory
  // low, and one no larger than the batch's largest file (and the byte past
  // its end) spares a new thread the pages it would not use.
  uint64_t largest = 0;
  for (const PartCopy& copy : copies) largest = std::max(largest, copy.size);
  const auto block = static_cast<size_t>(std::min<uint64_t>(largest + 1, kBatchReadBlock));
  std::vector<size_t> small;
  std::vector<size_t> large;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (results[i].has_value()) (copies[i].size < kRingReadLength ? small : large).push_back(i);
  }
  for (const size_t left : read_back_on_ring(copies, small, results)) large.push_back(left);
  on_pool(large.size(), block, [&](size_t k, std::vector<char>& buffer) {
    results[large[k]] = read_back_part(copies[large[k]], buffer);
  });
  for (size_t i = 0; i < copies.size(); ++i) {
    for (const size_t before : copies[i].after) {
      if (results[i].has_value() && before < i && !results[before].has_value()) {
        copies[i].output.reset();
        results[i] = Error(std::string(kPhotoFileFailed));
      }
    }
    if (results[i].has_value()) {
      results[i] = rename_part(copies[i].part, copies[i].destination, copies[i].overwrite);
    }
    if (!results[i].has_value()) ::unlink(copies[i].part.c_str());
  }
  batch.flushed_device = flushed.device;
  return batch;
}

CommittedBatch commit_part_files(std::vector<PartCopy>& copies, BatchFlush flush) {
  return check_and_rename_part_files(copies, flush_part_files(copies, flush));
}

std::optional<uint64_t> jpeg_image_offset(const fs::path& path) {
  auto opened = open_regular_file(path);
  if (!opened.has_value()) return std::nullopt;
  const FileDescriptor input = std::move(opened).value();
  return walk_jpeg_segments([&input](uint64_t position, unsigned char* out, size_t size) {
    return ::pread(input.get(), out, size, static_cast<off_t>(position)) ==
           static_cast<ssize_t>(size);
  });
}

std::optional<uint64_t> jpeg_image_offset_in(std::span<const uint8_t> bytes) {
  return walk_jpeg_segments([bytes](uint64_t position, unsigned char* out, size_t size) {
    if (position > bytes.size() || bytes.size() - position < size) return false;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), size, out);
    return true;
  });
}

bool same_jpeg_image(const fs::path& a, const fs::path& b) {
  const auto offset_a = jpeg_image_offset(a);
  const auto offset_b = jpeg_image_offset(b);
  if (!offset_a || !offset_b) return false;
  const auto length_a = file_length(a);
  const auto length_b = file_length(b);
  if (!length_a.has_value() || !length_b.has_value()) return false;
  if (image_length(*offset_a, length_a.value()) != image_length(*offset_b, length_b.value())) {
    return false;
  }
  const auto hash_a = hash_file_from(a, *offset_a);
  const auto hash_b = hash_file_from(b, *offset_b);
  return hash_a.has_value() && hash_b.has_value() && hash_a.value() == hash_b.value();
}

bool same_content(const fs::path& a, const fs::path& b) {
  return compare_content(a, b) != ContentMatch::different;
}

namespace {

// The digest of the file that `info` describes, and the clock from before
// it was read; a file changed since `info` fails.
Result<uint64_t> digest_of(const fs::path& path, const struct stat& info, PrefetchedDigests* known,
                           struct timespec& read_from) {
  if (known != nullptr) {
    if (const auto digest = known->take(path, info, &read_from)) return *digest;
  }
  read_from = now_on_the_clock();
  return hash_from(path, 0, static_cast<uint64_t>(info.st_size),
                   known != nullptr ? known->cancel() : nullptr, &info);
}

}  // namespace

bool PrefetchedDigests::hash_ahead(const fs::path& path, std::optional<uint64_t> size) {
  {
    const std::lock_guard lock(mutex_);
    const auto [found, inserted] = entries_.try_emplace(path.native());
    if (!inserted) return found->second.ready;
  }
  // A comparison waiting for this file goes on, with or without its digest.
  const auto finish = [&](std::optional<Entry> done) {
    {
      const std::lock_guard lock(mutex_);
      if (done) {
        entries_[path.native()] = *done;
      } else {
        entries_.erase(path.native());
      }
    }
    hashed_.notify_all();
    return done.has_value();
  };
  const struct timespec read_from = now_on_the_clock();
  struct stat before {};
  auto opened = open_regular_file(path, true, &before);
  if (!opened.has_value()) return finish(std::nullopt);
  const FileDescriptor input = std::move(opened).value();
  const auto length = static_cast<uint64_t>(before.st_size);
  if (size && length != *size) return finish(std::nullopt);
  FileHasher hasher(input.get(), 0, thread_hash_buffer(), nullptr, cancel_);
  if (length >= kBlockSize) ::posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!hasher.read_to_end_of(length).has_value()) return finish(std::nullopt);
  struct stat after {};
  if (::fstat(input.get(), &after) != 0 || !same_file_state(before, after)) {
    return finish(std::nullopt);
  }
  if (hasher.done() != static_cast<uint64_t>(after.st_size)) return finish(std::nullopt);
  return finish(Entry{after, hasher.digest(), read_from, true});
}

std::optional<uint64_t> PrefetchedDigests::take(const fs::path& path, const struct stat& info,
                                                struct timespec* read_from) {
  Entry entry;
  {
    std::unique_lock lock(mutex_);
    auto found = entries_.find(path.native());
    while (found != entries_.end() && !found->second.ready) {
      hashed_.wait(lock);
      found = entries_.find(path.native());
    }
    if (found == entries_.end()) return std::nullopt;
    entry = found->second;
    entries_.erase(found);
  }
  if (!same_file_state(entry.state, info)) return std::nullopt;
  if (read_from != nullptr) *read_from = entry.read_from;
  return entry.digest;
}

ContentMatch compare_content(const fs::path& a, const fs::path& b, PrefetchedDigests* known,
                             SourceState* a_state) {
  struct stat info_a {};
  struct stat info_b {};
  if (::stat(a.c_str(), &info_a) == 0 && ::stat(b.c_str(), &info_b) == 0 &&
      info_a.st_size == info_b.st_size) {
    const auto length = static_cast<uint64_t>(info_a.st_size);
    // Large files are hashed side by side: a card and a library are usually
    // on different devices, and hashing keeps a core busy.
    std::optional<Result<uint64_t>> hash_b;
    std::optional<std::jthread> helper;
    struct timespec read_from_b {};
    if (length >= kParallelHashSize) {
      try {
        helper.emplace([&] { hash_b.emplace(digest_of(b, info_b, known, read_from_b)); });
      } catch (const std::system_error&) {
        // No thread to be had: hash one after the other.
      }
    }
    struct timespec read_from_a {};
    const auto hash_a = digest_of(a, info_a, known, read_from_a);
    if (helper) {
      helper->join();
    } else {
      hash_b.emplace(digest_of(b, info_b, known, read_from_b));
    }
    if (hash_a.has_value() && hash_b->has_value() && hash_a.value() == hash_b->value()) {
      if (a_state != nullptr) *a_state = source_state(info_a, hash_a.value(), read_from_a);
      return ContentMatch::same_bytes;
    }
  }
  return same_jpeg_image(a, b) ? ContentMatch::same_image : ContentMatch::different;
}

const std::vector<FolderIndexEntry>& FolderIndexCache::index_of(const fs::path& folder) {
  const std::string key = folder_key(folder);
  auto found = indexes_.find(key);
  if (found == indexes_.end()) found = indexes_.emplace(key, list_folder(folder)).first;
  return found->second;
}

bool FolderIndexCache::missing_at_first_look(const fs::path& folder) {
  const auto [found, inserted] = missing_.try_emplace(folder.native(), false);
  if (inserted) {
    struct stat info {};
    found->second = ::lstat(folder.c_str(), &info) != 0 && errno == ENOENT;
  }
  return found->second;
}

std::vector<const FolderIndexEntry*> FolderIndexCache::entries_with_stem(const fs::path& folder,
                                                                         std::string_view stem) {
  const std::vector<FolderIndexEntry>& index = index_of(folder);
  const std::string key = folder_key(folder);
  auto found = stems_.find(key);
  if (found == stems_.end()) {
    std::unordered_map<std::string, std::vector<size_t>> by_stem;
    for (size_t i = 0; i < index.size(); ++i) {
      const std::string name = path_to_text(index[i].path.filename());
      if (classify_file(name) == FileKind::unsupported) continue;
      by_stem[unicode_lower(split_stem(name).first)].push_back(i);
    }
    found = stems_.emplace(key, std::move(by_stem)).first;
  }
  std::vector<const FolderIndexEntry*> entries;
  const auto matches = found->second.find(unicode_lower(stem));
  if (matches == found->second.end()) return entries;
  for (const size_t i : matches->second) entries.push_back(&index[i]);
  return entries;
}

std::optional<std::string> find_other_name(const fs::path& folder, const GroupMember& member,
                                           FolderIndexCache& cache) {
  const std::string suffix = unicode_lower(member.suffix);
  std::optional<uint64_t> member_image_length;
  if (suffix == ".jpg" || suffix == ".jpeg") {
    if (const auto length = file_length(member.path); length.has_value()) {
      member_image_length = image_data_length(member.path, length.value());
    }
  }
  for (const FolderIndexEntry& entry : cache.index_of(folder)) {
    const bool candidate =
        entry.size == member.size || (member_image_length && entry.image_data_length &&
                                      *member_image_length == *entry.image_data_length);
    if (!candidate) continue;
    const std::string name = path_to_text(entry.path.filename());
    const std::string lower = unicode_lower(name);
    if (!lower.ends_with(suffix) || lower.size() == suffix.size()) continue;
    if (!same_content(member.path, entry.path)) continue;
    // Cut from the name the shortest ending whose lower case is the suffix;
    // the name's own letters may be in another case than the member's.
    const std::u32string points = to_code_points(name);
    for (size_t keep = points.size(); keep-- > 0;) {
      const std::string tail = to_utf8(std::u32string_view(points).substr(keep));
      if (unicode_lower(tail) == suffix) {
        if (keep == 0) break;
        return to_utf8(std::u32string_view(points).substr(0, keep));
      }
      if (tail.size() > 4 * suffix.size() + 4) break;
    }
    return lower.substr(0, lower.size() - suffix.size());
  }
  return std::nullopt;
}

void set_read_back_filter(ReadBackFilter filter) { read_back_filter() = std::move(filter); }

}  // namespace trovana
