#include "transfer/fsops.h"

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
#include "platform/file.h"
#include "platform/folder.h"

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
// Part files below this length are read back together (read_back_together:
// many reads at once from one thread, where the system has a way), the
// others on the pool.
constexpr uint64_t kTogetherReadLength = kBatchReadBlock;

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
// `Source` reads at an offset: a File, or a DeviceReader for a read-back.
// `part`, when given, names the part file read back, for the test seam.
template <typename Source>
class FileHasher {
 public:
  FileHasher(const Source& source, uint64_t from, std::vector<char>& buffer,
             const fs::path* part = nullptr, const std::atomic<bool>* cancel = nullptr)
      : source_(source), done_(from), buffer_(buffer), part_(part), cancel_(cancel) {}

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
      const size_t got = TRY(source_.read_at(buffer_.data(), want, done_));
      if (got == 0) return {};  // a part file shorter than written: the digests differ
      std::span<char> block(buffer_.data(), got);
      if (part_ != nullptr) filter_read_back(*part_, block);
      hash_.update(block.data(), block.size());
      done_ += got;
      if (length && done_ == *length && got < want) return {};
    }
  }

  const Source& source_;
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
                           const FileInfo* expected = nullptr) {
  FileInfo opened;
  File input = TRY(File::open_regular(path, true, &opened));
  if (expected != nullptr && *expected != opened) return Error("changed while it was read");
  if (!length || *length >= kBlockSize) input.will_read_sequentially();
  FileHasher hasher(input, offset, thread_hash_buffer(), nullptr, cancel);
  TRY(length ? hasher.read_to_end_of(*length) : hasher.read_up_to());
  return hasher.digest();
}

