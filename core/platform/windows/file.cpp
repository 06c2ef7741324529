// The file layer on Windows: the wide-character calls throughout, share
// modes that let a copy be read back and renamed while its writer is open,
// FlushFileBuffers for a flush, and a FILE_FLAG_NO_BUFFERING handle for the
// read-back past the system's cache.
#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/windows/win32.h"

namespace trovana {
namespace fs = std::filesystem;

struct FileAccess {
  static HANDLE handle(const File& file) { return file.handle_; }
  static File adopt(HANDLE handle) {
    return File(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
  }
};

HANDLE native_handle(const File& file) { return FileAccess::handle(file); }
File adopt_handle(HANDLE handle) { return FileAccess::adopt(handle); }

namespace {

// Every handle lets others read, write, rename and delete: the read-back
// opens a copy while its writer holds it, and the rename into place moves
// it then.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10'000'000;

// One call moves at most this much (the calls count in DWORD).
constexpr size_t kLargestTransfer = 1u << 30;

std::errc errc_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return std::errc::no_such_file_or_directory;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::errc::file_exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return std::errc::permission_denied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::errc::device_or_resource_busy;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::errc::no_space_on_device;
    case ERROR_DIR_NOT_EMPTY:
      return std::errc::directory_not_empty;
    case ERROR_DIRECTORY:
      return std::errc::not_a_directory;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return std::errc::filename_too_long;
    case ERROR_NOT_SAME_DEVICE:
      return std::errc::cross_device_link;
    case ERROR_TOO_MANY_OPEN_FILES:
      return std::errc::too_many_files_open;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return std::errc::not_supported;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
      return std::errc::io_error;
    default:
      return std::errc{};
  }
}

Result<File> opened(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return last_windows_error();
  return adopt_handle(handle);
}

HANDLE open_handle(const fs::path& path, DWORD access, DWORD disposition, DWORD flags) {
  return ::CreateFileW(wide_path(path).c_str(), access, kShareAll, nullptr, disposition, flags,
                       nullptr);
}

EntryKind kind_of(DWORD attributes, DWORD reparse_tag) {
  if (is_name_surrogate(attributes, reparse_tag)) return EntryKind::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::other;
  return EntryKind::regular;
}

// The reparse tag of an open handle, 0 when it is no reparse point.
DWORD reparse_tag_of(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return 0;
  return tag.ReparseTag;
}

// Permission bits have no counterpart but the read-only attribute: a file
// nobody may write is made read-only.
DWORD attributes_for(std::optional<unsigned> permissions) {
  return permissions && (*permissions & 0222) == 0 ? FILE_ATTRIBUTE_READONLY
                                                   : FILE_ATTRIBUTE_NORMAL;
}

Result<void> checked(BOOL ok) {
  if (!ok) return last_windows_error();
  return {};
}

// Windows refuses a folder opened as a file, or a file renamed onto a folder,
// with "access denied"; the error then says what Linux says of the same
// thing, so that the two report it alike.
Error error_naming(const fs::path& path, DWORD code) {
  if (code == ERROR_ACCESS_DENIED) {
    const DWORD attributes = ::GetFileAttributesW(wide_path(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return Error(std::generic_category().message(EISDIR),
                   std::make_error_code(std::errc::is_a_directory));
    }
  }
  return windows_error(code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(size, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(size, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

Error windows_error(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    message = narrow(std::wstring_view(text, length));
    // The system ends its texts with a full stop and a line break.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
      message.pop_back();
    }
  }
  if (text != nullptr) ::LocalFree(text);
  if (message.empty()) message = "system error " + std::to_string(code);
  const std::errc condition = errc_of(code);
  const std::error_code kept =
      condition != std::errc{} ? std::make_error_code(condition)
                               : std::error_code(static_cast<int>(code), std::system_category());
  return Error(std::move(message), kept);
}

Error last_windows_error() { return windows_error(::GetLastError()); }

FileTime from_filetime(LARGE_INTEGER time) {
  const int64_t ticks = time.QuadPart;
  int64_t seconds = ticks / kTicksPerSecond;
  int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return FileTime{seconds - kEpochDifference, static_cast<uint32_t>(rest * 100)};
}

FileTime from_filetime(const FILETIME& time) {
  LARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = static_cast<LONG>(time.dwHighDateTime);
  return from_filetime(value);
}

FILETIME to_filetime(FileTime time) {
  // Times before 1601 cannot be kept: the earliest there is.
  const int64_t seconds = std::max<int64_t>(time.seconds + kEpochDifference, 0);
  const uint64_t ticks = static_cast<uint64_t>(seconds) * kTicksPerSecond + time.nanoseconds / 100;
  FILETIME out;
  out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return out;
}

std::wstring wide_path(const fs::path& path) {
  const std::wstring& native = path.native();
  if (native.size() < MAX_PATH - 12 || native.starts_with(L"\\\\?\\") || !path.is_absolute()) {
    return native;
  }
  // The \\?\ form takes no forward slashes and no "." or ".." parts.
  std::wstring whole = path.lexically_normal().make_preferred().native();
  if (whole.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + whole.substr(2);
  return L"\\\\?\\" + whole;
}

bool is_name_surrogate(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

Result<FileInfo> handle_info(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION record{};
  if (!::GetFileInformationByHandle(handle, &record)) return last_windows_error();
  FileInfo out;
  out.id = FileId{record.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(record.nFileIndexHigh) << 32) | record.nFileIndexLow};
  out.kind = kind_of(record.dwFileAttributes, reparse_tag_of(handle, record.dwFileAttributes));
  out.size = (static_cast<uint64_t>(record.nFileSizeHigh) << 32) | record.nFileSizeLow;
  out.modified = from_filetime(record.ftLastWriteTime);
  // The change time moves with renames and new times, as the inode change
  // time does; where the system does not give it, the write time stands in.
  FILE_BASIC_INFO basic{};
  out.changed = ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
                        basic.ChangeTime.QuadPart != 0
                    ? from_filetime(basic.ChangeTime)
                    : out.modified;
  return out;
}

// ---------------------------------------------------------------------------
// Looking at files

FileTime clock_now() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return from_filetime(now);
}

Result<FileInfo> file_info(const fs::path& path, bool follow_link) {
  // Backup semantics open folders too; no access is asked beyond the
  // attributes, so a file opened elsewhere without sharing still answers.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const File file = TRY(opened(open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags)));
  return handle_info(native_handle(file));
}

// Windows keeps no permission bits.
Result<std::optional<unsigned>> file_permissions(const fs::path& path) {
  TRY(file_info(path, true));
  return std::optional<unsigned>();
}

namespace {

// `text` in the ANSI code page; false when the page cannot hold it.
bool to_ansi(std::wstring_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  BOOL lossy = FALSE;
  const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0, nullptr, &lossy);
  if (size <= 0) return false;
  out.resize(static_cast<size_t>(size));
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), size, nullptr, &lossy);
  return !lossy;
}

}  // namespace

std::string narrow_open_name(const fs::path& path) {
  const std::wstring wide = wide_path(path);
  std::string out;
  if (to_ansi(wide, out)) return out;
  const DWORD size = ::GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (size == 0) return out;
  std::wstring short_name(size, L'\0');
  const DWORD length = ::GetShortPathNameW(wide.c_str(), short_name.data(), size);
  if (length == 0 || length >= size) return out;
  short_name.resize(length);
  std::string short_out;
  return to_ansi(short_name, short_out) ? short_out : out;
}

bool entry_exists(const fs::path& path) {
  // The attributes of the name itself: a link is not followed.
  return ::GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<uint64_t> file_length(const fs::path& path) {
  const FileInfo info = TRY(file_info(path, true));
  return info.size;
}

Result<std::string> read_whole_file(const fs::path& path) {
  File file = TRY(File::open_for_reading(path));
  std::string bytes;
  auto buffer = std::make_unique_for_overwrite<char[]>(64 * 1024);
  for (;;) {
    const size_t got = TRY(file.read(buffer.get(), 64 * 1024));
    if (got == 0) return bytes;
    bytes.append(buffer.get(), got);
  }
}

Result<FileDates> file_dates(const fs::path& path) {
  const File file = TRY(
      opened(open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS)));
  BY_HANDLE_FILE_INFORMATION record{};
  if (!::GetFileInformationByHandle(native_handle(file), &record)) return last_windows_error();
  FileDates dates;
  dates.modified = from_filetime(record.ftLastWriteTime);
  if (record.ftCreationTime.dwLowDateTime != 0 || record.ftCreationTime.dwHighDateTime != 0) {
    dates.created = from_filetime(record.ftCreationTime);
  }
  return dates;
}

// ---------------------------------------------------------------------------
// File

Result<File> File::open_regular(const fs::path& path, bool follow_link, FileInfo* info) {
  // Backup semantics so that a folder opens and is refused below as not a
  // regular file, rather than as access denied.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN |
                      (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  File file = TRY(opened(open_handle(path, GENERIC_READ, OPEN_EXISTING, flags)));
  if (::GetFileType(file.handle_) != FILE_TYPE_DISK) return Error("not a regular file");
  const FileInfo state = TRY(handle_info(file.handle_));
  if (state.kind != EntryKind::regular) return Error("not a regular file");
  if (info != nullptr) *info = state;
  return file;
}

Result<File> File::open_for_reading(const fs::path& path) {
  return opened(open_handle(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
}

Result<File> File::create_new(const fs::path& path, Access access,
                              std::optional<unsigned> permissions) {
  const DWORD wanted = GENERIC_WRITE | (access == Access::read_write ? GENERIC_READ : 0);
  return opened(open_handle(path, wanted, CREATE_NEW, attributes_for(permissions)));
}

Result<File> File::create_or_truncate(const fs::path& path, std::optional<unsigned> permissions) {
  // OPEN_ALWAYS and an explicit end: CREATE_ALWAYS refuses hidden files.
  HANDLE handle = open_handle(path, GENERIC_WRITE, OPEN_ALWAYS, attributes_for(permissions));
  if (handle == INVALID_HANDLE_VALUE) return error_naming(path, ::GetLastError());
  File file = adopt_handle(handle);
  if (!::SetEndOfFile(file.handle_)) return last_windows_error();
  return file;
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

File::~File() { reset(); }

bool File::is_open() const { return handle_ != nullptr; }

Result<size_t> File::read(char* buffer, size_t size) {
  DWORD got = 0;
  const auto asked = static_cast<DWORD>(std::min(size, kLargestTransfer));
  if (!::ReadFile(handle_, buffer, asked, &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return last_windows_error();
  }
  return static_cast<size_t>(got);
}

namespace {

// A read or write at `offset` through an OVERLAPPED record on a handle
// opened for synchronous use: the call waits, and moves the position.
OVERLAPPED at_offset(uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

Result<size_t> read_at_offset(HANDLE handle, char* buffer, size_t size, uint64_t offset) {
  OVERLAPPED where = at_offset(offset);
  DWORD got = 0;
  const auto asked = static_cast<DWORD>(std::min(size, kLargestTransfer));
  if (!::ReadFile(handle, buffer, asked, &got, &where)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return last_windows_error();
  }
  return static_cast<size_t>(got);
}

}  // namespace

Result<size_t> File::read_at(char* buffer, size_t size, uint64_t offset) const {
  // A positioned read moves the position of a synchronous handle: it is
  // put back, as pread leaves it.
  LARGE_INTEGER position{};
  const bool kept = ::SetFilePointerEx(handle_, LARGE_INTEGER{}, &position, FILE_CURRENT);
  Result<size_t> got = read_at_offset(handle_, buffer, size, offset);
  if (kept) ::SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN);
  return got;
}

Result<void> File::write_all(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    const auto asked = static_cast<DWORD>(std::min(data.size(), kLargestTransfer));
    if (!::WriteFile(handle_, data.data(), asked, &put, nullptr)) return last_windows_error();
    if (put == 0) return Error("write accepted zero bytes");
    data.remove_prefix(put);
  }
  return {};
}

Result<void> File::write_at(std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    OVERLAPPED where = at_offset(offset);
    DWORD put = 0;
    const auto asked = static_cast<DWORD>(std::min(data.size(), kLargestTransfer));
    if (!::WriteFile(handle_, data.data(), asked, &put, &where)) return last_windows_error();
    if (put == 0) return Error("write accepted zero bytes");
    data.remove_prefix(put);
    offset += put;
  }
  return {};
}

Result<FileInfo> File::info() const { return handle_info(handle_); }

Result<void> File::flush() { return checked(::FlushFileBuffers(handle_)); }

// Windows has no flush of the data alone.
Result<void> File::flush_data() { return flush(); }

// No write-back hints on Windows: the flush does it all.
bool File::start_write_back(uint64_t, uint64_t) { return true; }
bool File::wait_write_back(uint64_t, uint64_t) { return false; }
// The read-back bypasses the cache through a handle of its own instead.
void File::drop_cached(uint64_t, uint64_t) {}
void File::will_read_sequentially() {}

Result<void> File::set_modified(FileTime time) {
  const FILETIME written = to_filetime(time);
  return checked(::SetFileTime(handle_, nullptr, nullptr, &written));
}

Result<void> File::close() {
  HANDLE handle = std::exchange(handle_, nullptr);
  if (handle != nullptr && !::CloseHandle(handle)) return last_windows_error();
  return {};
}

void File::reset() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
  handle_ = nullptr;
}

Result<File> File::duplicate() const {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return last_windows_error();
  }
  return adopt_handle(copy);
}

// ---------------------------------------------------------------------------
// Reading back from the device

namespace {

// FILE_FLAG_NO_BUFFERING wants offsets, lengths and buffers in whole
// sectors. 4096 is a multiple of every common sector size; a volume that
// reports a larger one gets its own.
size_t sector_alignment(HANDLE handle) {
  size_t alignment = 4096;
  FILE_STORAGE_INFO storage{};
  if (::GetFileInformationByHandleEx(handle, FileStorageInfo, &storage, sizeof storage)) {
    alignment = std::max<size_t>(alignment, storage.PhysicalBytesPerSectorForPerformance);
    alignment = std::max<size_t>(alignment, storage.LogicalBytesPerSector);
  }
  // A power of two, as every sector size is.
  size_t power = 4096;
  while (power < alignment) power <<= 1;
  return power;
}

struct AlignedFree {
  void operator()(char* block) const { ::_aligned_free(block); }
};

// The unaligned bytes a read-back asks for go through an aligned block of
// at most this size, one read of the device at a time.
constexpr size_t kBounceBytes = 1 << 20;

}  // namespace

Result<DeviceReader> DeviceReader::open(const fs::path& path) {
  DeviceReader reader;
  reader.own_ = TRY(opened(open_handle(path, GENERIC_READ, OPEN_EXISTING,
                                       FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN)));
  reader.sector_ = sector_alignment(native_handle(reader.own_));
  return reader;
}

Result<DeviceReader> DeviceReader::of(File&, const fs::path& path) {
  // A handle of its own that bypasses the cache: the writer's handle reads
  // through it.
  return open(path);
}

Result<size_t> DeviceReader::read_at(char* buffer, size_t size, uint64_t offset) const {
  HANDLE handle = native_handle(file());
  const size_t alignment = sector_;
  const uint64_t start = offset & ~static_cast<uint64_t>(alignment - 1);
  const size_t lead = static_cast<size_t>(offset - start);
  // Aligned already: straight into the caller's buffer.
  if (lead == 0 && size % alignment == 0 && reinterpret_cast<uintptr_t>(buffer) % alignment == 0) {
    return read_at_offset(handle, buffer, size, offset);
  }
  // Otherwise whole sectors around the range (the tail rounded up: the
  // device returns what there is up to the end of the file), copied out.
  const size_t wanted = std::min(size, kBounceBytes - alignment);
  const size_t span = (lead + wanted + alignment - 1) & ~(alignment - 1);
  std::unique_ptr<char, AlignedFree> block(static_cast<char*>(::_aligned_malloc(span, alignment)));
  if (!block) return Error("out of memory");
  const size_t got = TRY(read_at_offset(handle, block.get(), span, start));
  if (got <= lead) return size_t{0};
  const size_t useful = std::min(got - lead, wanted);
  std::memcpy(buffer, block.get() + lead, useful);
  return useful;
}

std::vector<size_t> read_back_together(std::span<const DeviceReadJob> jobs, const ReadBackBlock&,
                                       const ReadBackEnd&) {
  // No batched way here: every file is read back by the caller's
  // DeviceReader.
  std::vector<size_t> which(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) which[i] = i;
  return which;
}

// ---------------------------------------------------------------------------
// Names

Result<void> rename_replacing(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return error_naming(to, ::GetLastError());
  }
  return {};
}

Result<void> rename_not_replacing(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces: an existing
  // name fails with ERROR_ALREADY_EXISTS, decided by the file system.
  // Write-through: the call returns once the new name is on the device.
  return checked(
      ::MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), MOVEFILE_WRITE_THROUGH));
}

Result<void> remove_file(const fs::path& path) {
  return checked(::DeleteFileW(wide_path(path).c_str()));
}

Result<void> remove_empty_folder(const fs::path& path) {
  return checked(::RemoveDirectoryW(wide_path(path).c_str()));
}

}  // namespace trovana
