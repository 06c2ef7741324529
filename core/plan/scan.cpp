#include "plan/scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <numeric>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "base/threads.h"
#include "plan/template.h"
#include "platform/folder.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 33> kPhotoExtensions = {
    "jpg", "jpeg", "heic", "heif", "hif", "avif", "png", "tif", "tiff", "webp", "dng",
    "cr2", "cr3",  "crw",  "nef",  "nrw", "arw",  "srf", "sr2", "raf",  "orf",  "rw2",
    "rwl", "pef",  "srw",  "3fr",  "fff", "iiq",  "erf", "mos", "mrw",  "x3f",  "gpr"};
constexpr std::array<std::string_view, 12> kVideoExtensions = {
    "mp4", "mov", "m4v", "avi", "mts", "mkv", "3gp", "mpg", "wmv", "m2ts", "webm", "mpeg"};
constexpr std::array<std::string_view, 3> kSidecarExtensions = {"xmp", "dop", "thm"};
constexpr std::array<std::string_view, 10> kRenderedExtensions = {
    "jpg", "jpeg", "heic", "heif", "hif", "avif", "png", "tif", "tiff", "webp"};
constexpr std::array<std::string_view, 5> kJpegLikeExtensions = {"jpg", "jpeg", "heic", "heif",
                                                                 "hif"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

FileKind kind_of_extension(std::string_view lower_extension) {
  if (lower_extension.empty()) return FileKind::unsupported;
  if (contains(kPhotoExtensions, lower_extension)) return FileKind::photo;
  if (contains(kVideoExtensions, lower_extension)) return FileKind::video;
  if (contains(kSidecarExtensions, lower_extension)) return FileKind::sidecar;
  return FileKind::unsupported;
}

// The position of the last "." of a name when it is not the first character.
std::string_view::size_type extension_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

// The lower-cased extension of a path's file name.
std::string extension_of_path(const fs::path& path) {
  return extension_of(path_to_utf8(path.filename()));
}

uint64_t size_or_zero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<uint64_t>(size);
}

// The files of one group key, in arrival order.
struct KeyMembers {
  std::string stem;  // of the file that arrived last
  std::vector<GroupMember> photos;
  std::vector<GroupMember> videos;
  std::vector<GroupMember> sidecars;
};

struct FolderKeys {
  fs::path parent;
  // Ordered by the lower-cased stem's bytes.
  std::map<std::string, KeyMembers> keys;
};

FileGroup make_group(std::vector<GroupMember> members, const std::string& stem, GroupKind kind) {
  FileGroup group;
  group.stem = stem;
  group.members = std::move(members);
  group.kind = kind;
  return group;
}

void append_groups(KeyMembers& key, std::vector<FileGroup>& groups) {
  std::stable_partition(key.photos.begin(), key.photos.end(), [](const GroupMember& member) {
    return !is_rendered(extension_of_path(member.file()));
  });
  bool sidecars_taken = false;
  if (!key.photos.empty()) {
    std::vector<GroupMember> members = std::move(key.photos);
    for (auto& sidecar : key.sidecars) members.push_back(std::move(sidecar));
    sidecars_taken = true;
    groups.push_back(make_group(std::move(members), key.stem, GroupKind::photo));
  }
  for (auto& video : key.videos) {
    std::vector<GroupMember> members;
    members.push_back(std::move(video));
    if (!sidecars_taken) {
      for (auto& sidecar : key.sidecars) members.push_back(std::move(sidecar));
      sidecars_taken = true;
    }
    groups.push_back(make_group(std::move(members), key.stem, GroupKind::video));
  }
  if (!sidecars_taken && !key.sidecars.empty())
    groups.push_back(make_group(std::move(key.sidecars), key.stem, GroupKind::sidecar));
}

// Removes a video group's members to `excluded`; true when the group went.
bool exclude_if_video(FileGroup& group, std::vector<fs::path>& excluded) {
  if (group.kind != GroupKind::video) return false;
  for (auto& member : group.members) excluded.push_back(member.file());
  return true;
}

