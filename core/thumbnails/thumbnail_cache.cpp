/*
 * Serves thumbnails from a folder of small files and has missing ones made by make_thumbnail. A
 * lookup reads the source file's current size and time, hashes them into an entry name, then tries
 * the stored JPEG, then an empty marker that records a failure, and only then decodes the source.
 * The outcome of that decoding, picture or failure, is written back under the same name. Threads
 * and processes share nothing but the folder, so whole-file renames take the place of locks.
 */
#include "thumbnails/thumbnail_cache.h"

#include <turbojpeg.h>
#include <xxhash.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "platform/file.h"
#include "platform/process.h"

namespace trovana {

namespace fs = std::filesystem;

namespace {

// Entries larger than this are not thumbnails: a damaged cache file.
constexpr uint64_t kMaxEntryBytes = 4 << 20;

// The numbers enter the hash as raw 64-bit values in the machine's byte order, 32 bytes after the
// path. Changing their order, width or count gives every file a new name and orphans the entries
// already stored.
std::string entry_name(const fs::path& file, const FileInfo& info, int long_side) {
  // The path with its NUL, then the numbers: no two keys run into each other.
  std::string key = path_to_utf8(file);
  key.push_back('\0');
  const int64_t values[] = {static_cast<int64_t>(info.size), info.modified.seconds,
                            info.modified.nanoseconds, long_side};
  key.append(reinterpret_cast<const char*>(values), sizeof values);
  const uint64_t digest = XXH3_64bits(key.data(), key.size());
  // 16 hex digits and the terminating NUL; the zero padding keeps names equally long, so the first
  // two characters can always serve as a subfolder.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}

std::optional<std::string> read_entry(const fs::path& path) {
  auto opened = File::open_for_reading(path);
  if (!opened.has_value()) return std::nullopt;
  File& file = opened.value();
  const auto info = file.info();
  // Checked before the buffer is allocated, so a damaged entry cannot claim more than 4 MiB of
  // memory.
  if (!info.has_value() || info.value().size > kMaxEntryBytes) return std::nullopt;
  std::string bytes(static_cast<size_t>(info.value().size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto read = file.read(bytes.data() + got, bytes.size() - got);
    // A read of 0 bytes here means the file ended before its reported size: a miss, not a short
    // picture.
    if (!read.has_value() || read.value() == 0) return std::nullopt;
    got += read.value();
  }
  return bytes;
}

// Written beside, then renamed: a reader sees a whole entry or none. Not
// flushed: a cache entry lost in a crash is only made again.
void write_entry(const fs::path& path, std::string_view bytes) {
  static std::atomic<uint64_t> counter{0};
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  // Process id and counter keep concurrent writers of one entry apart, and the same folder keeps
  // the rename within one file system.
  const fs::path part =
      path.parent_path() /
      utf8_to_path("." + path_to_utf8(path.filename()) + "." + std::to_string(process_id()) + "." +
                   std::to_string(counter.fetch_add(1)) + ".part");
  auto opened = File::create_new(part, File::Access::write, 0600);
  if (!opened.has_value()) return;
  File& file = opened.value();
  // Closed before the rename, as a failed write may only be reported then.
  const bool written = file.write_all(bytes).has_value() && file.close().has_value();
  if (!written || !rename_replacing(part, path).has_value()) {
    ignore_error_nothing_depends_on(remove_file(part));
  }
}

Result<Thumbnail> from_entry(std::string bytes) {
  // One header reader a thread, kept: a cache hit costs little more than
  // the file's reading.
  struct Decoder {
    tjhandle handle = tjInitDecompress();
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
      if (handle != nullptr) tjDestroy(handle);
    }
  };
  static thread_local const Decoder decoder;
  if (decoder.handle == nullptr) return Error("no preview");
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const int read = tjDecompressHeader3(
      decoder.handle, reinterpret_cast<unsigned char*>(bytes.data()),
      static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling, &colorspace);
  if (read != 0) return Error("no preview");
  // source_side keeps its 0, the sign of a cached thumbnail.
  return Thumbnail{std::move(bytes), width, height};
}

}  // namespace

ThumbnailCache ThumbnailCache::for_user() {
  return ThumbnailCache(user_cache_folder() / "org.trovana.app" / "thumbnails");
}

Result<Thumbnail> ThumbnailCache::get(const fs::path& file, int long_side) const {
  const auto info = file_info(file);
  if (!info.has_value()) return Error("no preview");
  const std::string name = entry_name(file, info.value(), long_side);
  const fs::path entry = folder_ / name.substr(0, 2) / (name + ".jpg");
  const fs::path none = folder_ / name.substr(0, 2) / (name + ".none");
  // An entry whose header does not parse falls through, to be made again and replaced.
  if (auto bytes = read_entry(entry)) {
    auto cached = from_entry(std::move(*bytes));
    if (cached.has_value()) return cached;
  }
  if (entry_exists(none)) return Error("no preview");
  auto made = make_thumbnail(file, long_side);
  if (made.has_value()) {
    write_entry(entry, made.value().jpeg);
  } else {
    write_entry(none, "");
  }
  return made;
}

Result<Thumbnail> ThumbnailCache::get_first(const std::vector<std::string>& files,
                                            int long_side) const {
  // A file that failed to decode before costs only a marker lookup here, so later calls reach the
  // working candidate quickly.
  for (const std::string& file : files) {
    auto made = get(utf8_to_path(file), long_side);
    if (made.has_value()) return made;
  }
  return Error("no preview");
}

}  // namespace trovana
