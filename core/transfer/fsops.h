// Verified file transfer and content fingerprints. Every file the import puts
// into the library or the backup is written by copy_verified: streamed into a
// hidden part file while hashed, flushed to the device, read back from the
// device and hashed again, and only then given its final name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "plan/scan.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "transfer/part_file.h"

namespace trovana {

// XXH3-64 (seed 0) of the whole file, read in 1 MiB blocks.
Result<uint64_t> hash_file(const std::filesystem::path& path);

// XXH3-64 of the bytes from `offset` to the end of the file.
Result<uint64_t> hash_file_from(const std::filesystem::path& path, uint64_t offset);

// Removes the part files (see is_part_file_name) directly in `folder`, left
// by an interrupted import; returns how many went. A folder that cannot be
// listed holds none.
uint64_t remove_part_files(const std::filesystem::path& folder);

// An exclusive lock on a folder (on the folder itself, so nothing is
// written into it), held until the object is destroyed. Another process, or
// another lock of this one, cannot take it meanwhile.
//
// Folders nest: the lock also holds a shared lock on each folder above this
// one, so that a lock on a folder inside it, or around it, is refused as one
// on the folder itself is (each takes shared locks on the folders above
// its own and an exclusive one on its own). Folders above that cannot be
// opened are passed over.
class FolderLock {
 public:
  enum class Outcome { locked, held_elsewhere, cannot_write, unavailable };
  // Creates the folder when it is missing, then tries the lock without
  // waiting: held_elsewhere when another lock holds it, a folder above it or
  // one inside it; cannot_write (with the system's text in `failure`) when
  // the folder cannot be made or opened, or nothing can be created in it;
  // unavailable (with no lock taken) when the file system takes no lock.
  // Folders made here that are still empty when the lock is let go are
  // removed again.
  static Outcome take(const std::filesystem::path& folder, FolderLock& lock,
                      std::string* failure = nullptr);

  FolderLock() = default;
  FolderLock(FolderLock&&) = default;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  FolderLockHandle handle_;
  std::vector<FolderLockHandle> above_;         // the folders above, shared
  std::vector<std::filesystem::path> created_;  // outermost first
};

// Called after each block written to the part file, with its size.
using BlockCallback = std::function<void(uint64_t)>;

// What a card file was when its bytes were read (for a copy, or to find it
// identical to the library's file): later, a move deletes the original only
// if it is still that file.
struct SourceState {
  FileId id;
  uint64_t size = 0;
  FileTime modified;
  FileTime changed;
  uint64_t digest = 0;  // XXH3-64 of the bytes read
  FileTime read_from;   // the clock before they were read
};

// The state of a file as `info` describes it, read from `read_from` on.
SourceState source_state(const FileInfo& info, uint64_t digest, FileTime read_from);

// What changed in the file at `path` since `state`: empty when it is still
// the file whose bytes were read; else the words "file identity", "size",
// "modification time", "change time", "content" that apply, joined by ", ".
// File times are coarse on some file systems (two seconds on FAT) and on all
// of them a change within the same tick of the clock leaves them as they
// were: a file whose times lie so close to its reading is hashed again, with
// `rehash`, and "content" tells a difference. Fails with the system's text
// when the file cannot be looked at (ENOENT: it is gone).
Result<std::string> source_change(const std::filesystem::path& path, const SourceState& state,
                                  bool rehash = true);

// What a copy may be told beyond its source and destination.
struct CopyOptions {
  // Read between blocks: once set, the copy stops, removes its part file and
  // fails with "cancelled".
  const std::atomic<bool>* cancel = nullptr;
  // Receives the state of the source as its bytes were read.
  SourceState* source = nullptr;
};

// The error of a copy stopped by its cancel flag.
inline constexpr std::string_view kCancelled = "cancelled";

// Copies `source` to `destination` through the part file. With `overwrite`
// false an existing destination is never replaced: the call fails with
// "destination exists". Errors carry the system's text, or one of "no parent",
// "checksum mismatch", "destination exists". On failure the part file is gone
// and the destination is as it was.
// The source must be a regular file, never a link (see File::open_regular),
// and the part file is always made new: one that exists is another writer's,
// and the copy fails ("File exists") without touching it.
Result<void> copy_verified(const std::filesystem::path& source,
                           const std::filesystem::path& destination, bool overwrite,
                           const BlockCallback& on_block, const CopyOptions& options = {});

// A verified copy in two steps, for many files at once: write_part_file
// writes the part file and starts sending it to the device; commit_part_files
// then makes a whole batch of them durable together, reads each back from the
// device, and renames each that matched. A flush costs about the same for a
// small file as for a large one, and the flushes of a batch overlap.
struct PartCopy {
  std::filesystem::path destination;
  std::filesystem::path part;
  bool overwrite = false;
  File output;          // the part file, open until it is durable
  uint64_t digest = 0;    // of the bytes written
  uint64_t size = 0;      // the bytes written
  SourceState source;     // the source as its bytes were read
  // Copies of the same batch (their indexes, all before this one) that must
  // have taken their names before this one takes its own: a sidecar waits
  // for the files of its photo. When one of them failed, this copy fails
  // with kPhotoFileFailed and its part file goes.
  std::vector<size_t> after;
};

// The error of a sidecar held back because a file of its photo failed.
inline constexpr std::string_view kPhotoFileFailed = "another file of its photo failed";

// Starts sending written files to the device on a thread of its own.
// Starting a file's write-back can wait for room in the device's queue, and
// the thread that writes the files goes on meanwhile. Each file is held by a
// handle of its own, so its writer may close it before its turn comes.
// Starting write-back only brings the flush forward: a file whose turn never
// comes is written by its flush as before.
class WritebackStarter {
 public:
  WritebackStarter();
  WritebackStarter(const WritebackStarter&) = delete;
  WritebackStarter& operator=(const WritebackStarter&) = delete;

