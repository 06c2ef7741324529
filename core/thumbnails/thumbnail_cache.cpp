#include "thumbnails/thumbnail_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/posix_file.h"

namespace trovana {

namespace fs = std::filesystem;

namespace {

// Entries larger than this are not thumbnails: a damaged cache file.
constexpr off_t kMaxEntryBytes = 4 << 20;

std::string entry_name(const fs::path& file, const struct stat& info, int long_side) {
  // The path with its NUL, then the numbers: no two keys run into each other.
  std::string key = file.native();
  key.push_back('\0');
  const int64_t values[] = {static_cast<int64_t>(info.st_size), info.st_mtim.tv_sec,
                            info.st_mtim.tv_nsec, long_side};
  key.append(reinterpret_cast<const char*>(values), sizeof values);
  const uint64_t digest = XXH3_64bits(key.data(), key.size());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}

std::optional<std::string> read_entry(const fs::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || info.st_size > kMaxEntryBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto read = read_some(file.get(), bytes.data() + got, bytes.size() - got);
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
  const fs::path part =
      path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                            "." + std::to_string(counter.fetch_add(1)) + ".part");
  FileDescriptor file(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file.valid()) return;
  const bool written = write_all(file.get(), bytes).has_value() && file.close().has_value();
  if (!written || ::rename(part.c_str(), path.c_str()) != 0) ::unlink(part.c_str());
}

Result<Thumbnail> from_entry(std::string bytes) {
  const tjhandle decoder = tjInitDecompress();
  if (decoder == nullptr) return Error("no preview");
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const int read = tjDecompressHeader3(decoder, reinterpret_cast<unsigned char*>(bytes.data()),
                                       static_cast<unsigned long>(bytes.size()), &width, &height,
                                       &subsampling, &colorspace);
  tjDestroy(decoder);
  if (read != 0) return Error("no preview");
  return Thumbnail{std::move(bytes), width, height};
}

}  // namespace

ThumbnailCache ThumbnailCache::for_user() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  fs::path base;
  // The base directory rules: a relative value is ignored.
  if (cache != nullptr && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = fs::path(home) / ".cache";
  } else {
    base = fs::temp_directory_path();
  }
  return ThumbnailCache(base / "org.trovana.app" / "thumbnails");
}

Result<Thumbnail> ThumbnailCache::get(const fs::path& file, int long_side) const {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return Error("no preview");
  const std::string name = entry_name(file, info, long_side);
  const fs::path entry = folder_ / name.substr(0, 2) / (name + ".jpg");
  const fs::path none = folder_ / name.substr(0, 2) / (name + ".none");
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

}  // namespace trovana
