// File times for tests: a file's modification time set and read to the
// nanosecond, and wall-clock times turned into the moments file systems keep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>

namespace trovana::test {

// A moment as a file system keeps it.
struct FileTime {
  int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
  long nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// "1720974725.000000005 s", for failure messages.
std::ostream& operator<<(std::ostream& out, const FileTime& time);

// What a clock shows: 2024-07-14 18:32:05.
struct WallClock {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  long nanosecond = 0;
};

// The moment at which a clock in UTC shows `clock`.
FileTime at_utc(const WallClock& clock);

// The moment at which a clock in the current time zone (TZ) shows `clock`;
// in the hour repeated at the end of summer time, the C library's choice.
FileTime at_local(const WallClock& clock);

// Sets the access and modification times of `path` (a link itself, never the
// file it points to). Throws std::system_error with the system's text.
void set_modified_time(const std::filesystem::path& path, FileTime time);

// Sets the modification time of `path` to what a clock in the current time
// zone shows (see at_local). Throws std::system_error with the system's text.
void set_modified_time(const std::filesystem::path& path, int year, int month, int day, int hour,
                       int minute, int second);

// The modification time of `path`, following links. Throws std::system_error.
FileTime modified_time(const std::filesystem::path& path);

// The creation time of `path`, following links; nothing when its file system
// keeps none. Throws std::system_error when the file cannot be read.
std::optional<FileTime> birth_time(const std::filesystem::path& path);

}  // namespace trovana::test