// Reads the next block of `input` into `buffer`, adds it to `hash` and writes
// it to `output`: the block's size, 0 at the end of the input.
Result<size_t> copy_block(File& input, File& output, std::vector<char>& buffer, Xxh3& hash) {
  const size_t size = TRY(input.read(buffer.data(), buffer.size()));
  if (size == 0) return size_t{0};
  hash.update(buffer.data(), size);
  TRY(output.write_all(std::string_view(buffer.data(), size)));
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
Result<void> check_source_and_keep_its_time(const File& input, const FileInfo& source_before,
                                            uint64_t written, File& output, FileInfo& source_info) {
  source_info = TRY(input.info());
  if (source_info.size != source_before.size || source_info.modified != source_before.modified) {
    return Error("source changed during the copy");
  }
  if (written != source_info.size) return Error("source ended early");
  return output.set_modified(source_info.modified);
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
                            const BlockCallback& on_block, File& input, const CopyOptions& options,
                            bool& created) {
  File output = TRY(File::create_new(part));
  created = true;
  input.will_read_sequentially();
  // What the source looked like before the first read: the copy must end up
  // with exactly that, or the original could be deleted for a partial copy.
  const FileTime read_from = clock_now();
  const FileInfo source_before = TRY(input.info());

  const DeviceReader check = TRY(DeviceReader::open(part));
  std::vector<char> buffer(kBlockSize);
  FileHasher read_back(check, 0, buffer, &part);
  Xxh3 written_hash;

  uint64_t written = 0;
  uint64_t sent = 0;  // [read-back done, sent) is on its way to the device
  bool by_window = true;
  for (;;) {
    if (cancelled(options.cancel)) return Error(std::string(kCancelled));
    const size_t size = TRY(copy_block(input, output, buffer, written_hash));
    if (size == 0) break;
    written += size;
    if (on_block) on_block(size);
    if (!by_window || written - sent < kWritebackWindow) continue;

    const uint64_t previous = read_back.done();
    if (!output.start_write_back(sent, written - sent)) {
      by_window = false;  // not supported here: everything is checked after the flush
      continue;
    }
    if (sent > previous) {
      if (!output.wait_write_back(previous, sent - previous)) {
        by_window = false;
        continue;
      }
      output.drop_cached(previous, sent - previous);
      TRY(read_back.read_up_to(sent));
    }
    sent = written;
  }

  FileInfo source_after;
  TRY(check_source_and_keep_its_time(input, source_before, written, output, source_after));
  if (options.source != nullptr) {
    *options.source = source_state(source_after, written_hash.digest(), read_from);
  }
  // The flush covers the data and the time just set.
  TRY(output.flush());
  // The data is on the device: drop the cached pages so that the read-back
  // comes from there.
  output.drop_cached();
  TRY(output.close());
  input.reset();
  TRY(read_back.read_up_to());
  if (read_back.digest() != written_hash.digest()) return Error("checksum mismatch");
  return rename_part(part, destination, overwrite);
}

// Whether the batch holding a part file of `folder` is flushed with its file
// system; the answer for the last folder asked about is kept, since a batch's
// files mostly share their folders.
bool folder_flushed_whole(const fs::path& folder, const File& file) {
  thread_local fs::path::string_type last_folder;
  thread_local bool last_answer = false;
  if (!last_folder.empty() && folder.native() == last_folder) return last_answer;
  last_answer = file_system_flush_is_enough(file);
  last_folder = folder.native();
  return last_answer;
}

// Opens a batch's part file, made new, for writing and, later, for reading
// it back; a folder missing is made first.
Result<File> open_part(const fs::path& part) {
  auto output = File::create_new(part, File::Access::read_write);
  if (output.has_value() || !output.error().is(std::errc::no_such_file_or_directory)) {
    return output;
  }
  std::error_code error;
  fs::create_directories(part.parent_path(), error);
  if (error) return Error(error.message(), error);
  return File::create_new(part, File::Access::read_write);
}

// Writes a batch's part file whole; it stays open for the batch's flush and
// its read-back. A file of a block or more is sent on to the device now, by
// `writeback` when given, so that the writer need not wait for room in the
// device's queue. A smaller one waits for the batch's flush where the file
// system is flushed whole, which sends the batch's small files together, and
// is sent on now elsewhere.
Result<void> write_part(PartCopy& copy, const BlockCallback& on_block, File& input,
                        WritebackStarter* writeback, const std::atomic<bool>* cancel) {
  copy.output = TRY(open_part(copy.part));
  const FileTime read_from = clock_now();
  const FileInfo source_before = TRY(input.info());
  const uint64_t length = source_before.size;
  // Room for a small file and one byte more: a read that stops short at the
  // file's length has found its end.
  std::vector<char> buffer(static_cast<size_t>(std::clamp<uint64_t>(length + 1, 4096, kBlockSize)));
  if (length >= buffer.size()) input.will_read_sequentially();
  Xxh3 written_hash;
  uint64_t written = 0;
  for (;;) {
    const size_t size = TRY(copy_block(input, copy.output, buffer, written_hash));
    if (size == 0) break;
    written += size;
    if (on_block) on_block(size);
    if (written == length && size < buffer.size()) break;
    if (cancelled(cancel)) return Error(std::string(kCancelled));
  }
  FileInfo source_after;
  TRY(check_source_and_keep_its_time(input, source_before, written, copy.output, source_after));
  copy.source = source_state(source_after, written_hash.digest(), read_from);
  if (written >= kBlockSize && writeback != nullptr) {
    writeback->start(copy.output);
  } else if (written >= kBlockSize || !folder_flushed_whole(copy.part.parent_path(), copy.output)) {
    copy.output.start_write_back();
  }
  copy.digest = written_hash.digest();
  copy.size = written;
  return {};
}

// Drops a durable part file's cached pages and reads it back from the device.
Result<void> read_back_part(PartCopy& copy, std::vector<char>& buffer) {
  uint64_t digest = 0;
  {
    const DeviceReader reader = TRY(DeviceReader::of(copy.output, copy.part));
    FileHasher read_back(reader, 0, buffer, &copy.part);
    TRY(read_back.read_to_end_of(copy.size));
    digest = read_back.digest();
  }
  TRY(copy.output.close());
  if (digest != copy.digest) return Error("checksum mismatch");
  return {};
}

// Reads back the part files `which` of `copies` (none failed so far) as
// read_back_part does, together (see read_back_together). Gives back those
// it could not read, which the pool reads then.
std::vector<size_t> read_back_small(std::vector<PartCopy>& copies, const std::vector<size_t>& which,
                                    std::vector<Result<void>>& results) {
  if (which.empty()) return {};
  std::vector<DeviceReadJob> jobs;
  jobs.reserve(which.size());
  for (const size_t index : which) {
    PartCopy& copy = copies[index];
    jobs.push_back({&copy.output, &copy.part, copy.size});
  }
  std::vector<Xxh3> hashes(which.size());
  const auto on_block = [&](size_t job, std::span<char> block) {
    filter_read_back(copies[which[job]].part, block);
    hashes[job].update(block.data(), block.size());
  };
  const auto on_end = [&](size_t job, Result<void> result) {
    PartCopy& copy = copies[which[job]];
    if (result.has_value()) result = copy.output.close();
    if (result.has_value() && hashes[job].digest() != copy.digest) {
      result = Error("checksum mismatch");
    }
    results[which[job]] = std::move(result);
  };
  std::vector<size_t> left = read_back_together(jobs, on_block, on_end);
  for (size_t& job : left) job = which[job];
  return left;
}

fs::path::string_type folder_key(const fs::path& folder) {
  fs::path::string_type key = folder.lexically_normal().native();
  while (key.size() > 1 && key.back() == fs::path::preferred_separator) key.pop_back();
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
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  }
}