// Applies the pair rule to one group; false when no member is left (which the
// rule cannot produce, since a photo's suffix never begins with another's).
bool apply_pair_rule(FileGroup& group, PairMode mode, std::vector<fs::path>& excluded) {
  if (mode == PairMode::both || group.kind != GroupKind::photo) return true;
  bool has_jpeg_like = false;
  bool has_other = false;
  for (const auto& member : group.members) {
    const std::string extension = extension_of_path(member.file());
    if (kind_of_extension(extension) != FileKind::photo) continue;
    (is_jpeg_like(extension) ? has_jpeg_like : has_other) = true;
  }
  if (!has_jpeg_like || !has_other) return true;

  const bool leave_jpeg_like = mode == PairMode::raw_only;
  std::vector<std::string> left_suffixes;
  for (const auto& member : group.members) {
    const std::string extension = extension_of_path(member.file());
    if (kind_of_extension(extension) != FileKind::photo) continue;
    if (is_jpeg_like(extension) == leave_jpeg_like)
      left_suffixes.push_back(unicode_lower(member.suffix));
  }

  const auto is_left = [&](const GroupMember& member) {
    const std::string suffix = unicode_lower(member.suffix);
    for (const auto& left : left_suffixes) {
      if (suffix == left) return true;
      if (suffix.size() > left.size() && suffix.compare(0, left.size(), left) == 0 &&
          suffix[left.size()] == '.')
        return true;
    }
    return false;
  };
  std::vector<GroupMember> kept;
  kept.reserve(group.members.size());
  for (auto& member : group.members) {
    if (is_left(member))
      excluded.push_back(member.file());
    else
      kept.push_back(std::move(member));
  }
  group.members = std::move(kept);
  if (group.members.empty()) return false;
  return true;
}

std::string folder_key(const std::vector<std::string>& folder) {
  // Folder names never hold "/": render_folder splits at it.
  std::string key;
  for (const auto& name : folder) {
    key += name;
    key += '/';
  }
  return key;
}

// A file found by the scan, with the length it had then.
struct ScannedFile {
  fs::path path;
  uint64_t size = 0;
};

// An entry of a folder listing that the scan keeps: a plain file with its
// length, or a folder to enter.
struct ListedEntry {
  fs::path name;
  bool folder = false;
  uint64_t size = 0;
};

// The entries of `folder`, sorted by the bytes of their names; nothing when
// it cannot be opened (a folder below the source that is a link is not
// followed). Each entry is looked at once, relative to the open folder: the
// listing's type, and for a plain file its length.
std::vector<ListedEntry> list_entries(const fs::path& folder, bool is_source) {
  std::vector<ListedEntry> entries;
  auto listed = list_folder(folder, is_source);
  if (!listed.has_value()) return entries;
  for (FolderEntry& entry : listed.value()) {
    // Hidden names. A name whose first byte is "." reads as text beginning
    // with "."; an invalid first byte reads as U+FFFD, never a dot, so the
    // bytes can be looked at directly.
    const auto& name = entry.name.native();
    if (name.empty() || name.front() == '.') continue;
    if (entry.kind == EntryKind::folder) entries.push_back({std::move(entry.name), true, 0});
    if (entry.kind == EntryKind::regular) {
      entries.push_back({std::move(entry.name), false, entry.size});
    }
  }
  // Names of one folder differ; their native text compares as unsigned
  // units (bytes on Linux).
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    return a.name.native() < b.name.native();
  });
  return entries;
}

// The plain files under `source`, with their lengths, in path order (each
// folder's entries by the bytes of their names, a folder's files where its
// name sorts: the order of compare_paths). Only one folder is open at a
// time, and no entry that is a link is ever looked through (the source
// itself may be one), so a link loop cannot be entered. Pipes, sockets and
// devices are left out too, since opening or copying one can block or never
// end. The folders being walked are kept on a list of their own, however
// deep the tree.
std::vector<ScannedFile> scan_files(const fs::path& source) {
  struct Level {
    fs::path folder;
    std::vector<ListedEntry> entries;
    size_t next = 0;
  };
  std::vector<ScannedFile> files;
  std::vector<Level> levels;
  levels.push_back({source, list_entries(source, true)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    ListedEntry& entry = level.entries[level.next++];
    fs::path path = level.folder / entry.name;
    if (entry.folder) {
      std::vector<ListedEntry> inner = list_entries(path, false);
      levels.push_back({std::move(path), std::move(inner)});
    } else {
      files.push_back({std::move(path), entry.size});
    }
  }
  return files;
}

// Groups the candidates, taking over their paths: planning hands its scan over
// whole so that no path is held twice.
ScanResult group_candidates(std::vector<ScannedFile> candidates) {
  ScanResult result;
  std::vector<FolderKeys> folders;
  std::unordered_map<std::string, size_t> folder_index;  // by the parent's bytes

  for (auto& [path, size] : candidates) {
    const FileKind kind = classify_file(path);
    if (kind == FileKind::unsupported) {
      result.ignored.push_back(std::move(path));
      continue;
    }
    const std::string name = path_to_text(path.filename());
    auto [stem, suffix] = split_stem(name);

    fs::path parent = path.parent_path();
    auto [slot, inserted] = folder_index.try_emplace(path_to_utf8(parent), folders.size());
    if (inserted) folders.push_back(FolderKeys{std::move(parent), {}});
    KeyMembers& key = folders[slot->second].keys[unicode_lower(stem)];

    GroupMember member{path_to_utf8(path), std::move(suffix), size};
    switch (kind) {
      case FileKind::photo:
        key.photos.push_back(std::move(member));
        break;
      case FileKind::video:
        key.videos.push_back(std::move(member));
        break;
      case FileKind::sidecar:
        key.sidecars.push_back(std::move(member));
        break;
      case FileKind::unsupported:
        break;
    }
    key.stem = std::move(stem);
  }

  std::vector<size_t> order(folders.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return compare_paths(folders[a].parent, folders[b].parent) < 0;
  });
  for (const size_t index : order) {
    for (auto& [lower_stem, key] : folders[index].keys) append_groups(key, result.groups);
    folders[index].keys.clear();
  }
  return result;
}

}  // namespace

