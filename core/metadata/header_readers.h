// The built-in readers of camera formats that the media metadata reader does
// not cover, or not fully: Sigma X3F property lists, Canon CRW (CIFF) heaps,
// the maker's blocks and damaged EXIF of JPEG files,
// the TIFF structures of Canon CR3 boxes, the Exif item of HEIF images and
// the camera metadata of AVCHD video streams.
//
// Every reader is bounded (it reads headers and what they point to, never a
// whole large file), gives an empty reading on anything it does not
// recognise or cannot read, and never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/byte_source.h"
#include "metadata/capture.h"

namespace trovana {

struct HeaderReading {
  // The camera's wall-clock time.
  std::optional<LocalDateTime> taken;
  // The offset from UTC the camera recorded with `taken`, where it did.
  std::optional<int> offset_seconds;
  // Cleaned as every metadata text: never empty, no NUL or white space at
  // either end.
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> lens;

  bool operator==(const HeaderReading&) const = default;
};

// Sigma X3F: the "PROP" section (CAMMANUF, CAMMODEL, TIME).
HeaderReading read_x3f(ByteSource& source);
// Canon CRW: the TimeStamp (0x180E) and MakeModel (0x080A) records of the
// CIFF heaps.
HeaderReading read_crw(ByteSource& source);
// A CIFF heap whatever its signature: a CRW file, or the APP0 block of a
// Canon PowerShot JPEG ("HEAPJPGM").
HeaderReading read_ciff(ByteSource& source);
// JPEG: the dates kept outside a readable EXIF block (an EXIF block with a
// damaged byte-order mark, a Reconyx maker note, Canon's CIFF block, Casio's
// QVCI block, the APP12 picture info of older cameras). Empty when none.
HeaderReading read_jpeg_blocks(ByteSource& source);
// Canon CR3: the TIFF structures of the CMT1 (IFD0) and CMT2 (Exif IFD)
// boxes.
HeaderReading read_cr3(ByteSource& source);
// HEIF (HEIC, HIF, AVIF): the Exif item found through the item information
// and item location boxes.
HeaderReading read_heif_exif(ByteSource& source);
// AVCHD (MPEG transport stream with H.264): the camera metadata (MDPM) of the
// unregistered user data in the stream's supplemental information, read
// from the first few megabytes only.
HeaderReading read_avchd(ByteSource& source);

// What the headers of a QuickTime or MP4 movie say, in the texts the media
// metadata reader (FFmpeg) gives them: the movie's creation time, each
// track's in track order ("2024-07-14T16:32:05.000000Z", none for a time
// left unset), and the make and model of the movie's user data (up to their
// first NUL). Read from the movie box alone, without loading that reader.
struct MovieHeader {
  std::optional<std::string> created;
  std::vector<std::optional<std::string>> track_created;
  std::optional<std::string> make;
  std::optional<std::string> model;

  bool operator==(const MovieHeader&) const = default;
};
// Nothing when the file is not a movie whose headers this reader covers as
// the media metadata reader would: metadata keys and item lists, texts in
// another encoding than ASCII, a compressed or repeated movie box, an unknown
// header version, a file cut short or boxes it cannot walk whole. That reader
// is asked then.
std::optional<MovieHeader> read_movie_header(ByteSource& source);

// The reader that fits the file's first bytes, or an empty reading.
HeaderReading read_camera_header(ByteSource& source);

// A metadata text with every leading and trailing NUL and Unicode white
// space removed, in any mix; nothing left means no value.
std::optional<std::string> clean_metadata_text(std::string_view raw);
// A text stored as NUL-terminated bytes: it ends at its first NUL after any
// leading NULs and white space.
std::optional<std::string> clean_terminated_text(std::string_view raw);

// The UTC calendar reading of a count of seconds since the Unix epoch. Several
// cameras count their wall-clock time this way.
LocalDateTime calendar_from_unix_seconds(int64_t seconds, uint32_t nanosecond = 0);

}  // namespace trovana
