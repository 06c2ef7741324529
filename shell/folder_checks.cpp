/*
 * Reduces the three optional paths to a comparable form, then gives each field at most one
 * problem. The source is tested only for existence and type. The destination and the backup are
 * first compared with the other folders, and the file system is asked about write access only when
 * no comparison matched. An unset folder gets no problem and takes no part in the comparisons.
 */
#include "folder_checks.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "plan/config.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;

// Path equality sees "/a/b/" and "/a/b" as different, so both must end up as "/a/b" before they
// are compared; the root stays "/".
fs::path resolved(const fs::path& path) {
  fs::path result = resolved_path(path);
  // A trailing separator leaves an empty last component behind.
  if (!result.has_filename() && result.has_parent_path() && result != result.root_path())
    result = result.parent_path();
  return result;
}

FolderProblem problem(std::string kind, std::optional<std::string> detail = std::nullopt) {
  return FolderProblem{std::move(kind), std::move(detail)};
}

// A folder the import will write into, or create: it must be a folder, and
// it or its nearest existing parent must be writable.
std::optional<FolderProblem> writable(const fs::path& folder, std::string_view unwritable) {
  fs::path existing = folder;
  std::error_code error;
  // Climbs to the nearest existing folder: for /data/x/y with only /data present, `existing` ends
  // as /data. The root has no relative part, which ends the loop.
  while (!fs::exists(existing, error)) {
    if (!existing.has_relative_path()) break;
    existing = existing.parent_path();
  }
  if (existing == folder && !fs::is_directory(folder, error)) return problem("not_a_folder");
  // Creating an entry in a folder takes both write and search permission.
  if (access(existing.c_str(), W_OK | X_OK) != 0)
    return problem(std::string(unwritable), std::system_category().message(errno));
  return std::nullopt;
}

}  // namespace

FolderProblems check_folders(const std::optional<fs::path>& source,
                             const std::optional<fs::path>& destination,
                             const std::optional<fs::path>& backup_destination) {
  FolderProblems problems;
  // An empty path counts as unset.
  const auto set = [](const std::optional<fs::path>& path) {
    return path && !path->empty() ? std::optional<fs::path>(resolved(*path)) : std::nullopt;
  };
  const std::optional<fs::path> src = set(source);
  const std::optional<fs::path> dst = set(destination);
  const std::optional<fs::path> bak = set(backup_destination);

  std::error_code error;
  if (src) {
    if (!fs::exists(*src, error))
      problems.source = problem("source_not_found");
    else if (!fs::is_directory(*src, error))
      problems.source = problem("not_a_folder");
  }
  // The first match wins. A destination equal to the backup is reported on the backup field alone.
  if (dst) {
    if (src && *dst == *src)
      problems.destination = problem("same_folder");
    else if (src && path_is_under(*dst, *src))
      problems.destination = problem("destination_inside_source");
    else if (bak && path_is_under(*dst, *bak) && *dst != *bak)
      problems.destination = problem("destination_inside_backup");
    else
      problems.destination = writable(*dst, "destination_unwritable");
  }
  if (bak) {
    if (src && *bak == *src)
      problems.backup_destination = problem("backup_same_as_source");
    else if (src && path_is_under(*bak, *src))
      problems.backup_destination = problem("backup_inside_source");
    else if (dst && *bak == *dst)
      problems.backup_destination = problem("backup_same_as_destination");
    else if (dst && path_is_under(*bak, *dst))
      problems.backup_destination = problem("backup_inside_destination");
    else
      problems.backup_destination = writable(*bak, "backup_unwritable");
  }
  return problems;
}

}  // namespace trovana
