#include "transfer/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <xxhash.h>

#include "base/text.h"
#include "platform/posix_file.h"

namespace trovana {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartEnding = ".trovana-part";
constexpr std::string_view kSidecarPartEnding = ".xmp.trovana-part";
constexpr std::string_view kTemporaryEnding = ".tmp";

// The longest file name the file system of `folder` takes; for a folder not
// made yet, the nearest one that exists decides. The limit of the last folder
// that exists is kept: part files come many to a folder.
size_t name_length_limit(fs::path folder) {
  thread_local std::string last_folder;
  thread_local size_t last_limit = 0;
  if (!last_folder.empty() && folder.native() == last_folder) return last_limit;
  const std::string asked = folder.native();
  for (;;) {
    errno = 0;
    const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (limit > 0) {
      if (folder.native() == asked) {
        last_folder = asked;
        last_limit = static_cast<size_t>(limit);
      }
      return static_cast<size_t>(limit);
    }
    if (errno != ENOENT && errno != ENOTDIR) return NAME_MAX;
    const fs::path up = folder.parent_path();
    if (up.empty() || up == folder) return NAME_MAX;
    folder = up;
  }
}

// `path` with `prefix` before its file name and `ending` after it, or, when
// that would pass the file system's limit on name length, a shorter name of
// the same prefix and ending made of the start of the name and a hash of the
// whole name.
fs::path name_within_limit(const fs::path& path, std::string_view prefix, std::string_view ending) {
  const std::string name = path_to_text(path.filename());
  const fs::path parent = path.parent_path();
  std::string wanted = std::string(prefix) + name + std::string(ending);
  const size_t limit = name_length_limit(parent);
  if (wanted.size() <= limit) return parent / fs::path(wanted);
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
  return parent / fs::path(std::string(prefix) + name.substr(0, keep) + hash + std::string(ending));
}

// Renames without ever replacing an existing file. Fails with EEXIST when the
// destination exists; file systems without the no-replace rename fall back on
// a plain rename after a look for the destination.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (entry_exists(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// Writes the part file: made new (never opened when it exists: another
// writer's) when `exclusive`, else taken over when one is left. `created`
// tells whether a file was made or taken over here.
Result<void> write_part(const fs::path& part, std::string_view bytes, Durability durability,
                        std::optional<mode_t> permissions, bool exclusive, bool& created) {
  // With exact permissions the file is made private first, so that nobody
  // opens it before they are set.
  FileDescriptor file(::open(
      part.c_str(), O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC) | O_CLOEXEC | O_NOCTTY,
      permissions ? 0600 : 0666));
  if (!file.valid()) return last_system_error();
  created = true;
  if (permissions && ::fchmod(file.get(), *permissions) != 0) return last_system_error();
  TRY(write_all(file.get(), bytes));
  if (durability != Durability::none && ::fsync(file.get()) != 0) return last_system_error();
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
      if (::rename(part.c_str(), destination.c_str()) != 0) return last_system_error();
      break;
    case Replace::never:
      if (rename_no_replace(part, destination) != 0) {
        if (errno == EEXIST) return Error("destination exists");
        return last_system_error();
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
                                      std::optional<mode_t> permissions, FailedPart failed_part) {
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
    ::unlink(part.c_str());
  }
  return written;
}

Result<void> sync_folder(const fs::path& folder) {
  FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid()) return last_system_error();
  if (::fsync(handle.get()) != 0) return last_system_error();
  return {};
}

}  // namespace trovana