std::string extension_of(std::string_view file_name) {
  const auto dot = extension_dot(file_name);
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = file_name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return {};
  return ascii_lower(extension);
}

FileKind classify_file(const fs::path& path) { return kind_of_extension(extension_of_path(path)); }

bool is_rendered(std::string_view lower_extension) {
  return contains(kRenderedExtensions, lower_extension);
}

bool is_jpeg_like(std::string_view lower_extension) {
  return contains(kJpegLikeExtensions, lower_extension);
}

std::pair<std::string, std::string> split_stem(const std::string& name) {
  std::string_view s = name;
  while (true) {
    const auto dot = extension_dot(s);
    if (dot == std::string_view::npos || kind_of_extension(extension_of(s)) != FileKind::sidecar)
      break;
    s = s.substr(0, dot);
  }
  const auto dot = extension_dot(s);
  if (dot != std::string_view::npos) {
    const FileKind kind = kind_of_extension(extension_of(s));
    if (kind == FileKind::photo || kind == FileKind::video) s = s.substr(0, dot);
  }
  return {std::string(s), name.substr(s.size())};
}

std::vector<fs::path> scan_source(const fs::path& source) {
  std::vector<fs::path> paths;
  for (ScannedFile& file : scan_files(source)) paths.push_back(std::move(file.path));
  return paths;
}

ScanResult group_files(const fs::path& /*source*/, const std::vector<fs::path>& candidates) {
  std::vector<ScannedFile> files;
  files.reserve(candidates.size());
  for (const fs::path& path : candidates) files.push_back({path, size_or_zero(path)});
  return group_candidates(std::move(files));
}

void exclude_videos(std::vector<FileGroup>& groups, std::vector<fs::path>& excluded) {
  std::erase_if(groups, [&](FileGroup& group) { return exclude_if_video(group, excluded); });
}

void apply_pair_mode(std::vector<FileGroup>& groups, PairMode mode,
                     std::vector<fs::path>& excluded) {
  std::erase_if(groups, [&](FileGroup& group) { return !apply_pair_rule(group, mode, excluded); });
}

namespace {

// The capture data of every group, in the groups' order, read on every core:
// each thread has its own reader and takes the next group not yet read.
std::vector<std::optional<Result<CaptureInfo>>> read_all_capture_info(
    const std::vector<FileGroup>& groups, DateFallback fallback) {
  std::vector<std::optional<Result<CaptureInfo>>> captures(groups.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    MetadataReader reader;
    for (size_t i = next.fetch_add(1); i < groups.size(); i = next.fetch_add(1)) {
      captures[i].emplace(read_group_capture_info(groups[i].members, fallback, reader));
    }
  };
  // A few groups are not worth a thread; reading is mostly parsing, so more
  // threads than cores do not pay.
  constexpr size_t kGroupsPerThread = 64;
  constexpr size_t kCaptureThreads = 8;
  const size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()),
                                           groups.size() / kGroupsPerThread + 1, kCaptureThreads});
  run_on_threads(threads, work);
  return captures;
}

// The three templates of the settings, each error named by its field.
struct Templates {
  Template folder;
  Template video;
  Template file;
};

Result<Templates> parse_templates(const Config& config) {
  const auto parse = [](std::string_view label, const std::string& text) -> Result<Template> {
    auto parsed = parse_template(text);
    if (!parsed.has_value()) return Error(std::string(label) + ": " + parsed.error().message());
    return std::move(parsed).value();
  };
  Template folder = TRY(parse("folder", config.folder_template));
  Template video = TRY(parse("video", config.video_template));
  Template file = TRY(parse("filename", config.filename_template));
  return Templates{std::move(folder), std::move(video), std::move(file)};
}