bool has_jpeg_extension(const fs::path& path) {
  const std::string extension = extension_of(path_to_utf8(path.filename()));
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

std::vector<FolderIndexEntry> index_folder(const fs::path& folder) {
  std::vector<FolderIndexEntry> entries;
  auto listed = list_folder(folder);
  if (!listed.has_value()) return entries;
  for (FolderEntry& entry : listed.value()) {
    if (entry.kind == EntryKind::folder || entry.kind == EntryKind::link) continue;
    fs::path path = folder / entry.name;
    FolderIndexEntry indexed{std::move(path), entry.size, std::nullopt};
    if (has_jpeg_extension(indexed.path)) {
      indexed.image_data_length = image_data_length(indexed.path, indexed.size);
    }
    entries.push_back(std::move(indexed));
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
  auto listed = list_folder(folder);
  if (!listed.has_value()) return removed;
  for (const FolderEntry& entry : listed.value()) {
    // Only plain files: a folder or a link of that name is not ours.
    if (entry.kind != EntryKind::regular) continue;
    if (!is_part_file_name(path_to_utf8(entry.name))) continue;
    if (remove_file(folder / entry.name).has_value()) ++removed;
  }
  return removed;
}

FolderLock::Outcome FolderLock::take(const fs::path& folder, FolderLock& lock,
                                     std::string* failure) {
  const auto cannot_write = [&](const std::string& text) {
    if (failure != nullptr) *failure = text;
    return Outcome::cannot_write;
  };
  // A shared lock on a folder above: false when another import holds that
  // folder itself. A folder that cannot be opened or locked is passed over.
  const auto share = [&](const fs::path& above) {
    FolderLockHandle handle;
    switch (FolderLockHandle::take(above, FolderLockHandle::Mode::shared, handle)) {
      case FolderLockHandle::Outcome::locked:
        lock.above_.push_back(std::move(handle));
        return true;
      case FolderLockHandle::Outcome::held_elsewhere:
        return false;
      case FolderLockHandle::Outcome::cannot_open:
      case FolderLockHandle::Outcome::unsupported:
        break;
    }
    return true;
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
  std::string open_failure;
  const auto taken = FolderLockHandle::take(folder, FolderLockHandle::Mode::exclusive, lock.handle_,
                                            &open_failure);
  if (taken == FolderLockHandle::Outcome::cannot_open) return cannot_write(open_failure);
  if (taken == FolderLockHandle::Outcome::held_elsewhere) return Outcome::held_elsewhere;
  // Under the lock, so that no other import's file is taken for the check's.
  const fs::path probe = part_path(folder / ".write-check", PartName::hidden);
  if (auto writable = check_can_create_in(folder, probe); !writable.has_value()) {
    return cannot_write(writable.error().message);
  }
  return taken == FolderLockHandle::Outcome::locked ? Outcome::locked : Outcome::unavailable;
}

FolderLock::~FolderLock() {
  // Removed while the lock is still held, so that no other import has begun
  // writing there; a folder something was written into stays.
  for (auto folder = created_.rbegin(); folder != created_.rend(); ++folder) {
    if (!remove_empty_folder(*folder).has_value()) break;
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
  File input = TRY(File::open_regular(source, false));
  bool created = false;
  auto copied = copy_into_part(part, destination, overwrite, on_block, input, options, created);
  // A part file that could not be made new is another writer's: it stays.
  if (!copied.has_value() && created) ignore_error_nothing_depends_on(remove_file(part));
  return copied;
}

SourceState source_state(const FileInfo& info, uint64_t digest, FileTime read_from) {
  SourceState state;
  state.id = info.id;
  state.size = info.size;
  state.modified = info.modified;
  state.changed = info.changed;
  state.digest = digest;
  state.read_from = read_from;
  return state;
}

namespace {

// File times are given by a clock that moves in ticks (a few milliseconds,
// two seconds on FAT), and a network file system may take them from another
// computer's clock: a file whose times come this close to the moment it was
// read could have changed since without its times telling.
constexpr int64_t kCoarseTimes = 3;

bool near_or_after(const FileTime& time, const FileTime& moment) {
  return time.seconds >= moment.seconds - kCoarseTimes;
}

// The words for what differs between `state` and `now`.
std::string changes(const SourceState& state, const FileInfo& now) {
  std::string words;
  const auto add = [&](const char* word) {
    if (!words.empty()) words += ", ";
    words += word;
  };
  if (now.id != state.id || now.kind != EntryKind::regular) add("file identity");
  if (now.size != state.size) add("size");
  if (now.modified != state.modified) add("modification time");
  if (now.changed != state.changed) add("change time");
  return words;
}

}  // namespace

Result<std::string> source_change(const fs::path& path, const SourceState& state, bool rehash) {
  FileInfo now = TRY(file_info(path, false));
  std::string changed = changes(state, now);
  if (!changed.empty() || !rehash) return changed;
  if (!near_or_after(state.modified, state.read_from) &&
      !near_or_after(state.changed, state.read_from)) {
    return changed;
  }
  auto digest = hash_from(path, 0, state.size, nullptr, &now);
  if (!digest.has_value()) return std::move(digest).error();
  now = TRY(file_info(path, false));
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

void WritebackStarter::start(File& file) {
  if (thread_.joinable()) {
    auto own = file.duplicate();
    bool queued = false;
    if (own.has_value()) {
      const std::lock_guard lock(mutex_);
      if (queue_.size() < kWritebackQueued) {
        queue_.push_back(std::move(own).value());
        queued = true;
      }
    }
    if (queued) {
      wake_.notify_one();
      return;
    }
  }
  file.start_write_back();
}

void WritebackStarter::run(std::stop_token stop) {
  std::vector<File> taken;
  std::unique_lock lock(mutex_);
  while (wake_.wait(lock, stop, [&] { return !queue_.empty(); })) {
    taken.swap(queue_);
    lock.unlock();
    for (File& file : taken) {
      if (stop.stop_requested()) break;
      file.start_write_back();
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
  File input = TRY(File::open_regular(source, false));
  auto written = write_part(copy, on_block, input, writeback, cancel);
  if (!written.has_value()) {
    // A part file that could not be made new is another writer's: it stays.
    const bool made_here = copy.output.is_open();
    copy.output.reset();
    if (made_here) ignore_error_nothing_depends_on(remove_file(copy.part));
  }
  return written;
}

using NativeView = std::basic_string_view<fs::path::value_type>;

// The text of a path's folder: all of it before the last separator.
NativeView parent_text(const fs::path& path) {
#ifdef _WIN32
  constexpr NativeView kSeparators = L"\\/";
#else
  constexpr NativeView kSeparators = "/";
#endif
  const NativeView text = path.native();
  const size_t slash = text.find_last_of(kSeparators);
  return slash == NativeView::npos ? NativeView() : text.substr(0, slash);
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
    const File& first = copies.front().output;
    if (file_system_flush_is_enough(first)) {
      if (auto device = flush_file_system(first); device.has_value()) batch.device = device.value();
    }
  }
  // A part file flushed with its file system needs no flush of its own. It
  // was made in its folder, on the folder's file system: one look a folder.
  std::vector<size_t> alone;
  NativeView folder;
  bool on_device = false;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (batch.device) {
      const NativeView parent = parent_text(copies[i].part);
      if (i == 0 || parent != folder) {
        folder = parent;
        const auto info = copies[i].output.info();
        on_device = info.has_value() && info.value().id.device == *batch.device;
      }
      if (on_device) continue;
    }
    alone.push_back(i);
  }
  // Several flushes of single files under way at once.
  on_pool(alone.size(), 0, [&](size_t k, std::vector<char>&) {
    if (auto flushed = copies[alone[k]].output.flush(); !flushed.has_value()) {
      batch.results[alone[k]] = std::move(flushed).error();
    }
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
    if (results[i].has_value()) (copies[i].size < kTogetherReadLength ? small : large).push_back(i);
  }
  for (const size_t left : read_back_small(copies, small, results)) large.push_back(left);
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
    if (!results[i].has_value()) ignore_error_nothing_depends_on(remove_file(copies[i].part));
  }
  batch.flushed_device = flushed.device;
  return batch;
}

CommittedBatch commit_part_files(std::vector<PartCopy>& copies, BatchFlush flush) {
  return check_and_rename_part_files(copies, flush_part_files(copies, flush));
}

std::optional<uint64_t> jpeg_image_offset(const fs::path& path) {
  auto opened = File::open_regular(path);
  if (!opened.has_value()) return std::nullopt;
  const File input = std::move(opened).value();
  return walk_jpeg_segments([&input](uint64_t position, unsigned char* out, size_t size) {
    const auto got = input.read_at(reinterpret_cast<char*>(out), size, position);
    return got.has_value() && got.value() == size;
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
Result<uint64_t> digest_of(const fs::path& path, const FileInfo& info, PrefetchedDigests* known,
                           FileTime& read_from) {
  if (known != nullptr) {
    if (const auto digest = known->take(path, info, &read_from)) return *digest;
  }
  read_from = clock_now();
  return hash_from(path, 0, info.size, known != nullptr ? known->cancel() : nullptr, &info);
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
  const FileTime read_from = clock_now();
  FileInfo before;
  auto opened = File::open_regular(path, true, &before);
  if (!opened.has_value()) return finish(std::nullopt);
  File input = std::move(opened).value();
  const uint64_t length = before.size;
  if (size && length != *size) return finish(std::nullopt);
  FileHasher hasher(input, 0, thread_hash_buffer(), nullptr, cancel_);
  if (length >= kBlockSize) input.will_read_sequentially();
  if (!hasher.read_to_end_of(length).has_value()) return finish(std::nullopt);
  const auto after = input.info();
  if (!after.has_value() || after.value() != before) return finish(std::nullopt);
  if (hasher.done() != after.value().size) return finish(std::nullopt);
  return finish(Entry{after.value(), hasher.digest(), read_from, true});
}

std::optional<uint64_t> PrefetchedDigests::take(const fs::path& path, const FileInfo& info,
                                                FileTime* read_from) {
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
  if (entry.state != info) return std::nullopt;
  if (read_from != nullptr) *read_from = entry.read_from;
  return entry.digest;
}

ContentMatch compare_content(const fs::path& a, const fs::path& b, PrefetchedDigests* known,
                             SourceState* a_state) {
  const auto looked_a = file_info(a);
  const auto looked_b = looked_a.has_value() ? file_info(b) : looked_a;
  if (looked_a.has_value() && looked_b.has_value() &&
      looked_a.value().size == looked_b.value().size) {
    const FileInfo& info_a = looked_a.value();
    const FileInfo& info_b = looked_b.value();
    const uint64_t length = info_a.size;
    // Large files are hashed side by side: a card and a library are usually
    // on different devices, and hashing keeps a core busy.
    std::optional<Result<uint64_t>> hash_b;
    std::optional<std::jthread> helper;
    FileTime read_from_b;
    if (length >= kParallelHashSize) {
      try {
        helper.emplace([&] { hash_b.emplace(digest_of(b, info_b, known, read_from_b)); });
      } catch (const std::system_error&) {
        // No thread to be had: hash one after the other.
      }
    }
    FileTime read_from_a;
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
  const Key key = folder_key(folder);
  auto found = indexes_.find(key);
  if (found == indexes_.end()) found = indexes_.emplace(key, index_folder(folder)).first;
  return found->second;
}

bool FolderIndexCache::missing_at_first_look(const fs::path& folder) {
  const auto [found, inserted] = missing_.try_emplace(folder.native(), false);
  if (inserted) {
    const auto info = file_info(folder, false);
    found->second = !info.has_value() && info.error().is(std::errc::no_such_file_or_directory);
  }
  return found->second;
}

std::vector<const FolderIndexEntry*> FolderIndexCache::entries_with_stem(const fs::path& folder,
                                                                         std::string_view stem) {
  const std::vector<FolderIndexEntry>& index = index_of(folder);
  const Key key = folder_key(folder);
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
    if (const auto length = file_length(member.file()); length.has_value()) {
      member_image_length = image_data_length(member.file(), length.value());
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
    if (!same_content(member.file(), entry.path)) continue;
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