  // Starts the write-back of the open file: on the thread, or here when
  // there is no thread or it is already far behind.
  void start(File& file);

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<File> queue_;
  // Last: its stop request wakes the wait above, and it is joined before the
  // queue goes.
  std::jthread thread_;
};

// Writes `source` into the part file of `destination` (its folders made as
// needed), keeping it open in `copy`. Fails with the texts of copy_verified;
// on failure the part file is gone. A large file's write-back is started
// through `writeback` when one is given, here otherwise. Once `cancel` is
// set, the copy stops between blocks and fails with "cancelled".
Result<void> write_part_file(const std::filesystem::path& source,
                             const std::filesystem::path& destination, bool overwrite,
                             const BlockCallback& on_block, PartCopy& copy,
                             WritebackStarter* writeback = nullptr,
                             const std::atomic<bool>* cancel = nullptr);

// How a batch is made durable: each file flushed, several at once; or the
// whole file system flushed once, where that flush reports every file's
// write errors (local journaling file systems), and each file flushed alone
// elsewhere or when that flush fails. A flush costs about as much for one
// small file as for the whole batch.
enum class BatchFlush { per_file, file_system };

struct CommittedBatch {
  // One per copy, in order.
  std::vector<Result<void>> results;
  // The device whose whole file system was flushed for the batch, before any
  // of its part files was renamed. Every name given there before the commit
  // began is on the device too.
  std::optional<uint64_t> flushed_device;
};
// Flushes every part file of `copies`, drops its cached pages, reads it back
// from the device and compares, then renames those that matched, in order
// (never replacing an existing file unless the copy overwrites). The folders
// are the caller's to flush, once per batch. A failed copy's part file is
// gone and its destination is as it was. Copies with the same destination are
// not allowed in one batch.
CommittedBatch commit_part_files(std::vector<PartCopy>& copies,
                                 BatchFlush flush = BatchFlush::per_file);
// commit_part_files in its two steps, so that one batch's flush can run while
// the batch before it is read back: flush_part_files makes every part file
// durable (one result per copy), and check_and_rename_part_files reads back
// and renames those that were.
struct FlushedBatch {
  std::vector<Result<void>> results;
  std::optional<uint64_t> device;  // the file system flushed whole, if any
};
FlushedBatch flush_part_files(std::vector<PartCopy>& copies, BatchFlush flush);
CommittedBatch check_and_rename_part_files(std::vector<PartCopy>& copies, FlushedBatch flushed);

// The offset of a JPEG's start-of-scan marker, found by walking its segment
// headers; nothing for a file that is not a well-formed JPEG up to there.
std::optional<uint64_t> jpeg_image_offset(const std::filesystem::path& path);

// The same walk over bytes in memory (the file's contents from its start).
std::optional<uint64_t> jpeg_image_offset_in(std::span<const uint8_t> bytes);

// Both files are JPEGs with the same image data (everything from the
// start-of-scan marker on), whatever their metadata segments hold.
bool same_jpeg_image(const std::filesystem::path& a, const std::filesystem::path& b);

// The same bytes, or the same JPEG image data. Errors count as a mismatch.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

enum class ContentMatch {
  different,
  same_bytes,
  // Only the JPEG image data is the same: the metadata differs.
  same_image,
};

// Digests of files hashed ahead of their comparison, on another thread. A
// digest counts only for the file as it was hashed: the same identity, size,
// modification and change times; a file changed since is hashed again.
class PrefetchedDigests {
 public:
  // A hashing (here or by a comparison given these digests) stops when
  // `cancel` is set, as if the file could not be read: whoever compared must
  // look at the flag before acting on the outcome.
  void set_cancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  const std::atomic<bool>* cancel() const { return cancel_; }

