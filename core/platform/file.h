// The engine's files, one layer over the system's calls: every open, read,
// write, flush, rename and look at a file's state goes through here. Each
// system has its implementation beside the others (platform/linux,
// platform/windows); nothing of either shows in this header but the type of
// a file's handle, kept private.
//
// Errors carry the system's own text, and a code that compares with
// std::errc (Error::is), so that the callers can tell a missing file or an
// existing name apart on every system.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trovana {

#ifdef _WIN32
using NativeFile = void*;
#else
using NativeFile = int;
#endif

// A moment, as seconds and nanoseconds since 1970-01-01 00:00 UTC (the
// seconds negative before it).
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// The system's clock now, as a FileTime.
FileTime clock_now();

// What identifies a file while it exists: its file system (device) and its
// number there (inode, or file index).
struct FileId {
  uint64_t device = 0;
  uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

enum class EntryKind { regular, folder, link, other };

// A file's state, as one look at it found it.
struct FileInfo {
  FileId id;
  EntryKind kind = EntryKind::other;
  uint64_t size = 0;
  FileTime modified;
  // When the file's data or state last changed (a rename, a new time, new
  // permissions all move it): the inode change time, or the file's change
  // time on Windows.
  FileTime changed;
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// The state of the entry `path` names: with `follow_link` false, a link is
// described itself (kind link) rather than what it points at.
Result<FileInfo> file_info(const std::filesystem::path& path, bool follow_link = true);

// The permission bits (the POSIX mode's 07777) of the file at `path`, links
// followed: nothing where the system has no such bits.
Result<std::optional<unsigned>> file_permissions(const std::filesystem::path& path);

// Something (a file, a folder, a link, even a dangling one) has this name.
bool entry_exists(const std::filesystem::path& path);

// The name under which a library that opens files by narrow name (fopen)
// finds `path`: the path itself on Linux; on Windows its text in the ANSI
// code page, which such a library is read in, or its short (8.3) name when
// that page cannot hold it.
std::string narrow_open_name(const std::filesystem::path& path);

// The length of the file at `path`, links followed.
Result<uint64_t> file_length(const std::filesystem::path& path);

// The whole file as bytes.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// A file's times for dating it: its modification time and, where the file
// system keeps one, its creation (birth) time.
struct FileDates {
  FileTime modified;
  std::optional<FileTime> created;
};
Result<FileDates> file_dates(const std::filesystem::path& path);

// An open file, closed when the object goes. Move-only.
class File {
 public:
  // A regular file opened for reading, without ever waiting in the open (a
  // pipe opened for reading would wait for a writer): anything else fails
  // with "not a regular file", and so does a link when `follow_link` is
  // false. `info`, when given, gets the file's state as opened. Reads wait
  // for the device as usual.
  static Result<File> open_regular(const std::filesystem::path& path, bool follow_link = true,
                                   FileInfo* info = nullptr);
  // Any file opened plainly for reading.
  static Result<File> open_for_reading(const std::filesystem::path& path);

  enum class Access { write, read_write };
  // A new file: fails with the system's "File exists" (Error::is
  // std::errc::file_exists) when the name is taken, whatever by. Without
  // `permissions` the file gets the system's default (0666 less the umask);
  // with them, exactly those bits (made private first, then set), where the
  // system has such bits.
  static Result<File> create_new(const std::filesystem::path& path, Access access = Access::write,
                                 std::optional<unsigned> permissions = std::nullopt);
  // A file opened for writing, made when missing and emptied when not;
  // `permissions` as for create_new.
  static Result<File> create_or_truncate(const std::filesystem::path& path,
                                         std::optional<unsigned> permissions = std::nullopt);

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  bool is_open() const;

  // Reads up to `size` bytes at the current position; 0 at the end.
  Result<size_t> read(char* buffer, size_t size);
  // Reads up to `size` bytes at `offset`, leaving the position; 0 at the end.
  Result<size_t> read_at(char* buffer, size_t size, uint64_t offset) const;
  // Writes all of `data` at the current position; a write that accepts
  // nothing fails.
  Result<void> write_all(std::string_view data);
  // Writes all of `data` at `offset`.
  Result<void> write_at(std::string_view data, uint64_t offset);

  // The state of the open file.
  Result<FileInfo> info() const;

