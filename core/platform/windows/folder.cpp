// Folders and file systems on Windows: FindFirstFileExW listings that tell
// links (name surrogates) apart, folder locks as byte-range locks on lock
// files kept for the whole computer, GetDiskFreeSpaceExW and
// GetVolumeInformationW.
#include "platform/folder.h"

#include <cwchar>
#include <iterator>
#include <optional>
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

// The folder the lock files are kept in, made as needed: one for the whole
// computer, so that the imports of every user on it meet there, and outside
// the folders a user works in, whose files and renames it must never get
// in the way of. The default rights of the programs' data folder let every
// user add files to a folder another user made there, and read them.
Result<fs::path> lock_files_folder() {
  const std::optional<fs::path> data = program_data_folder();
  if (!data.has_value()) return windows_error(ERROR_PATH_NOT_FOUND);
  fs::path folder = *data;
  for (const wchar_t* name : {L"Trovana", L"locks"}) {
    folder /= name;
    if (!::CreateDirectoryW(wide_path(folder).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return last_windows_error();
    }
  }
  return folder;
}

// The name of the lock file that stands for the folder `id`: its volume's
// serial number and its file index, in hex.
std::wstring lock_file_name(const FileId& id) {
  wchar_t name[64] = {};
  std::swprintf(name, std::size(name), L"%016llx-%016llx.lock",
                static_cast<unsigned long long>(id.device),
                static_cast<unsigned long long>(id.index));
  return name;
}

// The one byte every holder locks (a lock may lie past a file's end).
constexpr DWORD kLockedLength = 1;

}  // namespace

// The lock is a byte-range lock (LockFileEx) on a file that stands for the
// folder, kept in the computer's lock folder above and named by the
// folder's identity, so that the folder itself is only looked at: its
// handle, its share mode and its entries are left alone, and a file moved
// or saved into it, or into any folder above it, by this program or any
// other, meets no lock. An exclusive lock and any other lock on the same
// byte refuse each other, between processes and between two handles of
// one process alike; shared locks coexist. The system drops the lock when
// the handle is closed or the process ends. A lock file is never removed:
// one left behind holds nothing, and removing it could let a second holder
// lock a new file of the same name while the first still holds the old.
FolderLockHandle::Outcome FolderLockHandle::take(const fs::path& folder, Mode mode,
                                                 FolderLockHandle& lock, std::string* error) {
  const auto cannot_open = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return Outcome::cannot_open;
  };
  // Attribute access alone meets no share mode.
  HANDLE looked = ::CreateFileW(wide_path(folder).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (looked == INVALID_HANDLE_VALUE) return cannot_open(last_windows_error().message);
  const File opened = adopt_handle(looked);
  const Result<FileInfo> info = handle_info(looked);
  if (!info.has_value()) return cannot_open(info.error().message);
  if (info.value().kind != EntryKind::folder) {
    return cannot_open(windows_error(ERROR_DIRECTORY).message);
  }

  const Result<fs::path> locks = lock_files_folder();
  if (!locks.has_value()) {
    return cannot_open("the lock folder cannot be made: " + locks.error().message);
  }
  const fs::path lock_file = locks.value() / lock_file_name(info.value().id);
  // Reading is all a byte-range lock needs, and all another user is
  // allowed on a file this one made. Others may open it as well; removing
  // or renaming it is not shared, so no one takes its name away while it
  // is held.
  HANDLE handle =
      ::CreateFileW(wide_path(lock_file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // Someone removing or renaming the file has it open without sharing.
    if (code == ERROR_SHARING_VIOLATION) return Outcome::held_elsewhere;
    return cannot_open("the lock file " + narrow(lock_file.native()) +
                       " cannot be opened: " + windows_error(code).message);
  }
  File held = adopt_handle(handle);
  const DWORD flags =
      LOCKFILE_FAIL_IMMEDIATELY | (mode == Mode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  OVERLAPPED at{};
  if (!::LockFileEx(handle, flags, 0, kLockedLength, 0, &at)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION) {
      return Outcome::held_elsewhere;
    }
    return Outcome::unsupported;
  }
  lock = FolderLockHandle();
  lock.handle_ = std::move(held);
  return Outcome::locked;
}

namespace {

// Lets the lock go at once (the system would when the handle closes, but
// in its own time), then closes the handle.
void release_lock(File& lock) {
  if (!lock.is_open()) return;
  OVERLAPPED at{};
  ::UnlockFileEx(native_handle(lock), 0, kLockedLength, 0, &at);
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
    return windows_error(code);
  }
  const File file = adopt_handle(handle);
  if (::FlushFileBuffers(handle)) return {};
  const DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION ||
      code == ERROR_INVALID_HANDLE || code == ERROR_NOT_SUPPORTED) {
    return {};
  }
  return windows_error(code);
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
