// The source scan, file groups, the selection rules and import planning.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "metadata/capture.h"
#include "plan/config.h"

namespace trovana {

enum class FileKind { photo, video, sidecar, unsupported };

// The kind of a path or bare file name, from its extension (ASCII lower-cased).
FileKind classify_file(const std::filesystem::path& path);

// The extension after the last "." that is not the first character, lower-cased
// in ASCII, without the dot; empty when there is none or it is not valid UTF-8.
std::string extension_of(std::string_view file_name);

// A file name split into the stem a card's files are grouped by and the rest:
// sidecar extensions come off, then one photo or video extension
// ("DSC_0042.NEF.xmp" gives "DSC_0042" and ".NEF.xmp").
std::pair<std::string, std::string> split_stem(const std::string& name);

// Photo extensions whose files are rendered images (not RAW).
bool is_rendered(std::string_view lower_extension);
// jpg jpeg heic heif hif: the JPEG side of a RAW+JPEG pair.
bool is_jpeg_like(std::string_view lower_extension);

struct GroupMember {
  // The full path in its native form. Kept as text: a plan holds one per file
  // of the card, and a std::filesystem::path costs several hundred bytes more.
  // On Windows, where native paths are wide, it is their UTF-8 form: file()
  // is the path to open.
  std::string path;
  std::string suffix;  // the name after the group's stem, original case
  uint64_t size = 0;

  std::filesystem::path file() const { return utf8_to_path(path); }

  bool operator==(const GroupMember&) const = default;
};

enum class GroupKind { photo, video, sidecar };

struct FileGroup {
  std::string stem;
  // The file the group's capture data is read from: its first member.
  std::filesystem::path primary() const { return members.front().file(); }
  std::vector<GroupMember> members;
  GroupKind kind = GroupKind::photo;

  bool operator==(const FileGroup&) const = default;
};

struct ScanResult {
  std::vector<FileGroup> groups;
  std::vector<std::filesystem::path> ignored;
};

// Every file under `source`, hidden names and links skipped, in component-wise
// byte order. Never fails: what cannot be read contributes nothing.
std::vector<std::filesystem::path> scan_source(const std::filesystem::path& source);

ScanResult group_files(const std::filesystem::path& source,
                       const std::vector<std::filesystem::path>& candidates);

void exclude_videos(std::vector<FileGroup>& groups, std::vector<std::filesystem::path>& excluded);

void apply_pair_mode(std::vector<FileGroup>& groups, PairMode mode,
                     std::vector<std::filesystem::path>& excluded);

struct PlannedGroup {
  FileGroup group;
  std::vector<std::string> folder;  // relative to the destination; empty is its root
  std::string base_name;
  CaptureInfo capture;
};

// A group whose first file could not be examined (its capture data read):
// it cannot be named, and is reported, file by file, as an error.
struct UnexaminedGroup {
  FileGroup group;
  std::string error;  // the system's text, for the first file
};

struct ImportPlan {
  std::vector<PlannedGroup> groups;
  // Not in `groups`, nor in the totals: nothing of them is imported.
  std::vector<UnexaminedGroup> unexamined;
  std::vector<std::filesystem::path> ignored;
  std::vector<std::filesystem::path> excluded;
  // The files of the groups the photographer left out, in scan order: they
  // stay on the card.
  std::vector<std::filesystem::path> not_selected;
  uint64_t total_files = 0;
  uint64_t total_bytes = 0;
};

// The groups the photographer chose to leave on the card. It belongs to one
// card and one session, and is never written into the settings.
struct Selection {
  // Full native paths: a group one of whose files is named is left out.
  std::unordered_set<std::string> left_out;

  bool leaves_out(const FileGroup& group) const {
    return std::any_of(group.members.begin(), group.members.end(),
                       [&](const GroupMember& member) { return left_out.count(member.path) > 0; });
  }
};

// Checks the settings and the source (check_import, check_source), then
// scans, reads capture data, selects, orders and names every group. Groups
// left out by `selection` are neither read nor named nor counted. Fails only
// with an import-check message.
Result<ImportPlan> plan_import(const Config& config, const Selection& selection = {});

// Names `groups` again, in their order, under the templates of `config`, as
// plan_import names the groups it plans: the names of a plan once some of its
// groups are taken out. Fails only on a template that does not parse.
Result<void> name_groups(const Config& config, std::vector<PlannedGroup>& groups);

}  // namespace trovana