// Names the groups in their order: each its folder, and its file name with
// the counter of its folder.
void name_in_order(std::vector<PlannedGroup>& planned, const Templates& templates,
                   const Config& config) {
  const Template& folder_template = templates.folder;
  const Template& video_template = templates.video;
  const Template& file_template = templates.file;
  std::unordered_map<std::string, uint32_t> counters;
  for (PlannedGroup& entry : planned) {
    RenderContext context;
    context.capture = entry.capture;
    context.name = entry.group.stem;
    context.ext = extension_of_path(entry.group.primary());
    context.language = config.language;
    context.counter = 0;

    entry.folder = render_folder(folder_template, context);
    if (entry.group.kind == GroupKind::video && config.video_mode == VideoMode::separate) {
      auto videos = render_folder(video_template, context);
      for (auto& name : videos) entry.folder.push_back(std::move(name));
    }
    uint32_t& counter = counters[folder_key(entry.folder)];
    counter += 1;
    context.counter = counter;
    entry.base_name = render_file_name(file_template, context);
  }
}

}  // namespace

Result<ImportPlan> plan_import(const Config& config, const Selection& selection) {
  if (auto checked = check_import(config); !checked.has_value()) return std::move(checked).error();

  const Templates templates = TRY(parse_templates(config));
  TRY(check_source(config));

  ImportPlan plan;
  std::vector<PlannedGroup> planned;
  {
    ScanResult scanned = group_candidates(scan_files(*config.source));
    plan.ignored = std::move(scanned.ignored);
    if (!selection.left_out.empty()) {
      std::erase_if(scanned.groups, [&](FileGroup& group) {
        if (!selection.leaves_out(group)) return false;
        for (auto& member : group.members) plan.not_selected.push_back(member.file());
        return true;
      });
    }
    planned.reserve(scanned.groups.size());
    auto captures = read_all_capture_info(scanned.groups, config.date_fallback);
    for (size_t i = 0; i < scanned.groups.size(); ++i) {
      auto& capture = *captures[i];
      if (!capture.has_value()) {
        // Not named, and not dropped either: its files are error rows.
        plan.unexamined.push_back({std::move(scanned.groups[i]), capture.error().message});
        continue;
      }
      planned.push_back(
          PlannedGroup{std::move(scanned.groups[i]), {}, {}, std::move(capture).value()});
    }
  }

  // Capture data is read before the selection rules, so a pair imported as
  // its JPEG alone is still dated and named from its RAW. Every excluded video
  // is listed before anything the pair rule leaves on the source. The rules
  // apply to the groups that could not be examined too.
  if (config.video_mode == VideoMode::exclude) {
    std::erase_if(
        planned, [&](PlannedGroup& entry) { return exclude_if_video(entry.group, plan.excluded); });
    std::erase_if(plan.unexamined, [&](UnexaminedGroup& entry) {
      return exclude_if_video(entry.group, plan.excluded);
    });
  }
  if (config.pair_mode != PairMode::both) {
    std::erase_if(planned, [&](PlannedGroup& entry) {
      return !apply_pair_rule(entry.group, config.pair_mode, plan.excluded);
    });
    std::erase_if(plan.unexamined, [&](UnexaminedGroup& entry) {
      return !apply_pair_rule(entry.group, config.pair_mode, plan.excluded);
    });
  }

  // Primary paths are unique (every scanned path is in one group at most), so
  // this order is total and an in-place sort gives what the stable sort by
  // capture time, ties broken by the primary path, gives.
  std::sort(planned.begin(), planned.end(),
            [](const PlannedGroup& left, const PlannedGroup& right) {
              if (left.capture.taken != right.capture.taken)
                return left.capture.taken < right.capture.taken;
              return compare_paths(left.group.primary(), right.group.primary()) < 0;
            });

  name_in_order(planned, templates, config);
  for (const PlannedGroup& entry : planned) {
    plan.total_files += entry.group.members.size();
    for (const auto& member : entry.group.members) plan.total_bytes += member.size;
  }
  plan.groups = std::move(planned);
  return plan;
}

Result<void> name_groups(const Config& config, std::vector<PlannedGroup>& groups) {
  const Templates templates = TRY(parse_templates(config));
  name_in_order(groups, templates, config);
  return {};
}

}  // namespace trovana
