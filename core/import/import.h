// Executing an import plan group by group, and the duplicate decision that
// says under which name each group is written and what happens to each file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "metadata/xmp.h"
#include "plan/config.h"
#include "plan/scan.h"
#include "transfer/fsops.h"

namespace trovana {

struct ImportProgress {
  uint64_t done_files = 0;
  uint64_t total_files = 0;
  uint64_t done_bytes = 0;
  uint64_t total_bytes = 0;
  std::filesystem::path current;
};

enum class RenameReason { different_content, name_exists, same_import };
std::string_view to_string(RenameReason reason);

enum class FileStatus { copied, renamed, overwritten, identical, existing, error };
std::string_view to_string(FileStatus status);

// Paths in the report are kept as their native text (a std::filesystem::path
// costs several hundred bytes more each, and a report can hold tens of
// thousands).
struct FileOutcome {
  std::string source;
  std::optional<std::string> destination;
  std::optional<std::string> wanted;  // with reason
  std::optional<RenameReason> reason;
  FileStatus status = FileStatus::copied;
  // The message when status is error; for an original that a move left on
  // the card because it changed after its copy was read (the status is then
  // the copy's), "changed since it was copied: " and what changed.
  std::string error;
  bool removed = false;
  // An identical file whose original holds other metadata than the library's
  // copy (only the JPEG image data matched): move mode keeps the original.
  bool keep_original = false;
  // Where the date of the file's group came from; unset when the group
  // could not be examined.
  std::optional<DateSource> date_source = std::nullopt;
};

struct SidecarRecord {
  std::string path;
  SidecarAction action = SidecarAction::skipped;
};

struct ExecutionReport {
  std::vector<FileOutcome> files;
  std::vector<SidecarRecord> sidecars;
  std::vector<std::filesystem::path> ignored;
  std::vector<std::filesystem::path> excluded;
  // Left on the card by the photographer's choice: the plan's list.
  std::vector<std::filesystem::path> not_selected;
  uint64_t keywords_written = 0;
  uint64_t keywords_updated = 0;
  uint64_t keywords_skipped = 0;
  // Part files of an interrupted import removed from the folders written to.
  uint64_t part_files_removed = 0;
  bool cancelled = false;
};

// Destination paths already used by this import: their text, fully
// lower-cased, so that names differing only in case clash. The stems of those
// names (as a card's files are grouped) are kept too: a stem used by one
// photo of this import is not given to another.
class ClaimedNames {
 public:
  void claim(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;
  // Some claimed path is `folder` / `stem` + an extension of a photo, video
  // or sidecar.
  bool contains_stem(const std::filesystem::path& folder, const std::string& stem) const;

 private:
  std::unordered_set<std::string> names_;
  std::unordered_set<std::string> stems_;
};

// What the decision found at a member's destination.
enum class MemberMatch {
  // Nothing, or a file the member is written over: the member is copied.
  none,
  // The member's own bytes: nothing to copy.
  same_bytes,
  // The same JPEG image data with other metadata: nothing to copy, and the
  // original holds what the library's file lacks, so a move keeps it.
  same_image,
  // Another sidecar of the same photo, kept as it is: nothing to copy, and
  // the member's own sidecar stays only on the card.
  kept_sidecar,
};

// The decision about one member of the group, under the decided name.
struct MemberDecision {
  // Where the member's file goes or already is: the decided name with the
  // member's suffix, or the library file it matched when that name differs
  // in letter case (written by another program, on a case-sensitive disk).
  std::filesystem::path destination;
  // Something was at `destination` already (on disk, or written earlier by
  // this import): with the overwrite flag, the member replaces it.
  bool taken = false;
  MemberMatch match = MemberMatch::none;
  // For a member found with the same bytes: the card file as it was hashed,
  // which a move checks again before it deletes the original.
  std::optional<SourceState> source;
};

// Whether a move may delete a group's originals once its copies are
// verified.
enum class Originals {
  // When every file of the group has its verified copy (and backup).
  may_go,
  // The group leaves some file on the card that the library lacks (a
  // skipped group, a kept sidecar): all of its originals stay.
  stay,
};

struct Decision {
  std::string name;
  bool renamed = false;
  std::optional<RenameReason> reason;
  std::optional<std::filesystem::path> wanted;
  bool overwrite = false;
  bool skip = false;
  // One per member, in group order.
  std::vector<MemberDecision> members;
  Originals originals = Originals::may_go;
};

// The group's name is also taken, and the group renamed, when the folder (or
// an earlier group of this import) holds a photo, video or sidecar under that
// name, in any letter case, that is not one of the group's own files: one
// name never joins the files of two photos.
Decision decide_group(DuplicatePolicy policy, const PlannedGroup& planned,
                      const std::filesystem::path& group_folder, const ClaimedNames& claimed,
                      FolderIndexCache& cache);

// The keywords setting as hierarchical keywords: pieces trimmed, empty pieces
// and entries dropped, duplicates dropped (first kept).
std::vector<std::string> normalize_keywords(const std::vector<std::string>& keywords);

// A planned group's folder under `root` (the library), one component each.
std::filesystem::path group_folder(const std::filesystem::path& root,
                                   const std::vector<std::string>& components);

using ProgressReporter = std::function<void(const ImportProgress&)>;

// Executes every planned group in order, reading `cancel` before each group,
// and while a file larger than a batch is copied or compared. Never fails as
// a whole: each failure is recorded against its file; the files of the
// plan's groups that could not be examined come first, as errors.
//
// In move mode an original is deleted only when it is still the file whose
// bytes were copied (or found in the library): one that changed since stays,
// with the rest of its photo, and its outcome keeps its status and says what
// changed. The deletions of a group stop at the first that fails.
ExecutionReport execute_plan(const Config& config, const ImportPlan& plan,
                             const std::atomic<bool>& cancel, const ProgressReporter& report);

}  // namespace trovana
