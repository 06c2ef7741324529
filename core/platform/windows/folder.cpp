// Folders and file systems on Windows: FindFirstFileExW listings that tell
// links (name surrogates) apart, a folder handle whose share mode is the
// lock (and through which the locked folder is flushed),
// GetDiskFreeSpaceExW and GetVolumeInformationW.
#include "platform/folder.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/windows/win32.h"

namespace trovana {
namespace fs = std::filesystem;

namespace {

struct FindCloser {
  HANDLE handle;
  ~FindCloser() {
    if (handle != INVALID_HANDLE_VALUE) ::FindClose(handle);
  }
};

HANDLE first_entry(const fs::path& folder, WIN32_FIND_DATAW& found) {
  return ::FindFirstFileExW(wide_path(folder / L"*").c_str(), FindExInfoBasic, &found,
                            FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const fs::path& folder, bool follow_link) {
  if (!follow_link) {
    const FileInfo info = TRY(file_info(folder, false));
    if (info.kind == EntryKind::link) return windows_error(ERROR_CANT_ACCESS_FILE);
  }
  WIN32_FIND_DATAW found{};
  const FindCloser listing{first_entry(folder, found)};
  if (listing.handle == INVALID_HANDLE_VALUE) {
    // An empty folder lists nothing at all, not even "." (a drive's root).
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<FolderEntry>{};
    return last_windows_error();
  }
  std::vector<FolderEntry> entries;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    FolderEntry out;
    out.name = fs::path(std::wstring(name));
    // The listing tells the kind and the length; a reparse point's tag is
    // in dwReserved0.
    const DWORD attributes = found.dwFileAttributes;
    if (is_name_surrogate(attributes, found.dwReserved0)) {
      out.kind = EntryKind::link;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      out.kind = EntryKind::folder;
    } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      out.kind = EntryKind::other;
    } else {
      out.kind = EntryKind::regular;
      out.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    }
    entries.push_back(std::move(out));
  } while (::FindNextFileW(listing.handle, &found));
  // A listing that fails partway gives what it read.
  return entries;
}

Result<void> check_folder_lists(const fs::path& folder) {
  WIN32_FIND_DATAW found{};
  const FindCloser listing{first_entry(folder, found)};
  if (listing.handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return last_windows_error();
  }
  return {};
}

namespace {

// The exclusive locks this process holds. A folder's flush needs write
// access, which an exclusive lock shares with nobody, this process's own
// handles included: the flush of a folder this process locks goes through
// the lock's handle, whose FILE_ADD_FILE is the FILE_WRITE_DATA a flush
// asks for. An entry goes before its handle is closed, under the mutex, so
// a flush never meets a closed handle.
struct HeldLock {
  FileId folder;
  HANDLE handle;
};
std::mutex held_locks_mutex;
std::vector<HeldLock> held_locks;  // guarded by held_locks_mutex

// Flushes `handle`; a file system that flushes no folders (FAT, a share)
// refuses, and has nothing more to do.
Result<void> flush_folder_handle(HANDLE handle) {
  if (::FlushFileBuffers(handle)) return {};
  const DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION ||
      code == ERROR_INVALID_HANDLE || code == ERROR_NOT_SUPPORTED) {
    return {};
  }
  return windows_error(code);
}

// The flush of a folder whose write access someone's lock refuses: through
// this process's lock on it, the sharing violation when the lock is
// another's.
Result<void> flush_locked_folder(const fs::path& folder) {
  // Attribute access alone meets no share mode.
  HANDLE opened = ::CreateFileW(wide_path(folder).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return last_windows_error();
  const File looked = adopt_handle(opened);
  const FileInfo info = TRY(handle_info(opened));
  const std::lock_guard guard(held_locks_mutex);
  const auto held = std::find_if(held_locks.begin(), held_locks.end(),
                                 [&](const HeldLock& lock) { return lock.folder == info.id; });
  if (held == held_locks.end()) return windows_error(ERROR_SHARING_VIOLATION);
  return flush_folder_handle(held->handle);
}

}  // namespace

// The lock is the folder's handle and its share mode, held as long as the
// handle is open (and dropped by the system when the process ends). Every
// holder asks to read the folder and lets others read it and delete in it;
// an exclusive holder also asks for FILE_WRITE_DATA (add a file), which no
// holder shares, and a shared holder does not share it either. So two
// exclusive holders, or one of each, refuse each other with a sharing
// violation, shared holders coexist, and the listings and file opens of
// this program and of others, which never ask a folder for that access,
// pass.
FolderLockHandle::Outcome FolderLockHandle::take(const fs::path& folder, Mode mode,
                                                 FolderLockHandle& lock, std::string* error) {
  const DWORD access =
      FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | (mode == Mode::exclusive ? FILE_ADD_FILE : 0);
  HANDLE handle =
      ::CreateFileW(wide_path(folder).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return Outcome::held_elsewhere;
    if (error != nullptr) *error = windows_error(code).message;
    return Outcome::cannot_open;
  }
  File held = adopt_handle(handle);
  if (mode == Mode::exclusive) {
    const FileInfo info = handle_info(handle).value_or(FileInfo{});
    const std::lock_guard guard(held_locks_mutex);
    held_locks.push_back({info.id, handle});
  }
  lock = FolderLockHandle();
  lock.handle_ = std::move(held);
  return Outcome::locked;
}

namespace {

// Closes a lock's handle, its entry gone first.
void release_lock(File& lock) {
  if (!lock.is_open()) return;
  const std::lock_guard guard(held_locks_mutex);
  const HANDLE handle = native_handle(lock);
  std::erase_if(held_locks, [&](const HeldLock& held) { return held.handle == handle; });
  lock = File();
}

}  // namespace

FolderLockHandle& FolderLockHandle::operator=(FolderLockHandle&& other) noexcept {
  if (this != &other) {
    release_lock(handle_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

FolderLockHandle::~FolderLockHandle() { release_lock(handle_); }

Result<void> check_can_create_in(const fs::path&, const fs::path& probe) {
  DWORD last = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Gone when closed, even if this process dies first.
    HANDLE handle =
        ::CreateFileW(wide_path(probe).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle);
      return {};
    }
    // One left by a killed import: this one holds the lock now.
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return windows_error(code);
    ::DeleteFileW(wide_path(probe).c_str());
    last = code;
  }
  return windows_error(last);
}

// Renames are written through (MOVEFILE_WRITE_THROUGH) and so durable when
// they return; the folder's own flush is asked for as well where the file
// system takes it (NTFS flushes a folder handle opened for writing). A file
// system that does not flush folders (FAT, a network share) refuses it and
// has nothing more to do.
Result<void> flush_folder(const fs::path& folder) {
  HANDLE handle = ::CreateFileW(wide_path(folder).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED) return {};
    if (code == ERROR_SHARING_VIOLATION) return flush_locked_folder(folder);
    return windows_error(code);
  }
  const File file = adopt_handle(handle);
  return flush_folder_handle(handle);
}

// Each file is flushed alone on Windows.
bool file_system_flush_is_enough(const File&) { return false; }

Result<uint64_t> flush_file_system(const File&) { return windows_error(ERROR_NOT_SUPPORTED); }

namespace {

// The nearest folder at or above `path` that exists.
fs::path existing_above(const fs::path& path) {
  fs::path asked = path;
  while (!asked.empty() && !entry_exists(asked)) {
    const fs::path up = asked.parent_path();
    if (up == asked) break;
    asked = up;
  }
  return asked.empty() ? fs::path(L".") : asked;
}

}  // namespace

Result<uint64_t> free_space(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(wide_path(path).c_str(), &available, nullptr, nullptr)) {
    return last_windows_error();
  }
  return static_cast<uint64_t>(available.QuadPart);
}

size_t name_length_limit(const fs::path& folder) {
  constexpr size_t kDefault = 255;
  wchar_t root[MAX_PATH + 1] = {};
  const fs::path asked = fs::absolute(existing_above(folder));
  if (!::GetVolumePathNameW(wide_path(asked).c_str(), root, MAX_PATH)) return kDefault;
  DWORD longest = 0;
  if (!::GetVolumeInformationW(root, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0) ||
      longest == 0) {
    return kDefault;
  }
  return longest;
}

}  // namespace trovana
