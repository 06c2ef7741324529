// A disk cache of the card view's thumbnails, so that a card opened again
// shows its tiles at once. One file a thumbnail, named by a hash of the
// source file's path, size and modification time and of the thumbnail's
// size: a file changed on the card gets a new entry, and stale ones are
// never read.
//
// The program's own folder, $XDG_CACHE_HOME/org.trovana.app/thumbnails, not
// the desktop's shared cache: that one holds PNG files (a JPEG is a fifth of
// their size and many times faster to write) named by the MD5 of the file's
// URI alone, with its size in a text chunk, and file managers do not keep
// thumbnails of files on removable media there for long anyway.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "thumbnails/thumbnail.h"

namespace trovana {

class ThumbnailCache {
 public:
  // The cache in $XDG_CACHE_HOME (else ~/.cache) / org.trovana.app / thumbnails.
  static ThumbnailCache for_user();
  explicit ThumbnailCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The thumbnail of `file` from the cache, else made (make_thumbnail) and
  // stored. A file without a preview is remembered as such, so that it is
  // not decoded again; it fails with "no preview" each time. A cache that
  // cannot be written is only slower. Safe to call from several threads.
  Result<Thumbnail> get(const std::filesystem::path& file, int long_side = kThumbnailSize) const;

  // The thumbnail of the first of `files` that gives one (get), trying them
  // in order: a group's thumbnail_candidates. Fails with "no preview" when
  // none does (the card view's placeholder).
  Result<Thumbnail> get_first(const std::vector<std::string>& files,
                              int long_side = kThumbnailSize) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace trovana
