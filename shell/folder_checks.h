// The checks of the three folders made while the user sets them, so that the
// window can mark the field at fault before Import is pressed. The import
// run checks again when it starts; these checks only give the earlier word.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace trovana {

// What is wrong with one folder: a kind the page says in its language
// ("same_folder", "destination_inside_source", "source_not_found", ...) and,
// for a folder that cannot be written, the system's text.
struct FolderProblem {
  std::string kind;
  std::optional<std::string> detail;
  bool operator==(const FolderProblem&) const = default;
};

struct FolderProblems {
  std::optional<FolderProblem> source;
  std::optional<FolderProblem> destination;
  std::optional<FolderProblem> backup_destination;
};

// Each folder that is set is checked: the source exists and is a folder; the
// destination and the backup are not the source, inside it or inside each
// other, and can be written (or created: their nearest existing folder can be
// written). Folders are compared whole, component by component, after ".",
// ".." and links of their existing parts are resolved. Reads the file system;
// writes nothing.
FolderProblems check_folders(const std::optional<std::filesystem::path>& source,
                             const std::optional<std::filesystem::path>& destination,
                             const std::optional<std::filesystem::path>& backup_destination);

}  // namespace trovana
