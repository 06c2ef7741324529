#include "metadata/capture.h"

#include <exiv2/exiv2.hpp>
#include <exiv2/matroskavideo.hpp>
#include <exiv2/quicktimevideo.hpp>
#include <exiv2/riffvideo.hpp>
extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/version.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "metadata/byte_source.h"
#include "metadata/header_readers.h"
#include "plan/scan.h"
#include "platform/file.h"
#include "platform/process.h"

namespace trovana {
namespace {

// ---------------------------------------------------------------------------
// Dates and times

namespace chrono = std::chrono;

chrono::year_month_day calendar_date(const LocalDateTime& value) {
  return chrono::year{value.year} / chrono::month{static_cast<unsigned>(value.month)} /
         chrono::day{static_cast<unsigned>(value.day)};
}

}  // namespace

// Month and day are bounded before they meet std::chrono, which keeps only
// their low byte (day 8206 would pass as the 14th).
bool is_real_date_time(const LocalDateTime& value) {
  return value.month >= 1 && value.month <= 12 && value.day >= 1 && value.day <= 31 &&
         calendar_date(value).ok() && value.hour >= 0 && value.hour <= 23 && value.minute >= 0 &&
         value.minute <= 59 && value.second >= 0 && value.second <= 59 &&
         value.nanosecond < 1'000'000'000;
}

namespace {

// Reads exactly `width` ASCII digits at `pos`.
bool read_digits(std::string_view text, size_t pos, size_t width, int& out) {
  if (pos + width > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// The seconds since the epoch of a valid date-time read as UTC.
int64_t seconds_from_civil(const LocalDateTime& value) {
  const chrono::sys_days day{calendar_date(value)};
  return chrono::duration_cast<chrono::seconds>(day.time_since_epoch()).count() +
         value.hour * 3600 + value.minute * 60 + value.second;
}

// Seconds since the Unix epoch to the computer's wall-clock time, with the
// time zone's rules for that instant.
LocalDateTime to_local(int64_t seconds, uint32_t nanosecond) {
  const auto as_time_t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (static_cast<int64_t>(as_time_t) != seconds || !local_calendar(as_time_t, parts)) {
    // Far outside what the C library converts: UTC is the best we can say.
    return calendar_from_unix_seconds(seconds, nanosecond);
  }
  LocalDateTime out;
  // A file time can be anything (touch -d); the C library's year can be
  // within 1900 of the largest int.
  out.year = static_cast<int>(
      std::min<int64_t>(int64_t{parts.tm_year} + 1900, std::numeric_limits<int>::max()));
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  // Zones with leap seconds may report second 60; it belongs to the minute's end.
  out.second = std::min(parts.tm_sec, 59);
  out.nanosecond = nanosecond;
  return out;
}

// A date-time as written in video headers: "2024-07-14T16:32:05.000000Z",
// "2024-07-14 16:32:05", with an optional fraction and an optional "Z",
// "+HH:MM", "+HHMM" or "+HH" offset.
struct IsoDateTime {
  LocalDateTime wall;
  std::optional<int> offset_seconds;
};

std::optional<IsoDateTime> parse_iso_date_time(std::string_view text) {
  IsoDateTime out;
  LocalDateTime& v = out.wall;
  if (text.size() < 19 || !read_digits(text, 0, 4, v.year) || text[4] != '-' ||
      !read_digits(text, 5, 2, v.month) || text[7] != '-' || !read_digits(text, 8, 2, v.day) ||
      (text[10] != 'T' && text[10] != ' ') || !read_digits(text, 11, 2, v.hour) ||
      text[13] != ':' || !read_digits(text, 14, 2, v.minute) || text[16] != ':' ||
      !read_digits(text, 17, 2, v.second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    uint32_t fraction = 0;
    int digits = 0;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        fraction = fraction * 10 + static_cast<uint32_t>(text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; digits < 9; ++digits) fraction *= 10;
    v.nanosecond = fraction;
  }
  if (pos < text.size() && text[pos] == 'Z') {
    out.offset_seconds = 0;
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int hours = 0;
    int minutes = 0;
    if (!read_digits(text, pos, 2, hours)) return std::nullopt;
    pos += 2;
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (pos < text.size()) {
      if (!read_digits(text, pos, 2, minutes)) return std::nullopt;
      pos += 2;
    }
    if (hours > 23 || minutes > 59) return std::nullopt;
    out.offset_seconds = sign * (hours * 3600 + minutes * 60);
  }
  if (pos != text.size() || !is_real_date_time(v)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------
// The built-in TIFF reader

constexpr size_t kMaxDirectoryEntries = 512;
constexpr size_t kEntrySize = 12;
constexpr uint32_t kMaxTextBytes = 256;

enum class ByteOrder { little, big };

uint16_t get16(const uint8_t* p, ByteOrder order) {
  return order == ByteOrder::little ? static_cast<uint16_t>(p[0] | p[1] << 8)
                                    : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t* p, ByteOrder order) {
  if (order == ByteOrder::little) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

struct TiffEntry {
  uint16_t tag = 0;
  uint32_t count = 0;
  std::array<uint8_t, 4> value{};
};

// The entries of the directory at `offset`: at most the first 512, and only
// those that lie wholly inside the data. The type field is never consulted.
std::vector<TiffEntry> read_directory(ByteSource& source, ByteOrder order, uint64_t offset) {
  std::vector<TiffEntry> entries;
  uint8_t count_bytes[2];
  if (!source.read_exact(offset, count_bytes, 2)) return entries;
  const size_t count = std::min<size_t>(get16(count_bytes, order), kMaxDirectoryEntries);
  if (count == 0) return entries;
  // One read for the whole table: a truncated table yields its complete entries.
  std::vector<uint8_t> table(count * kEntrySize);
  const size_t got = source.read_at(offset + 2, table.data(), table.size());
  const size_t complete = got / kEntrySize;
  entries.reserve(complete);
  for (size_t i = 0; i < complete; ++i) {
    const uint8_t* p = table.data() + i * kEntrySize;
    TiffEntry entry;
    entry.tag = get16(p, order);
    entry.count = get32(p + 4, order);
    std::copy(p + 8, p + 12, entry.value.begin());
    entries.push_back(entry);
  }
  return entries;
}

// The entry's text: up to 256 bytes, inline when the count is 4 or less,
// otherwise at the offset held in the value field.
std::optional<std::string> read_tiff_text(ByteSource& source, ByteOrder order,
                                          const TiffEntry& entry) {
  if (entry.count == 0) return std::nullopt;
  const uint32_t length = std::min(entry.count, kMaxTextBytes);
  std::string bytes(length, '\0');
  if (entry.count <= 4) {
    std::copy(entry.value.begin(), entry.value.begin() + length, bytes.begin());
  } else if (!source.read_exact(get32(entry.value.data(), order),
                                reinterpret_cast<uint8_t*>(bytes.data()), length)) {
    return std::nullopt;
  }
  return clean_terminated_text(bytes);
}

std::optional<LocalDateTime> read_tiff_date(ByteSource& source, ByteOrder order,
                                            const TiffEntry& entry) {
  const auto text = read_tiff_text(source, order, entry);
  if (!text) return std::nullopt;
  return parse_exif_date_time(*text);
}

TiffInfo read_tiff(ByteSource& source, TiffRoot root) {
  TiffInfo info;
  uint8_t header[8];
  if (!source.read_exact(0, header, sizeof header)) return info;
  ByteOrder order;
  if (header[0] == 'I' && header[1] == 'I') {
    order = ByteOrder::little;
  } else if (header[0] == 'M' && header[1] == 'M') {
    order = ByteOrder::big;
  } else {
    return info;
  }
  // The magic number in bytes 2-3 is left unchecked: several RAW formats put
  // their own number there over an otherwise ordinary TIFF structure.
  const uint32_t first = get32(header + 4, order);
  std::optional<LocalDateTime> modified;
  std::optional<uint32_t> exif_offset;
  if (root == TiffRoot::exif) exif_offset = first;
  const std::vector<TiffEntry> ifd0 =
      root == TiffRoot::ifd0 ? read_directory(source, order, first) : std::vector<TiffEntry>{};
  for (const TiffEntry& entry : ifd0) {
    // A tag given twice: the later entry wins, whatever it holds.
    switch (entry.tag) {
      case 0x010F:
        info.make = read_tiff_text(source, order, entry);
        break;
      case 0x0110:
        info.model = read_tiff_text(source, order, entry);
        break;
      case 0x0132:
        modified = read_tiff_date(source, order, entry);
        break;
      case 0x8769:
        exif_offset = get32(entry.value.data(), order);
        break;
      default:
        break;
    }
  }
  std::optional<LocalDateTime> original;
  std::optional<LocalDateTime> digitized;
  if (exif_offset) {
    for (const TiffEntry& entry : read_directory(source, order, *exif_offset)) {
      if (entry.tag == 0x9003) {
        if (auto date = read_tiff_date(source, order, entry)) original = date;
      } else if (entry.tag == 0x9004) {
        if (auto date = read_tiff_date(source, order, entry)) digitized = date;
      } else if (entry.tag == 0xA434) {
        info.lens = read_tiff_text(source, order, entry);
      }
    }
  }
  // A structure that is only an Exif IFD has no IFD0 DateTime to fall back
  // on; its DateTimeDigitized stands in, as it would in the EXIF order.
  if (original) {
    info.taken = original;
  } else if (root == TiffRoot::exif) {
    info.taken = digitized;
  } else {
    info.taken = modified;
  }
  return info;
}

// ---------------------------------------------------------------------------
// File-system times

struct FileTimes {
  int64_t modified_seconds = 0;
  uint32_t modified_nanoseconds = 0;
  std::optional<std::pair<int64_t, uint32_t>> created;
};

Result<FileTimes> read_file_times(const std::filesystem::path& path) {
  const FileDates dates = TRY(file_dates(path));
  FileTimes times;
  times.modified_seconds = dates.modified.seconds;
  times.modified_nanoseconds = dates.modified.nanoseconds;
  if (dates.created) {
    times.created =
        std::pair<int64_t, uint32_t>(dates.created->seconds, dates.created->nanoseconds);
  }
  return times;
}

LocalDateTime fallback_time(const FileTimes& times, DateFallback fallback) {
  switch (fallback) {
    case DateFallback::modified:
      break;
    case DateFallback::created:
    case DateFallback::created_then_modified:
      // Where the file system keeps no creation time, both settings use the
      // modification time: it is the closest the file system can tell.
      if (times.created) return to_local(times.created->first, times.created->second);
      break;
  }
  return to_local(times.modified_seconds, times.modified_nanoseconds);
}

// ---------------------------------------------------------------------------
// Exiv2

// The first entry with `tag` in IFD0 or the Exif IFD holding ASCII text, with
// the entries of `preferred_ifd` looked at first.
std::vector<const Exiv2::Exifdatum*> find_ascii(const Exiv2::ExifData& exif, uint16_t tag,
                                                const char* preferred_ifd) {
  std::vector<const Exiv2::Exifdatum*> preferred;
  std::vector<const Exiv2::Exifdatum*> other;
  for (const Exiv2::Exifdatum& datum : exif) {
    if (datum.tag() != tag || datum.typeId() != Exiv2::asciiString) continue;
    const char* ifd = datum.ifdName();
    if (ifd == nullptr) continue;
    if (std::strcmp(ifd, preferred_ifd) == 0) {
      preferred.push_back(&datum);
    } else if (std::strcmp(ifd, "IFD0") == 0 || std::strcmp(ifd, "Exif") == 0) {
      other.push_back(&datum);
    }
  }
  preferred.insert(preferred.end(), other.begin(), other.end());
  return preferred;
}

std::optional<std::string> ascii_bytes(const Exiv2::Exifdatum& datum) {
  const auto* value = dynamic_cast<const Exiv2::StringValueBase*>(&datum.value());
  if (value == nullptr) return std::nullopt;
  return value->value_;
}

std::optional<std::string> exif_text(const Exiv2::ExifData& exif, uint16_t tag,
                                     const char* preferred_ifd) {
  for (const Exiv2::Exifdatum* datum : find_ascii(exif, tag, preferred_ifd)) {
    const auto bytes = ascii_bytes(*datum);
    if (!bytes) continue;
    if (auto text = clean_terminated_text(*bytes)) return text;
  }
  return std::nullopt;
}

std::optional<LocalDateTime> exif_date(const Exiv2::ExifData& exif, uint16_t tag,
                                       const char* preferred_ifd) {
  for (const Exiv2::Exifdatum* datum : find_ascii(exif, tag, preferred_ifd)) {
    const auto bytes = ascii_bytes(*datum);
    if (!bytes) continue;
    const auto text = clean_terminated_text(*bytes);
    if (!text) continue;
    if (auto date = parse_exif_date_time(*text)) return date;
  }
  return std::nullopt;
}

struct XmpDate {
  LocalDateTime taken;
  bool day_only = false;
};

// The first XMP date, in the order of the EXIF ones it stands for.
std::optional<XmpDate> xmp_date(const Exiv2::XmpData& xmp) {
  for (const char* key :
       {"Xmp.exif.DateTimeOriginal", "Xmp.xmp.CreateDate", "Xmp.photoshop.DateCreated"}) {
    const auto found = xmp.findKey(Exiv2::XmpKey(key));
    if (found == xmp.end()) continue;
    const auto text = clean_metadata_text(found->toString());
    if (!text) continue;
    if (auto date = parse_xmp_date(*text)) return XmpDate{*date, text->size() == 10};
  }
  return std::nullopt;
}

// A packet that did not parse because of what follows its root element
// (stray text or bytes after the closing tag, which XML forbids): the packet
// up to its closing tag. Nothing when there is no such tag or nothing
// follows it.
std::optional<std::string> packet_without_trailer(const std::string& packet) {
  for (const std::string_view tag : {"</x:xmpmeta>", "</rdf:RDF>"}) {
    const size_t at = packet.rfind(tag);
    if (at == std::string::npos) continue;
    const size_t end = at + tag.size();
    if (packet.find_first_not_of(" \t\r\n", end) == std::string::npos) return std::nullopt;
    return packet.substr(0, end);
  }
  return std::nullopt;
}

std::optional<XmpDate> image_xmp_date(Exiv2::Image& image) {
  if (!image.xmpData().empty()) return xmp_date(image.xmpData());
  const auto trimmed = packet_without_trailer(image.xmpPacket());
  if (!trimmed) return std::nullopt;
  Exiv2::XmpData data;
  if (Exiv2::XmpParser::decode(data, *trimmed) != 0) return std::nullopt;
  return xmp_date(data);
}

// IPTC Date Created (2:55) and Time Created (2:60): the wall-clock time,
// its offset left aside as for EXIF dates.
void read_iptc_date(const Exiv2::IptcData& iptc, MetadataReader::Reading& reading) {
  const auto date_entry = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.DateCreated"));
  if (date_entry == iptc.end()) return;
  const auto* date = dynamic_cast<const Exiv2::DateValue*>(&date_entry->value());
  if (date == nullptr) return;
  LocalDateTime taken;
  taken.year = date->getDate().year;
  taken.month = date->getDate().month;
  taken.day = date->getDate().day;
  if (!is_real_date_time(taken)) return;
  const auto time_entry = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.TimeCreated"));
  if (time_entry != iptc.end()) {
    if (const auto* time = dynamic_cast<const Exiv2::TimeValue*>(&time_entry->value())) {
      LocalDateTime with_time = taken;
      with_time.hour = time->getTime().hour;
      with_time.minute = time->getTime().minute;
      with_time.second = time->getTime().second;
      if (is_real_date_time(with_time)) {
        reading.iptc_taken = with_time;
        reading.iptc_has_time = true;
        return;
      }
    }
  }
  reading.iptc_taken = taken;
}

// Exiv2::ImageType::asf; its header needs Exiv2's internal headers to compile.
constexpr int kExiv2AsfType = 24;

bool is_video_type(int image_type) {
  return image_type == Exiv2::ImageType::qtime || image_type == Exiv2::ImageType::riff ||
         image_type == Exiv2::ImageType::mkv || image_type == kExiv2AsfType;
}

void ignore_exiv2_message(int, const char*) {}

// The XMP toolkit inside Exiv2 keeps global state (its namespace registry);
// capture data is read on several threads, so Exiv2 takes this lock around
// every registration of a namespace.
std::recursive_mutex xmp_toolkit_mutex;

void lock_xmp_toolkit(void* data, bool lock) {
  auto* mutex = static_cast<std::recursive_mutex*>(data);
  if (lock)
    mutex->lock();
  else
    mutex->unlock();
}

void initialize_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The engine never prints: silence both libraries' diagnostics.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(ignore_exiv2_message);
    Exiv2::enableBMFF(true);
    Exiv2::XmpParser::initialize(lock_xmp_toolkit, &xmp_toolkit_mutex);
  });
}

// ---------------------------------------------------------------------------
// FFmpeg

// libavformat brings a hundred libraries (codecs, network, TLS) that take
// tens of milliseconds to load and relocate, at every start of the program,
// while most cards hold photos only. It is opened the first time a video is
// read, with the major version the program was built against.
struct Ffmpeg {
  decltype(&av_dict_set) dict_set = nullptr;
  decltype(&av_dict_free) dict_free = nullptr;
  decltype(&av_dict_get) dict_get = nullptr;
  decltype(&avformat_open_input) open_input = nullptr;
  decltype(&avformat_close_input) close_input = nullptr;

  bool loaded() const { return dict_set && dict_free && dict_get && open_input && close_input; }
};

// Never closed: the libraries stay for the program's life. Without them,
// videos are read by the built-in readers alone.
const Ffmpeg& ffmpeg() {
  static const Ffmpeg loaded = [] {
    Ffmpeg functions;
    void* util = open_shared_library("libavutil", LIBAVUTIL_VERSION_MAJOR);
    void* format = open_shared_library("libavformat", LIBAVFORMAT_VERSION_MAJOR);
    if (util == nullptr || format == nullptr) return functions;
    decltype(&av_log_set_level) log_set_level = nullptr;
    bind_symbol(util, "av_log_set_level", log_set_level);
    // The engine never prints: silence the library's diagnostics.
    if (log_set_level == nullptr) return functions;
    log_set_level(AV_LOG_QUIET);
    bind_symbol(util, "av_dict_set", functions.dict_set);
    bind_symbol(util, "av_dict_free", functions.dict_free);
    bind_symbol(util, "av_dict_get", functions.dict_get);
    bind_symbol(format, "avformat_open_input", functions.open_input);
    bind_symbol(format, "avformat_close_input", functions.close_input);
    return functions;
  }();
  return loaded;
}

struct FormatContextCloser {
  void operator()(AVFormatContext* context) const { ffmpeg().close_input(&context); }
};

std::optional<std::string> dictionary_text(const AVDictionary* dictionary, const char* key) {
  const AVDictionaryEntry* entry = ffmpeg().dict_get(dictionary, key, nullptr, 0);
  if (entry == nullptr || entry->value == nullptr) return std::nullopt;
  return clean_metadata_text(entry->value);
}

// The creation date as the computer's wall-clock time; a date with an offset
// is moved to the local zone, one without is taken as written. Dates at or
// before the Unix epoch are what unset headers read as.
std::optional<LocalDateTime> track_date(std::string_view text) {
  const auto parsed = parse_iso_date_time(text);
  if (!parsed) return std::nullopt;
  if (parsed->wall <= LocalDateTime{}) return std::nullopt;
  if (!parsed->offset_seconds) return parsed->wall;
  return to_local(seconds_from_civil(parsed->wall) - *parsed->offset_seconds,
                  parsed->wall.nanosecond);
}

}  // namespace

std::optional<LocalDateTime> parse_exif_date_time(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  LocalDateTime value;
  if (!read_digits(text, 0, 4, value.year) || text[4] != ':' ||
      !read_digits(text, 5, 2, value.month) || text[7] != ':' ||
      !read_digits(text, 8, 2, value.day) || text[10] != ' ' ||
      !read_digits(text, 11, 2, value.hour) || text[13] != ':' ||
      !read_digits(text, 14, 2, value.minute) || text[16] != ':' ||
      !read_digits(text, 17, 2, value.second) || !is_real_date_time(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<LocalDateTime> parse_xmp_date(std::string_view text) {
  if (auto exif = parse_exif_date_time(text)) return exif;
  LocalDateTime v;
  if (text.size() < 10 || !read_digits(text, 0, 4, v.year) || text[4] != '-' ||
      !read_digits(text, 5, 2, v.month) || text[7] != '-' || !read_digits(text, 8, 2, v.day)) {
    return std::nullopt;
  }
  if (text.size() == 10) return is_real_date_time(v) ? std::optional(v) : std::nullopt;
  if ((text[10] != 'T' && text[10] != ' ') || text.size() < 16 ||
      !read_digits(text, 11, 2, v.hour) || text[13] != ':' || !read_digits(text, 14, 2, v.minute)) {
    return std::nullopt;
  }
  // With seconds, the video reader's parser knows the rest of the form.
  if (text.size() > 16 && text[16] == ':') {
    const auto full = parse_iso_date_time(text);
    if (!full) return std::nullopt;
    return full->wall;
  }
  // Without them, only an offset may follow.
  const std::string_view zone = text.substr(16);
  const bool zone_ok = zone.empty() || zone == "Z" ||
                       (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
                        read_digits(zone, 1, 2, v.second) && read_digits(zone, 4, 2, v.second));
  v.second = 0;
  if (!zone_ok || !is_real_date_time(v)) return std::nullopt;
  return v;
}

std::string_view to_string(DateSource source) {
  switch (source) {
    case DateSource::exif:
      return "exif";
    case DateSource::xmp:
      return "xmp";
    case DateSource::iptc:
      return "iptc";
    case DateSource::video:
      return "video";
    case DateSource::file_time:
      return "file_time";
  }
  return "file_time";
}

std::string format_iso(const LocalDateTime& value) {
  // Room for six fields of any int value (11 characters each), the
  // separators and the terminating NUL: the text is never cut short.
  char buffer[80];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", value.year,
                             value.month, value.day, value.hour, value.minute, value.second);
  std::string out(buffer, static_cast<size_t>(std::max(length, 0)));
  if (value.nanosecond != 0) {
    length = std::snprintf(buffer, sizeof buffer, ".%09u", value.nanosecond);
    std::string fraction(buffer, static_cast<size_t>(std::max(length, 0)));
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out;
}

TiffInfo read_tiff_bytes(std::span<const uint8_t> bytes, TiffRoot root) {
  MemorySource source(bytes);
  return read_tiff(source, root);
}

TiffInfo read_tiff_file(const std::filesystem::path& path) {
  FileSource source(path);
  if (!source.is_open()) return {};
  return read_tiff(source, TiffRoot::ifd0);
}

struct MetadataReader::Impl {
  Reading read_image(const std::filesystem::path& path);
  Reading read_track(const std::filesystem::path& path);

  static constexpr size_t kInMemoryLimit = 64 * 1024;
  // Kept between files so that small files cost no allocation.
  std::vector<Exiv2::byte> buffer_;
};

// Exiv2 0.27 hands its objects over in std::auto_ptr (its AutoPtr types), which
// C++11 deprecated; clang warns where they are named, g++ does not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
MetadataReader::Reading MetadataReader::Impl::read_image(const std::filesystem::path& path) {
  Reading reading;
  // Exiv2 opens a file several times while detecting and parsing it, which
  // costs more than the parse itself on small files: those are read in one
  // go and parsed from memory. Larger ones are read through a plain file
  // reader (ImageFactory::open(std::string) would also accept URLs).
  Exiv2::BasicIo::AutoPtr io;
  {
    auto opened = File::open_for_reading(path);
    if (!opened.has_value()) return reading;
    File& file = opened.value();
    const auto info = file.info();
    if (!info.has_value()) return reading;
    const uint64_t length = info.value().size;
    if (length <= kInMemoryLimit) {
      buffer_.resize(kInMemoryLimit);
      size_t got = 0;
      while (got < buffer_.size()) {
        auto read = file.read(reinterpret_cast<char*>(buffer_.data()) + got, buffer_.size() - got);
        if (!read.has_value()) return reading;
        if (read.value() == 0) break;
        got += read.value();
        // The whole file as its length said: no read for its end.
        if (got == length) break;
      }
      io.reset(new Exiv2::MemIo(buffer_.data(), static_cast<long>(got)));
    }
  }
  if (io.get() == nullptr) {
    io.reset(new Exiv2::FileIo(narrow_open_name(path)));
  }
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
  if (image.get() == nullptr) return reading;
  // Exiv2's own video readers walk the whole file; a video under a photo's
  // name goes to the track reader instead.
  if (is_video_type(image->imageType())) return read_track(path);
  image->readMetadata();
  if (const auto xmp = image_xmp_date(*image)) {
    reading.xmp_taken = xmp->taken;
    reading.xmp_day_only = xmp->day_only;
  }
  read_iptc_date(image->iptcData(), reading);
  const Exiv2::ExifData& exif = image->exifData();
  if (exif.empty()) return reading;
  if (image->imageType() == Exiv2::ImageType::crw) {
    // A CRW file keeps the camera's wall-clock time counted in seconds as if
    // it were UTC, and Exiv2 turns it into text with the computer's zone
    // (localtime), which no correction can undo in the hour repeated when
    // summer time ends. The timestamp is read from the file itself.
    FileSource source(path);
    HeaderReading crw = read_crw(source);
    reading.taken = crw.taken;
    reading.make = std::move(crw.make);
    reading.model = std::move(crw.model);
  } else {
    reading.taken = exif_date(exif, 0x9003, "Exif");
    if (!reading.taken) reading.taken = exif_date(exif, 0x9004, "Exif");
    if (!reading.taken) reading.taken = exif_date(exif, 0x0132, "IFD0");
  }
  if (auto make = exif_text(exif, 0x010F, "IFD0")) reading.make = std::move(make);
  if (auto model = exif_text(exif, 0x0110, "IFD0")) reading.model = std::move(model);
  reading.lens = exif_text(exif, 0xA434, "Exif");
  return reading;
}

#pragma GCC diagnostic pop

namespace {

// A video's reading from what its container reports: the movie's creation
// time, else the first track's that has one, and the make and model.
MetadataReader::Reading track_reading(const MovieHeader& movie) {
  const auto text = [](const std::optional<std::string>& raw) -> std::optional<std::string> {
    if (!raw) return std::nullopt;
    return clean_metadata_text(*raw);
  };
  MetadataReader::Reading reading;
  if (auto created = text(movie.created)) reading.taken = track_date(*created);
  for (size_t i = 0; !reading.taken && i < movie.track_created.size(); ++i) {
    if (auto created = text(movie.track_created[i])) reading.taken = track_date(*created);
  }
  reading.make = text(movie.make);
  reading.model = text(movie.model);
  return reading;
}

}  // namespace

MetadataReader::Reading MetadataReader::Impl::read_track(const std::filesystem::path& path) {
  // Most camera videos are QuickTime or MP4 movies, whose headers are read
  // here as FFmpeg reads them: loading FFmpeg costs far more than that.
  {
    FileSource source(path);
    if (auto movie = read_movie_header(source)) return track_reading(*movie);
  }
  Reading reading;
  const Ffmpeg& av = ffmpeg();
  if (!av.loaded()) return reading;
  AVDictionary* options = nullptr;
  // Only the container header is wanted: keep probing short, never leave the
  // local file (playlists and concat scripts could name other files or URLs),
  // and accept only the demuxers of camera video formats.
  av.dict_set(&options, "probesize", "262144", 0);
  av.dict_set(&options, "formatprobesize", "262144", 0);
  av.dict_set(&options, "protocol_whitelist", "file", 0);
  av.dict_set(&options, "format_whitelist", "mov,avi,matroska,mpegts,mpeg,asf", 0);
  AVFormatContext* raw = nullptr;
  const std::string url = "file:" + path_to_utf8(path);
  const int status = av.open_input(&raw, url.c_str(), nullptr, &options);
  av.dict_free(&options);
  if (status < 0 || raw == nullptr) return reading;
  std::unique_ptr<AVFormatContext, FormatContextCloser> context(raw);

  MovieHeader movie;
  movie.created = dictionary_text(context->metadata, "creation_time");
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    movie.track_created.push_back(dictionary_text(context->streams[i]->metadata, "creation_time"));
  }
  movie.make = dictionary_text(context->metadata, "make");
  if (!movie.make) movie.make = dictionary_text(context->metadata, "com.apple.quicktime.make");
  movie.model = dictionary_text(context->metadata, "model");
  if (!movie.model) movie.model = dictionary_text(context->metadata, "com.apple.quicktime.model");
  return track_reading(movie);
}

MetadataReader::MetadataReader() : impl_(std::make_unique<Impl>()) { initialize_libraries(); }

MetadataReader::~MetadataReader() = default;

MetadataReader::Reading MetadataReader::read(const std::filesystem::path& path) {
  try {
    switch (classify_file(path)) {
      case FileKind::video:
        return impl_->read_track(path);
      case FileKind::photo:
        return impl_->read_image(path);
      case FileKind::sidecar:
      case FileKind::unsupported:
        return {};
    }
  } catch (...) {
    // Exiv2 reports damaged files by throwing; they simply give no data.
  }
  return {};
}

namespace {

// What a file's contents say about its capture, before the file times.
struct ContentReading {
  std::optional<LocalDateTime> taken;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> lens;
  DateSource source = DateSource::file_time;
};

// The sources in order: the metadata reader's EXIF or track dates, the
// built-in readers of camera formats, the TIFF reader, then the XMP date,
// then the IPTC date. Without any date, the texts of the TIFF reader, or
// else of the camera format readers, are kept.
ContentReading read_contents(const std::filesystem::path& path, FileKind kind,
                             MetadataReader& reader) {
  ContentReading out;
  // A card file replaced by a pipe or a device after the scan would hold
  // its reader in open or read forever: only a regular file is opened.
  if (const auto info = file_info(path, false);
      !info.has_value() || info.value().kind != EntryKind::regular) {
    return out;
  }
  MetadataReader::Reading reading;
  // The camera's own metadata of a video is its header or stream.
  const DateSource own = kind == FileKind::video ? DateSource::video : DateSource::exif;
  if (kind == FileKind::photo || kind == FileKind::video) {
    reading = reader.read(path);
    if (reading.taken) {
      return ContentReading{reading.taken, std::move(reading.make), std::move(reading.model),
                            std::move(reading.lens), own};
    }
  }
  FileSource source(path);
  if (source.is_open()) {
    HeaderReading header = read_camera_header(source);
    if (header.taken) {
      // The camera's wall-clock time, as for photos, also where the camera
      // said its offset from UTC (AVCHD clips): a photo and a clip shot
      // together keep the same hour.
      return ContentReading{header.taken, std::move(header.make), std::move(header.model),
                            std::move(header.lens), own};
    }
    out.make = std::move(header.make);
    out.model = std::move(header.model);
    out.lens = std::move(header.lens);
  }
  // The metadata reader's texts count only with a date of the same file, its
  // EXIF date above or its XMP or IPTC date below. The TIFF structure of RAW
  // files often holds what the reader could not open.
  TiffInfo tiff = read_tiff_file(path);
  if (tiff.taken) return ContentReading{tiff.taken, tiff.make, tiff.model, tiff.lens, own};
  if (tiff.make || tiff.model || tiff.lens) {
    out.make = std::move(tiff.make);
    out.model = std::move(tiff.model);
    out.lens = std::move(tiff.lens);
  }
  // XMP before IPTC, as both usually say the same; but a day alone in XMP
  // (photoshop:DateCreated written from IPTC's date) yields to IPTC's time.
  const bool iptc_first =
      reading.iptc_taken && reading.iptc_has_time && (!reading.xmp_taken || reading.xmp_day_only);
  const auto with_texts = [&](const LocalDateTime& taken, DateSource from) {
    // The same file's EXIF texts go with its XMP or IPTC date.
    return ContentReading{taken, std::move(reading.make), std::move(reading.model),
                          std::move(reading.lens), from};
  };
  if (reading.xmp_taken && !iptc_first) return with_texts(*reading.xmp_taken, DateSource::xmp);
  if (reading.iptc_taken) return with_texts(*reading.iptc_taken, DateSource::iptc);
  return out;
}

CaptureInfo from_contents(ContentReading&& reading, const LocalDateTime& taken) {
  return CaptureInfo{taken, std::move(reading.make), std::move(reading.model),
                     std::move(reading.lens), reading.source};
}

}  // namespace

Result<CaptureInfo> read_capture_info(const std::filesystem::path& primary, DateFallback fallback,
                                      MetadataReader& reader) {
  const GroupMember alone{path_to_utf8(primary), {}, 0};
  return read_group_capture_info(std::span(&alone, 1), fallback, reader);
}

// The file times are looked at only for a file whose contents hold no date;
// a file that cannot be looked at then fails as it would have at first.
Result<CaptureInfo> read_group_capture_info(std::span<const GroupMember> members,
                                            DateFallback fallback, MetadataReader& reader) {
  if (members.empty()) return Error("no file");
  const std::filesystem::path primary = members.front().file();
  const FileKind kind = classify_file(primary);
  if (kind == FileKind::sidecar) {
    return CaptureInfo{
        fallback_time(TRY(read_file_times(primary)), fallback), {}, {}, {}, DateSource::file_time};
  }
  ContentReading reading = read_contents(primary, kind, reader);
  if (reading.taken) return from_contents(std::move(reading), *reading.taken);
  const FileTimes times = TRY(read_file_times(primary));
  // A camera writes the same capture into each image of a shot: a RAW it
  // cannot be read from is dated by its JPEG.
  if (kind == FileKind::photo) {
    for (const GroupMember& member : members.subspan(1)) {
      const std::filesystem::path path = member.file();
      if (classify_file(path) != FileKind::photo) continue;
      ContentReading other = read_contents(path, FileKind::photo, reader);
      if (other.taken) return from_contents(std::move(other), *other.taken);
    }
  }
  CaptureInfo info = from_contents(std::move(reading), fallback_time(times, fallback));
  info.date_source = DateSource::file_time;
  return info;
}

}  // namespace trovana
