/*
 * Turns wall-clock readings into seconds since 1970 through the C library, and sets and reads file
 * times with system calls that carry nanoseconds. at_utc and at_local build the same broken-down
 * time and differ only in the zone the conversion applies; the nanoseconds pass by it unchanged. A
 * failed system call becomes a std::system_error that names the call and the path.
 */
#include "file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace trovana::test {
namespace {

std::tm fields_of(const WallClock& clock) {
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, so July 2024 becomes 124 and 6.
  fields.tm_year = clock.year - 1900;
  fields.tm_mon = clock.month - 1;
  fields.tm_mday = clock.day;
  fields.tm_hour = clock.hour;
  fields.tm_min = clock.minute;
  fields.tm_sec = clock.second;
  // A negative value lets mktime find out from the zone's rules whether summer time holds; 0 would
  // claim standard time and move summer readings by an hour.
  fields.tm_isdst = -1;
  return fields;
}

std::system_error system_error(const char* call, const std::filesystem::path& path) {
  return std::system_error(errno, std::system_category(), std::string(call) + " " + path.string());
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const FileTime& time) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09ld", time.nanoseconds);
  return out << time.seconds << fraction << " s";
}

FileTime at_utc(const WallClock& clock) {
  std::tm fields = fields_of(clock);
  return {timegm(&fields), clock.nanosecond};
}

FileTime at_local(const WallClock& clock) {
  std::tm fields = fields_of(clock);
  return {std::mktime(&fields), clock.nanosecond};
}

void set_modified_time(const std::filesystem::path& path, FileTime time) {
  // utimensat takes the access time first, then the modification time.
  const timespec times[2] = {{time.seconds, time.nanoseconds}, {time.seconds, time.nanoseconds}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw system_error("utimensat", path);
}

void set_modified_time(const std::filesystem::path& path, int year, int month, int day, int hour,
                       int minute, int second) {
  set_modified_time(path, at_local({year, month, day, hour, minute, second}));
}

FileTime modified_time(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw system_error("stat", path);
  return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

std::optional<FileTime> birth_time(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0)
    throw system_error("statx", path);
  // statx succeeds even where no creation time is kept; only the returned mask tells whether the
  // field was filled.
  if ((info.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return FileTime{info.stx_btime.tv_sec, static_cast<long>(info.stx_btime.tv_nsec)};
}

}  // namespace trovana::test