  // Hashes `path` now and keeps its digest, unless the file changed while
  // it was read; with `size`, only a file of that size is hashed. True when
  // the digest is kept. Safe to call from one thread while another compares.
  bool hash_ahead(const std::filesystem::path& path, std::optional<uint64_t> size = std::nullopt);
  // The digest kept for `path` if `info` still describes the file hashed;
  // taken out, as each file is compared once. A hashing of `path` under way
  // is waited for: reading the file a second time beside it costs more.
  // `read_from`, when given, gets the clock from before the file was read.
  std::optional<uint64_t> take(const std::filesystem::path& path, const FileInfo& info,
                               FileTime* read_from = nullptr);

 private:
  struct Entry {
    FileInfo state;
    uint64_t digest = 0;
    FileTime read_from;
    bool ready = false;  // false while the file is being hashed
  };
  const std::atomic<bool>* cancel_ = nullptr;
  std::mutex mutex_;
  std::condition_variable hashed_;
  std::unordered_map<std::filesystem::path::string_type, Entry> entries_;
};

// same_content, telling a byte-for-byte match from one of the image data only.
// Digests found in `known` are not computed again.
// With `a_state`, a byte-for-byte match also gives the state of `a` whose
// bytes were hashed.
ContentMatch compare_content(const std::filesystem::path& a, const std::filesystem::path& b,
                             PrefetchedDigests* known = nullptr, SourceState* a_state = nullptr);

struct FolderIndexEntry {
  std::filesystem::path path;
  uint64_t size = 0;
  std::optional<uint64_t> image_data_length;  // .jpg/.jpeg with image data only
};

// The listings of destination folders, each made once per import run.
class FolderIndexCache {
 public:
  const std::vector<FolderIndexEntry>& index_of(const std::filesystem::path& folder);

  // Whether nothing was at `folder` the first time this run asked: what is
  // in it now, the run put there itself.
  bool missing_at_first_look(const std::filesystem::path& folder);

  // The photos, videos and sidecars of `folder` whose stem (the name less
  // its photo or video extension and sidecar extensions, as a card's files
  // are grouped) is `stem` in any letter case.
  std::vector<const FolderIndexEntry*> entries_with_stem(const std::filesystem::path& folder,
                                                         std::string_view stem);

  // Digests of this run's files hashed ahead of their comparison.
  PrefetchedDigests& digests() { return digests_; }

 private:
  PrefetchedDigests digests_;
  using Key = std::filesystem::path::string_type;
  std::unordered_map<Key, std::vector<FolderIndexEntry>> indexes_;
  std::unordered_map<Key, bool> missing_;
  // Per folder: lower-cased stem to the positions of its entries in the index.
  std::unordered_map<Key, std::unordered_map<std::string, std::vector<size_t>>> stems_;
};

// The name, less the member's suffix, of a file in `folder` holding the same
// photo as the member's source file; the first match in listing order.
std::optional<std::string> find_other_name(const std::filesystem::path& folder,
                                           const GroupMember& member, FolderIndexCache& cache);

// Test seam: when set, sees (and may alter) every block read back from a part
// file before it is hashed. Not for use by the program itself.
using ReadBackFilter =
    std::function<void(const std::filesystem::path& part, std::span<char> block)>;
void set_read_back_filter(ReadBackFilter filter);

}  // namespace trovana
