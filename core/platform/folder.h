// Folders and file systems, the other half of the engine's file layer (see
// file.h): listings, locks, the durability of names, and what a file system
// allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"
#include "platform/file.h"

namespace trovana {

// An entry of a folder listing: its name (no folder part) and kind, links
// never followed; the length of a regular file.
struct FolderEntry {
  std::filesystem::path name;
  EntryKind kind = EntryKind::other;
  uint64_t size = 0;
};

// The entries of `folder`, "." and ".." left out, in the order the system
// lists them. Each is looked at once, relative to the open folder where the
// listing alone does not tell its kind, and a regular file's length is
// always looked at. With `follow_link` false, a folder that is a link is
// not listed (fails). A listing that fails partway gives what it read.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder,
                                             bool follow_link = true);

// Whether the folder can be opened and its first entry read: a failing card
// can be opened and still not list.
Result<void> check_folder_lists(const std::filesystem::path& folder);

// A lock on a folder, exclusive or shared, held until the object goes (or
// the process ends). Never waits. Two locks of one process exclude each
// other as those of two processes do. The lock keeps out other locks only:
// files are made, renamed and removed in the folder, and in the folders
// above it, by anyone, as if it were not there (Linux: flock on the
// folder; Windows: a byte-range lock on a lock file for the folder, kept
// outside it, which other computers sharing the folder do not see).
class FolderLockHandle {
 public:
  enum class Mode { exclusive, shared };
  enum class Outcome {
    locked,
    held_elsewhere,  // another holder has it in a mode that excludes this one
    cannot_open,     // the folder, or what holds its lock, cannot be opened
                     // (the error says why)
    unsupported,     // the file system takes no lock: nothing is held
  };
  // Opens `folder` and tries the lock. `error` gets the system's text for
  // cannot_open.
  static Outcome take(const std::filesystem::path& folder, Mode mode, FolderLockHandle& lock,
                      std::string* error = nullptr);

  FolderLockHandle() = default;
  FolderLockHandle(FolderLockHandle&&) noexcept = default;
  FolderLockHandle& operator=(FolderLockHandle&& other) noexcept;
  ~FolderLockHandle();

  bool held() const { return handle_.is_open(); }

 private:
  File handle_;
};

// Whether a file can be made in `folder`: one is made (without a name
// where the file system can, else under `probe`, a name of the caller's in
// that folder) and removed at once. Fails with the system's text.
Result<void> check_can_create_in(const std::filesystem::path& folder,
                                 const std::filesystem::path& probe);

// Makes the entries of `folder` (files created, renamed or removed there)
// durable, locked or not.
Result<void> flush_folder(const std::filesystem::path& folder);

// Whether one flush of the whole file system holding `file` makes every
// file written there durable and reports every write error since `file` was
// opened (local journaling file systems on Linux 5.8 and later). Elsewhere
// each file is flushed alone.
bool file_system_flush_is_enough(const File& file);
// Flushes the whole file system holding `file`, which must be enough (see
// above): its device on success, the FileId::device of every file there.
Result<uint64_t> flush_file_system(const File& file);

// The bytes free for this user on the file system holding `path`.
Result<uint64_t> free_space(const std::filesystem::path& path);

// The longest name, in the units the file system counts (bytes of UTF-8 on
// Linux, UTF-16 units on Windows), a file in `folder` may have. A folder
// that does not exist yet is asked about through the nearest one above it.
size_t name_length_limit(const std::filesystem::path& folder);

}  // namespace trovana