  // Makes the file's data and state durable (fsync, FlushFileBuffers).
  Result<void> flush();
  // Makes the file's data durable, and of its state only what reading the
  // data back needs (fdatasync).
  Result<void> flush_data();

  // Hints, which a system may ignore (they then do nothing and return true
  // or nothing):
  // Starts sending the bytes [offset, offset + length) to the device, the
  // rest of the file when `length` is 0, without waiting. False when the
  // system refused.
  bool start_write_back(uint64_t offset = 0, uint64_t length = 0);
  // Sends the range to the device and waits until it is there (not a flush:
  // the file's state and the device's own cache are not covered). False
  // when the system refused; the caller then relies on a flush.
  bool wait_write_back(uint64_t offset, uint64_t length);
  // Drops the range's pages from the system's cache, so that the next read
  // comes from the device (the whole file when `length` is 0).
  void drop_cached(uint64_t offset = 0, uint64_t length = 0);
  // The file is about to be read front to back.
  void will_read_sequentially();

  // Sets the file's modification time; its access time stays.
  Result<void> set_modified(FileTime time);

  // Closes now: a failed close can be the first report of a lost write.
  Result<void> close();
  // Closes, ignoring any error.
  void reset();

  // A second handle on the same open file, closed on its own.
  Result<File> duplicate() const;

 private:
  friend struct FileAccess;  // the platform's own code reaches the handle
  explicit File(NativeFile handle) : handle_(handle) {}
#ifdef _WIN32
  NativeFile handle_ = nullptr;
#else
  NativeFile handle_ = -1;
#endif
};

// Reads a file back as its storage device holds it, past the system's
// cache: the read-back of a copy after its flush.
class DeviceReader {
 public:
  // The file at `path`, opened to be read back. The caller drops the
  // cached pages of what it reads back (File::drop_cached on its writer)
  // where the system reads through its cache.
  static Result<DeviceReader> open(const std::filesystem::path& path);
  // `file`, written and flushed by the caller and named `path`, read back:
  // through `file` itself, its cached pages dropped here (Linux), or
  // through a handle of its own that bypasses the cache.
  static Result<DeviceReader> of(File& file, const std::filesystem::path& path);

  DeviceReader(DeviceReader&&) noexcept = default;
  DeviceReader& operator=(DeviceReader&&) noexcept = default;

  // Reads up to `size` bytes at `offset`; 0 at the end of the file.
  Result<size_t> read_at(char* buffer, size_t size, uint64_t offset) const;

 private:
  DeviceReader() = default;
  File& file() const { return borrowed_ != nullptr ? *borrowed_ : const_cast<File&>(own_); }
  File own_;
  File* borrowed_ = nullptr;
  // Where reads bypass the cache: the unit of their offsets and lengths,
  // found once when the file is opened.
  [[maybe_unused]] size_t sector_ = 0;
};

// One file of a batch read back together: open, written and flushed, named
// `path`, expected to hold `length` bytes.
struct DeviceReadJob {
  File* file = nullptr;
  const std::filesystem::path* path = nullptr;
  uint64_t length = 0;
};

// Each block read back: the job's index and the bytes.
using ReadBackBlock = std::function<void(size_t job, std::span<char> block)>;
// The end of a job's reading: nothing, or the system's error.
using ReadBackEnd = std::function<void(size_t job, Result<void> result)>;

// Reads back the files of `jobs` from the device, many at once from one
// thread where the system can (an io_uring ring on Linux), their cached
// pages dropped first. Each file is read from its start to its end, or to
// one byte past `length` (a longer file still shows): every block goes to
// `on_block` in the file's order, then its outcome to `on_end`, all on the
// calling thread. Returns the jobs it did not read: none; all where the
// system has no such way; those left when the way failed. The caller reads
// them itself through a DeviceReader.
std::vector<size_t> read_back_together(std::span<const DeviceReadJob> jobs,
                                       const ReadBackBlock& on_block, const ReadBackEnd& on_end);

// Renames `from` to `to`, replacing what `to` names.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` to `to` when nothing has the name `to`: fails with
// std::errc::file_exists otherwise, also when it appears at the last moment
// where the file system has a rename that never replaces.
Result<void> rename_not_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to);
// Removes a file (never a folder).
Result<void> remove_file(const std::filesystem::path& path);
// Removes a folder when it is empty.
Result<void> remove_empty_folder(const std::filesystem::path& path);

}  // namespace trovana
