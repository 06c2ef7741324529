#include "transfer/part_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <xxhash.h>

#include "base/text.h"
#include "platform/file.h"
#include "platform/folder.h"

namespace trovana {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartEnding = ".trovana-part";
constexpr std::string_view kSidecarPartEnding = ".xmp.trovana-part";
constexpr std::string_view kTemporaryEnding = ".tmp";

// The longest file name the file system of `folder` takes; for a folder not
// made yet, the nearest one that exists decides. The limit of the last folder
// that exists is kept: part files come many to a folder.
fs::path name_within_limit(const fs::path& path, std::string_view prefix, std::string_view ending) {
  const std::string name = path_to_text(path.filename());
  const fs::path parent = path.parent_path();
  std::string wanted = std::string(prefix) + name + std::string(ending);
  const size_t limit = name_length_limit(parent);
  if (wanted.size() <= limit) return parent / utf8_to_path(wanted);
  // The hash keeps two long names that begin alike apart; the start of the
  // name tells a person looking at the folder what the file was.
  char hash[24];
  std::snprintf(hash, sizeof hash, "~%016llx",
                static_cast<unsigned long long>(XXH3_64bits(name.data(), name.size())));
  const size_t fixed = prefix.size() + std::strlen(hash) + ending.size();
  size_t keep = limit > fixed ? limit - fixed : 0;
  keep = std::min(keep, name.size());
  // Cut on a character boundary: the name is valid UTF-8 here.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return parent / utf8_to_path(std::string(prefix) + name.substr(0, keep) + hash + std::string(ending));
}

// Renames without ever replacing an existing file. Fails with EEXIST when the
// destination exists; file systems without the no-replace rename fall back on
// a plain rename after a look for the destination.
Result<File> open_part(const fs::path& part, std::optional<unsigned> permissions, bool exclusive) {
  if (exclusive) return File::create_new(part, File::Access::write, permissions);
  // The settings file's fixed part name, taken over when left behind.
  return File::create_or_truncate(part, permissions);
}

Result<void> write_part(const fs::path& part, std::string_view bytes, Durability durability,
                        std::optional<unsigned> permissions, bool exclusive, bool& created) {
  File file = TRY(open_part(part, permissions, exclusive));
  created = true;
  TRY(file.write_all(bytes));
  if (durability != Durability::none) TRY(file.flush());
  // A full disk can show only here, on file systems that write back late.
  return file.close();
}

}  // namespace

fs::path part_path(const fs::path& destination, PartName name) {
  switch (name) {
    case PartName::hidden:
      return name_within_limit(destination, ".", kPartEnding);
    case PartName::sidecar:
      return name_within_limit(fs::path(destination).replace_extension(), "", kSidecarPartEnding);
    case PartName::temporary:
      return name_within_limit(destination, "", kTemporaryEnding);
  }
  return {};
}

bool is_part_file_name(std::string_view name) {
  if (!name.ends_with(kPartEnding)) return false;
  if (name.size() > kPartEnding.size() + 1 && name.front() == '.') return true;
  return name.size() > kSidecarPartEnding.size() && name.ends_with(kSidecarPartEnding);
}

Result<void> rename_into_place(const fs::path& part, const fs::path& destination, Replace replace,
                               Durability durability) {
  switch (replace) {
    case Replace::existing:
      TRY(rename_replacing(part, destination));
      break;
    case Replace::never:
      if (auto renamed = rename_not_replacing(part, destination); !renamed.has_value()) {
        if (renamed.error().is(std::errc::file_exists)) return Error("destination exists");
        return renamed;
      }
      break;
  }
  if (durability == Durability::file_and_folder) {
    const fs::path folder = destination.parent_path();
    return sync_folder(folder.empty() ? fs::path(".") : folder);
  }
  return {};
}

Result<void> write_beside_then_rename(const fs::path& destination, std::string_view bytes,
                                      PartName part_name, Replace replace, Durability durability,
                                      std::optional<unsigned> permissions, FailedPart failed_part) {
  const fs::path part = part_path(destination, part_name);
  // An import's part files are always made new; only the settings file's
  // fixed part name is taken over.
  const bool exclusive = part_name != PartName::temporary;
  bool created = false;
  Result<void> written = write_part(part, bytes, durability, permissions, exclusive, created);
  if (written.has_value()) written = rename_into_place(part, destination, replace, durability);
  // A failed folder flush comes after the rename: there is no part file left.
  // One that could not be made here is another writer's: it stays.
  if (!written.has_value() && created && failed_part == FailedPart::removed) {
    ignore_error_nothing_depends_on(remove_file(part));
  }
  return written;
}

Result<void> sync_folder(const fs::path& folder) { return flush_folder(folder); }

}  // namespace trovana
