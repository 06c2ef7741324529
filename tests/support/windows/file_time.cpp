// File times for the tests on Windows (see ../file_time.h): SetFileTime and
// GetFileInformationByHandle, in the 100 ns steps Windows keeps.
#include "file_time.h"

#include <windows.h>

#include <cstdio>
#include <ctime>
#include <system_error>

namespace trovana::test {
namespace {

// Seconds from 1601-01-01 UTC, where FILETIME starts, to 1970-01-01 UTC, where time_t starts:
// 134774 days of 86400 seconds.
constexpr int64_t kEpochDifference = 11644473600LL;

// std::tm counts years from 1900 and months from 0, so July 2024 becomes 124 and 6.
std::tm fields_of(const WallClock& clock) {
  std::tm fields{};
  fields.tm_year = clock.year - 1900;
  fields.tm_mon = clock.month - 1;
  fields.tm_mday = clock.day;
  fields.tm_hour = clock.hour;
  fields.tm_min = clock.minute;
  fields.tm_sec = clock.second;
  // Lets mktime work out from the date and the zone whether daylight saving time applies.
  fields.tm_isdst = -1;
  return fields;
}

std::system_error system_error(const char* call, const std::filesystem::path& path) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                           std::string(call) + " " + path.string());
}

FILETIME to_filetime(FileTime time) {
  // What is left below 100 ns is dropped: 1 s and 250 ns after 1970 give 116444736010000000 + 2
  // ticks.
  const uint64_t ticks =
      static_cast<uint64_t>(time.seconds + kEpochDifference) * 10'000'000 + time.nanoseconds / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

FileTime from_filetime(const FILETIME& time) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // The quotient turns signed before the subtraction, so a time before 1970 gives negative seconds
  // and a fraction that still counts forward.
  return {static_cast<int64_t>(ticks / 10'000'000) - kEpochDifference,
          static_cast<long>(ticks % 10'000'000) * 100};
}

HANDLE open_times(const std::filesystem::path& path, DWORD access, bool follow) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Without follow, a link is
  // opened itself instead of its target.
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                       nullptr);
}

BY_HANDLE_FILE_INFORMATION record_of(const std::filesystem::path& path) {
  HANDLE handle = open_times(path, FILE_READ_ATTRIBUTES, true);
  if (handle == INVALID_HANDLE_VALUE) throw system_error("CreateFileW", path);
  BY_HANDLE_FILE_INFORMATION record{};
  const BOOL ok = ::GetFileInformationByHandle(handle, &record);
  ::CloseHandle(handle);
  if (!ok) throw system_error("GetFileInformationByHandle", path);
  return record;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const FileTime& time) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09ld", time.nanoseconds);
  return out << time.seconds << fraction << " s";
}

FileTime at_utc(const WallClock& clock) {
  std::tm fields = fields_of(clock);
  return {_mkgmtime(&fields), clock.nanosecond};
}

FileTime at_local(const WallClock& clock) {
  std::tm fields = fields_of(clock);
  return {std::mktime(&fields), clock.nanosecond};
}

void set_modified_time(const std::filesystem::path& path, FileTime time) {
  HANDLE handle = open_times(path, FILE_WRITE_ATTRIBUTES, false);
  if (handle == INVALID_HANDLE_VALUE) throw system_error("CreateFileW", path);
  const FILETIME when = to_filetime(time);
  // The null leaves the creation time as it is; access and write time both take the new value.
  const BOOL ok = ::SetFileTime(handle, nullptr, &when, &when);
  ::CloseHandle(handle);
  if (!ok) throw system_error("SetFileTime", path);
}

void set_modified_time(const std::filesystem::path& path, int year, int month, int day, int hour,
                       int minute, int second) {
  // Read in the time zone in force at the call, so a test that wants a fixed zone sets it first.
  set_modified_time(path, at_local({year, month, day, hour, minute, second}));
}

FileTime modified_time(const std::filesystem::path& path) {
  return from_filetime(record_of(path).ftLastWriteTime);
}

// Holds a value whenever it returns: a failure throws instead of giving nullopt.
std::optional<FileTime> birth_time(const std::filesystem::path& path) {
  return from_filetime(record_of(path).ftCreationTime);
}

}  // namespace trovana::test
