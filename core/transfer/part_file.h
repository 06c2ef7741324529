// Writing a file beside its destination under a part name, then renaming it
// into place, so that nothing partial is ever under the final name. Every
// file this program puts somewhere goes this way: the verified copies, the
// keyword sidecars and the settings file. The caller says how durable the
// result must be and whether an existing file may be replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace trovana {

// How the part file beside a destination is named.
enum class PartName {
  // "." + name + ".trovana-part": a hidden file that the card scan skips; the
  // part file of every verified copy.
  hidden,
  // The name with its extension replaced by ".xmp.trovana-part": a keyword
  // sidecar's, beside the photo it belongs to.
  sidecar,
  // name + ".tmp": the settings file's, which the next write takes over.
  temporary,
};

// The part file of `destination`, in its folder. Names that would pass the
// folder's file system limit on name length are shortened to the start of
// the name and a hash of the whole name, with the same beginning and ending,
// so that they stay apart and are still recognised.
std::filesystem::path part_path(const std::filesystem::path& destination, PartName name);

// A hidden or sidecar part file's name (temporary ones are not recognised):
// what an interrupted import may leave behind.
bool is_part_file_name(std::string_view name);

enum class Replace { existing, never };

// What has reached the storage device once the write returns.
enum class Durability {
  // Nothing is flushed: after a crash the file may be the old one, the new
  // one, or on some file systems empty. For files that are written again.
  none,
  // The file's bytes are flushed before it takes its name; its folder's
  // entry is the caller's to flush, once for many files.
  file,
  // The bytes before the rename and the folder's entry after it: the new
  // file survives a crash from the moment the call returns.
  file_and_folder,
};

// Gives a finished part file its final name. The file's own bytes are the
// caller's to have flushed (Durability::file and above); with
// file_and_folder the folder is flushed here after the rename. With
// Replace::never an existing destination stays and the call fails with
// "destination exists", also when it appears at the last moment (where the
// file system has a rename that never replaces). Other errors carry the
// system's text. The part file is left for the caller on failure.
Result<void> rename_into_place(const std::filesystem::path& part,
                               const std::filesystem::path& destination, Replace replace,
                               Durability durability);

// What becomes of the part file when a write fails.
enum class FailedPart {
  removed,
  // Left as it is: a fixed name that the next write truncates anyway.
  left,
};

// Writes `bytes` into the part file of `destination` named as `part` says
// (a hidden or sidecar part made new, never opened when one exists: that one
// is another writer's, and the write fails with the system's "File exists";
// a temporary one truncated when left over), flushes it as `durability`
// says and renames it into place. `permissions` are the new file's
// permission bits, set exactly; without them it gets 0666 less the umask.
// Fails with the system's text of the step that failed, or "destination
// exists"; the destination is then as it was (unless only the folder's flush
// after the rename failed), and the part file goes as `failed_part` says.
Result<void> write_beside_then_rename(const std::filesystem::path& destination,
                                      std::string_view bytes, PartName part, Replace replace,
                                      Durability durability,
                                      std::optional<unsigned> permissions = std::nullopt,
                                      FailedPart failed_part = FailedPart::removed);

// Makes the entries of `folder` (created, renamed or removed files) durable.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace trovana
