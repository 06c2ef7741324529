// Capture data of a file group: when it was taken (local wall-clock time) and
// with which camera and lens, read from EXIF, video headers, the built-in TIFF
// reader or the file times.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plan/config.h"

namespace trovana {

// A calendar date and time of day without time zone, to the nanosecond.
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  uint32_t nanosecond = 0;

  auto operator<=>(const LocalDateTime&) const = default;
};

// Parses the first 19 bytes of `text` as "%Y:%m:%d %H:%M:%S"; the text must be
// at least 19 bytes long and name a valid date and time.
std::optional<LocalDateTime> parse_exif_date_time(std::string_view text);

// An XMP date as the wall-clock time it shows, its offset (if any) left
// aside as EXIF dates are read: "2024-07-14T18:32:05+02:00",
// "2024-07-14T18:32", "2024-07-14" (midnight), or the EXIF form some writers
// use. A year or a month alone names no day and gives nothing.
std::optional<LocalDateTime> parse_xmp_date(std::string_view text);

// "2024-07-14T18:32:05", with ".123456789"-style fraction (trailing zeros
// dropped) only when the nanoseconds are not zero.
std::string format_iso(const LocalDateTime& value);

// Whether `value` names a day of the calendar (in any year) and a time of
// day: what every reader checks before it gives a date.
bool is_real_date_time(const LocalDateTime& value);

// Where a capture date came from: the camera's own metadata (EXIF, or the
// RAW header or maker's block that holds the same), the XMP packet, the IPTC
// block, a video's own header or stream, or the file-system times.
enum class DateSource { exif, xmp, iptc, video, file_time };
std::string_view to_string(DateSource source);

struct CaptureInfo {
  LocalDateTime taken;
  // Present values are never empty and never begin or end with white space or NUL.
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> lens;
  DateSource date_source = DateSource::file_time;

  bool operator==(const CaptureInfo&) const = default;
};

// What the built-in TIFF reader finds.
struct TiffInfo {
  std::optional<LocalDateTime> taken;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> lens;

  bool operator==(const TiffInfo&) const = default;
};

// Where a TIFF structure's first directory leads: IFD0 (an ordinary TIFF
// structure), or straight to an Exif IFD (as in Canon's CR3 CMT2 box), whose
// DateTimeDigitized then stands in for a missing DateTimeOriginal.
enum class TiffRoot { ifd0, exif };

// The built-in reader of TIFF-structured files (RAW files among them), on a
// file and on bytes in memory. Never fails: a file that is not TIFF-structured
// gives an empty result.
TiffInfo read_tiff_file(const std::filesystem::path& path);
TiffInfo read_tiff_bytes(std::span<const uint8_t> bytes, TiffRoot root = TiffRoot::ifd0);

// The media metadata reader (Exiv2 for images, FFmpeg for video tracks). One
// instance serves a whole planning pass, one file at a time; not thread-safe.
// Library errors and exceptions stay inside it.
class MetadataReader {
 public:
  MetadataReader();
  ~MetadataReader();
  MetadataReader(const MetadataReader&) = delete;
  MetadataReader& operator=(const MetadataReader&) = delete;

  struct Reading {
    std::optional<LocalDateTime> taken;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lens;
    // The date of the image's XMP packet (exif:DateTimeOriginal, then
    // xmp:CreateDate, then photoshop:DateCreated) as the wall-clock time it
    // shows: used only when no EXIF date is found, in this file or by the
    // built-in readers.
    std::optional<LocalDateTime> xmp_taken;
    // Whether that XMP date named a day only (read as midnight).
    bool xmp_day_only = false;
    // The IPTC Date Created with its Time Created (midnight without one),
    // the time's offset left aside: after the XMP date, which yields to it
    // only when it names a day alone and IPTC gives a time of day.
    std::optional<LocalDateTime> iptc_taken;
    bool iptc_has_time = false;
  };

  // Reads an image's EXIF and XMP or a video track's header; nothing on any
  // failure.
  Reading read(const std::filesystem::path& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The capture data of a group from its primary file. Fails only when the file
// system cannot report the file's times (the system's text).
Result<CaptureInfo> read_capture_info(const std::filesystem::path& primary, DateFallback fallback,
                                      MetadataReader& reader);

struct GroupMember;

// The capture data of a group from its members: the first member (the
// primary) as read_capture_info does; when its contents give no date, the
// first other photo member, in group order, whose contents give one (a
// camera JPEG beside a RAW that cannot be read); otherwise the primary's file
// times. Fails only when the file system cannot report the primary's times.
Result<CaptureInfo> read_group_capture_info(std::span<const GroupMember> members,
                                            DateFallback fallback, MetadataReader& reader);

}  // namespace trovana
