// The import pipeline: each planned group decided, its files written into
// part files, made durable and verified a batch at a time, then backed up
// and, for a move, its originals deleted.
//
// Threads, and who owns them:
// - The caller's thread (the command-line program's, or the one start_import
//   starts) runs execute_plan: it decides every group in plan order
//   (decide_group), finishes each committed batch in order (keyword
//   sidecars, backup, the move's deletions, folder flushes) and writes the
//   report. Nothing else touches the report or the claimed names.
// - The PartWriter's thread (owned by the Execution) writes the part files
//   in the order the groups were decided, each into its job's PartCopy; a
//   WritebackStarter thread it owns starts large files' write-back.
// - A DigestPrefetcher thread (owned by the Execution) hashes the library
//   files of the groups ahead of the one decided, into PrefetchedDigests.
// - Each sent batch is committed by a std::async task (flush_part_files,
//   then check_and_rename_part_files once the batch before it is done; its
//   read-back uses a small pool of threads of its own). Its future is owned
//   by sent_, and at most two batches are in flight.
// All of them are joined before execute_plan returns (the members' order in
// Execution makes the threads stop before what they use goes).
//
// Errors travel as values, never exceptions: each file's Result ends in its
// FileOutcome (status error and the system's text), a write's in its
// PartWrite, a batch's in its CommittedBatch. The cancel flag is the
// caller's atomic: read between groups here, between blocks by every copy
// (which then fails with "cancelled"), and by the hashing of the prefetcher;
// a group cut short keeps its originals.
//
// No original is deleted before its copies are durable. A copy's bytes are
// flushed before it takes its name (flush_part_files, copy_verified), its
// bytes read back from the device match or it fails, and move_step flushes
// the folders holding the copies' names (and the backup's) before the first
// remove_file of a group; a group with any failure, a folder that could not
// be flushed, or an original changed since it was read keeps its originals.
#include "import/import.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"

namespace trovana {
namespace fs = std::filesystem;

std::string_view to_string(RenameReason reason) {
  switch (reason) {
    case RenameReason::different_content:
      return "different_content";
    case RenameReason::name_exists:
      return "name_exists";
    case RenameReason::same_import:
      return "same_import";
  }
  return "";
}

std::string_view to_string(FileStatus status) {
  switch (status) {
    case FileStatus::copied:
      return "copied";
    case FileStatus::renamed:
      return "renamed";
    case FileStatus::overwritten:
      return "overwritten";
    case FileStatus::identical:
      return "identical";
    case FileStatus::existing:
      return "existing";
    case FileStatus::error:
      return "error";
  }
  return "";
}

namespace {

std::string claim_key(const fs::path& path) { return unicode_lower(path_to_text(path)); }

bool is_sidecar_member(const GroupMember& member) {
  const std::string suffix = unicode_lower(member.suffix);
  return suffix.ends_with(".xmp") || suffix.ends_with(".dop");
}

fs::path member_destination(const fs::path& folder, const std::string& name,
                            const GroupMember& member) {
  return folder / utf8_to_path(name + member.suffix);
}

bool is_identical(MemberMatch match) {
  return match == MemberMatch::same_bytes || match == MemberMatch::same_image;
}

// The members under a candidate name, and the first one whose file there
// belongs to another photo (or to an earlier group of this import).
struct Classification {
  std::vector<MemberDecision> members;
  std::optional<size_t> first_conflict;
};

// Every member copied under `name`, which nothing holds yet.
std::vector<MemberDecision> free_members(const PlannedGroup& planned, const fs::path& folder,
                                         const std::string& name) {
  std::vector<MemberDecision> members;
  members.reserve(planned.group.members.size());
  for (const GroupMember& member : planned.group.members) {
    members.push_back(
        {member_destination(folder, name, member), false, MemberMatch::none, std::nullopt});
  }
  return members;
}

// The file of `folder` whose name is `name` in another letter case, if any.
std::optional<fs::path> find_ignoring_case(const fs::path& folder, const std::string& name,
                                           FolderIndexCache& cache) {
  const std::string wanted = unicode_lower(name);
  for (const FolderIndexEntry& entry : cache.index_of(folder)) {
    if (unicode_lower(path_to_text(entry.path.filename())) == wanted) return entry.path;
  }
  return std::nullopt;
}

// With `cache`, a member whose destination does not exist is also compared
// with a file whose name differs from it only in letter case. `looked`, when
// given, holds the members under `name` already looked for (`taken`).
Classification classify(const PlannedGroup& planned, const fs::path& folder,
                        const std::string& name, const ClaimedNames& claimed,
                        FolderIndexCache* cache = nullptr, PrefetchedDigests* known = nullptr,
                        const std::vector<MemberDecision>* looked = nullptr) {
  const auto& members = planned.group.members;
  Classification result{free_members(planned, folder, name), std::nullopt};
  for (size_t i = 0; i < members.size(); ++i) {
    MemberDecision& member = result.members[i];
    bool conflict = claimed.contains(member.destination);
    if (!conflict) {
      // Not claimed: taken means that the file exists.
      const bool exists = looked ? (*looked)[i].taken : entry_exists(member.destination);
      if (!exists) {
        auto other_case =
            cache ? find_ignoring_case(folder, name + members[i].suffix, *cache) : std::nullopt;
        if (!other_case) continue;
        member.destination = std::move(*other_case);
      }
      SourceState source;
      const ContentMatch match =
          compare_content(members[i].file(), member.destination, known, &source);
      if (match != ContentMatch::different) {
        member.match =
            match == ContentMatch::same_image ? MemberMatch::same_image : MemberMatch::same_bytes;
        if (match == ContentMatch::same_bytes) member.source = source;
      } else if (is_sidecar_member(members[i])) {
        member.match = MemberMatch::kept_sidecar;
      } else {
        conflict = true;
      }
    }
    member.taken = true;
    if (conflict && !result.first_conflict) result.first_conflict = i;
  }
  return result;
}

// Whether another photo's file is under `name`: a name an earlier group of
// this import used, or a photo, video or sidecar of the folder whose stem is
// `name` in any letter case and that is not the file of a member for which
// `own(i)` holds.
template <typename Own>
bool stem_taken(const PlannedGroup& planned, const fs::path& folder, const std::string& name,
                const ClaimedNames& claimed, FolderIndexCache& cache, const Own& own) {
  if (claimed.contains_stem(folder, name)) return true;
  const auto& members = planned.group.members;
  for (const FolderIndexEntry* entry : cache.entries_with_stem(folder, name)) {
    const std::string file = unicode_lower(path_to_text(entry->path.filename()));
    bool is_own = false;
    for (size_t i = 0; i < members.size() && !is_own; ++i) {
      is_own = own(i) && file == unicode_lower(name + members[i].suffix);
    }
    if (!is_own) return true;
  }
  return false;
}

bool no_member(size_t) { return false; }

// Picks the first free "<base>_<n>" and records why the group did not get
// its planned name, against the reference member. A name is free when no
// member's file and no other file under it exists or was used by this import.
// With `stem_clash`, the planned name was refused for another photo's file
// under it rather than for the reference member's own.
void rename_group(Decision& decision, const PlannedGroup& planned, const fs::path& folder,
                  const ClaimedNames& claimed, FolderIndexCache& cache, size_t reference,
                  RenameReason unclaimed_reason, bool stem_clash = false) {
  const auto& members = planned.group.members;
  for (uint64_t n = 1;; ++n) {
    const std::string candidate = planned.base_name + "_" + std::to_string(n);
    const bool free = std::none_of(members.begin(), members.end(), [&](const GroupMember& m) {
      const fs::path destination = member_destination(folder, candidate, m);
      return claimed.contains(destination) || entry_exists(destination);
    });
    if (free && !stem_taken(planned, folder, candidate, claimed, cache, no_member)) {
      decision.name = candidate;
      break;
    }
  }
  decision.renamed = true;
  const fs::path wanted = member_destination(folder, planned.base_name, members[reference]);
  const bool same_import =
      stem_clash ? claimed.contains_stem(folder, planned.base_name) : claimed.contains(wanted);
  decision.reason = same_import ? RenameReason::same_import : unclaimed_reason;
  decision.wanted = wanted;
  // Nothing is under the new name: every member is copied there.
  decision.members = free_members(planned, folder, decision.name);
}

void decide_by_content(Decision& decision, const PlannedGroup& planned, const fs::path& folder,
                       const ClaimedNames& claimed, FolderIndexCache& cache) {
  const auto& members = planned.group.members;
  // The decision holds the members under the planned name, looked for.
  const Classification planned_names = classify(planned, folder, planned.base_name, claimed,
                                                nullptr, &cache.digests(), &decision.members);
  bool content_identical = false;
  for (size_t i = 0; i < members.size(); ++i) {
    if (is_identical(planned_names.members[i].match) && !is_sidecar_member(members[i])) {
      content_identical = true;
    }
  }
  const auto keep_planned = [&] { decision.members = planned_names.members; };
  if (content_identical) {
    // The photo is already there under this name: the other files under it
    // are its own (its JPEG, its edits), whatever this group brings.
    if (planned_names.first_conflict) {
      rename_group(decision, planned, folder, claimed, cache, *planned_names.first_conflict,
                   RenameReason::different_content);
    } else {
      keep_planned();
    }
    return;
  }
  const auto first_content =
      std::find_if(members.begin(), members.end(),
                   [](const GroupMember& member) { return !is_sidecar_member(member); });
  if (first_content != members.end()) {
    const auto other = find_other_name(folder, *first_content, cache);
    // The photo was found by a comparison that ignores the letter case of
    // the extension; so does the look for its other files under that name.
    // The name found may be the planned one, when only the case differs.
    if (other) {
      const Classification there =
          classify(planned, folder, *other, claimed, &cache, &cache.digests());
      if (!there.first_conflict) {
        decision.name = *other;
        decision.members = there.members;
        return;
      }
    }
  }
  if (planned_names.first_conflict) {
    rename_group(decision, planned, folder, claimed, cache, *planned_names.first_conflict,
                 RenameReason::different_content);
    return;
  }
  // The photo is not under this name. A file of the group's own that is there
  // too counts only when identical; a group of sidecars alone keeps what it
  // finds at its own names, having no photo to tell them apart by.
  const bool sidecars_only = first_content == members.end();
  const auto own = [&](size_t i) {
    const MemberMatch match = planned_names.members[i].match;
    return is_identical(match) || (sidecars_only && match == MemberMatch::kept_sidecar);
  };
  if (stem_taken(planned, folder, planned.base_name, claimed, cache, own)) {
    rename_group(decision, planned, folder, claimed, cache, 0, RenameReason::different_content,
                 true);
    return;
  }
  keep_planned();
}

// For the policies that do not compare contents: none of the group's own
// names is taken, but another photo's file is under the planned name.
void rename_if_stem_taken(Decision& decision, const PlannedGroup& planned, const fs::path& folder,
                          const ClaimedNames& claimed, FolderIndexCache& cache) {
  if (stem_taken(planned, folder, planned.base_name, claimed, cache, no_member)) {
    rename_group(decision, planned, folder, claimed, cache, 0, RenameReason::name_exists, true);
  }
}

}  // namespace

void ClaimedNames::claim(const fs::path& path) {
  names_.insert(claim_key(path));
  const std::string name = path_to_text(path.filename());
  if (classify_file(name) != FileKind::unsupported) {
    stems_.insert(claim_key(path.parent_path() / utf8_to_path(split_stem(name).first)));
  }
}

bool ClaimedNames::contains(const fs::path& path) const {
  return names_.count(claim_key(path)) > 0;
}

bool ClaimedNames::contains_stem(const fs::path& folder, const std::string& stem) const {
  return stems_.count(claim_key(folder / utf8_to_path(stem))) > 0;
}

Decision decide_group(DuplicatePolicy policy, const PlannedGroup& planned,
                      const fs::path& group_folder, const ClaimedNames& claimed,
                      FolderIndexCache& cache) {
  const auto& members = planned.group.members;
  Decision decision;
  decision.name = planned.base_name;
  decision.members = free_members(planned, group_folder, planned.base_name);
  // In a folder that was missing when the run first came to it, every name
  // taken is one the run claimed: no look for each file.
  const bool new_folder = cache.missing_at_first_look(group_folder);
  std::optional<size_t> first_taken;
  for (size_t i = 0; i < members.size(); ++i) {
    MemberDecision& member = decision.members[i];
    member.taken =
        claimed.contains(member.destination) || (!new_folder && entry_exists(member.destination));
    if (member.taken && !first_taken) first_taken = i;
  }
  switch (policy) {
    case DuplicatePolicy::hash_compare:
      decide_by_content(decision, planned, group_folder, claimed, cache);
      break;
    case DuplicatePolicy::skip:
      decision.skip = first_taken.has_value();
      if (!first_taken) rename_if_stem_taken(decision, planned, group_folder, claimed, cache);
      break;
    case DuplicatePolicy::overwrite: {
      // Overwriting is for files that were in the library before: a name this
      // import has already given out holds another photo of this card, whose
      // original a move may already have deleted. Such a group gets a new
      // name instead.
      std::optional<size_t> first_claimed;
      for (size_t i = 0; i < members.size() && !first_claimed; ++i) {
        if (claimed.contains(member_destination(group_folder, planned.base_name, members[i]))) {
          first_claimed = i;
        }
      }
      if (first_claimed) {
        rename_group(decision, planned, group_folder, claimed, cache, *first_claimed,
                     RenameReason::same_import);
      } else if (first_taken) {
        decision.overwrite = true;
      } else {
        rename_if_stem_taken(decision, planned, group_folder, claimed, cache);
      }
      break;
    }
    case DuplicatePolicy::rename:
      if (first_taken) {
        rename_group(decision, planned, group_folder, claimed, cache, *first_taken,
                     RenameReason::name_exists);
      } else {
        rename_if_stem_taken(decision, planned, group_folder, claimed, cache);
      }
      break;
  }
  const bool keeps_a_sidecar =
      std::any_of(decision.members.begin(), decision.members.end(),
                  [](const MemberDecision& m) { return m.match == MemberMatch::kept_sidecar; });
  if (decision.skip || keeps_a_sidecar) decision.originals = Originals::stay;
  return decision;
}

std::vector<std::string> normalize_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> result;
  for (const std::string& keyword : keywords) {
    std::string joined;
    size_t start = 0;
    for (;;) {
      const size_t bar = keyword.find('|', start);
      const std::string piece = trim_white_space(repair_utf8(std::string_view(keyword).substr(
          start, bar == std::string::npos ? std::string::npos : bar - start)));
      if (!piece.empty()) joined += (joined.empty() ? "" : "|") + piece;
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    if (!joined.empty() && std::find(result.begin(), result.end(), joined) == result.end()) {
      result.push_back(std::move(joined));
    }
  }
  return result;
}

namespace {

// A file larger than this is copied on its own (its write-back and read-back
// overlap window by window); smaller ones are written into part files and
// made durable, read back and renamed a batch at a time.
constexpr uint64_t kBatchedFileSize = 32 << 20;
// A batch's bounds: the data at risk and the part files open at once. Each
// batch costs a flush of the device, which takes tens of milliseconds
// whatever the batch holds: on a 1 GB card, batches of 64 MiB spent a tenth
// of the import in flushes.
constexpr uint64_t kBatchBytes = 256 << 20;
constexpr size_t kBatchFiles = 1024;
// How far the decisions may run ahead of the files written: enough that the
// writer never waits for them, little enough that a cancel is felt at once.
constexpr uint64_t kWrittenAheadFiles = 64;
constexpr uint64_t kWrittenAheadBytes = 32 << 20;
// How often progress is reported while waiting for the writer.
constexpr std::chrono::milliseconds kWaitReport{50};

// At most three batches keep their part files open at once (the one being
// written and two being committed, or one and a backup step), beside what the
// rest of the program has open: a batch takes at most a quarter of the open
// files allowed. The allowance is raised as far as full batches need, within the
// hard limit; a process held to fewer open files gets smaller batches. (The
// descriptors past 1024 are the part files', which nothing polls.)
size_t batch_file_limit() {
  const size_t allowed = raise_open_file_limit(4 * kBatchFiles);
  return std::clamp<size_t>(allowed / 4, 1, kBatchFiles);
}

// A group whose files are written, waiting for its batch to be committed.
struct StagedGroup {
  const PlannedGroup* planned = nullptr;
  fs::path folder;
  Decision decision;
  std::vector<FileOutcome> outcomes;
  // Per outcome: the card file as its bytes were read (copied, or found
  // identical), for the move's look before deleting it.
  std::vector<std::optional<SourceState>> sources;
  // Stopped by a cancel inside one of its files: the outcomes are those of
  // the files before it, and the originals all stay.
  bool cut_short = false;
};

// Whether a file of the group's photo (not one of its sidecars) failed.
bool photo_file_failed(const StagedGroup& staged) {
  const auto& members = staged.planned->group.members;
  for (size_t k = 0; k < staged.outcomes.size(); ++k) {
    if (staged.outcomes[k].status == FileStatus::error && !is_sidecar_member(members[k])) {
      return true;
    }
  }
  return false;
}

// A part file of the batch and the outcome it decides.
struct StagedCopy {
  size_t group = 0;
  size_t member = 0;
};

// A file of the batch to be written into its part file, and how that went.
struct PartWrite {
  const GroupMember* member = nullptr;
  fs::path destination;
  bool overwrite = false;
  StagedCopy owner;
  PartCopy copy;
  Result<void> result;
};

// Writes part files on a thread of its own, in the order they come, while
// the groups after them are decided. Without a thread to be had, each file
// is written when it comes.
class PartWriter {
 public:
  PartWriter() {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
    }
  }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  void write(PartWrite& job) {
    pending_bytes_ += job.member->size;
    ++pending_files_;
    if (!thread_.joinable()) {
      perform(job);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(&job);
    }
    wake_.notify_all();
  }

  // Returns once at most `files` of the files given so far, and `bytes` of
  // their bytes, are still to be written (or fail), calling `waiting` every
  // `interval` meanwhile.
  template <typename Rep, typename Period>
  void wait_until_within(uint64_t files, uint64_t bytes,
                         std::chrono::duration<Rep, Period> interval,
                         const std::function<void()>& waiting) {
    std::unique_lock lock(mutex_);
    limit_ = Limit{files, bytes};
    while (!done_.wait_for(lock, interval, [&] { return within(*limit_); })) {
      lock.unlock();
      waiting();
      lock.lock();
    }
    limit_.reset();
  }

  // The files given and not written yet, and their bytes.
  uint64_t pending_files() const { return pending_files_.load(std::memory_order_relaxed); }
  uint64_t pending_bytes() const { return pending_bytes_.load(std::memory_order_relaxed); }

 private:
  void perform(PartWrite& job) {
    // Counted off block by block; what a file that shrank never wrote, at
    // its end.
    uint64_t left = job.member->size;
    const auto written = [&](uint64_t size) {
      const uint64_t counted = std::min(left, size);
      left -= counted;
      pending_bytes_ -= counted;
    };
    job.result = write_part_file(job.member->file(), job.destination, job.overwrite, written,
                                 job.copy, &writeback_);
    pending_bytes_ -= left;
    --pending_files_;
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      PartWrite* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      perform(*job);
      lock.lock();
      // Whoever waits is woken only once there is what it waits for.
      if (limit_ && within(*limit_)) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any done_;
  std::deque<PartWrite*> queue_;
  // What the one waiting for the writer waits for, while it waits.
  struct Limit {
    uint64_t files = 0;
    uint64_t bytes = 0;
  };
  bool within(const Limit& limit) const {
    return pending_files_ <= limit.files && pending_bytes_ <= limit.bytes;
  }
  std::optional<Limit> limit_;
  std::atomic<uint64_t> pending_files_{0};
  std::atomic<uint64_t> pending_bytes_{0};
  // Sends the large files to the device while the next ones are written.
  WritebackStarter writeback_;
  // Last: its stop request wakes the wait above, and it is joined before the
  // rest goes.
  std::jthread thread_;
};

// Groups in plan order with their part files, committed together.
struct Batch {
  std::vector<StagedGroup> groups;
  // Given to the writer; each stays where it is until the batch is done.
  std::vector<std::unique_ptr<PartWrite>> writes;
  std::vector<PartCopy> copies;
  std::vector<StagedCopy> owners;
  std::unordered_set<std::string> destinations;
  uint64_t bytes = 0;
  size_t files = 0;
};

// Importing a card again is mostly hashing: each file and the library's file
// under its planned name. This hashes the groups ahead of the one being
// decided, on another core, where the library holds a file of the same size
// under the planned name; the comparisons then find the digests ready (and
// hash anything that changed since themselves).
class DigestPrefetcher {
 public:
  DigestPrefetcher(const Config& config, const ImportPlan& plan, PrefetchedDigests& digests)
      : config_(config), plan_(plan), digests_(digests) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: the comparisons hash everything themselves.
    }
  }
  DigestPrefetcher(const DigestPrefetcher&) = delete;
  DigestPrefetcher& operator=(const DigestPrefetcher&) = delete;

  // The group `index` of the plan is being decided now.
  void reached(size_t index) {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      reached_ = index;
      wake = waiting_ && reached_ >= wake_at_;
    }
    if (wake) wake_.notify_all();
  }

 private:
  // How far ahead of the decisions the hashing runs: the digests waiting
  // stay few, and the work is never far from being used. A hashing that has
  // run that far waits until it can go a few groups further.
  static constexpr size_t kWindow = 64;
  static constexpr size_t kRefill = 16;

  bool behind(size_t index) {
    const std::lock_guard lock(mutex_);
    return index <= reached_;
  }

  void run(std::stop_token stop) {
    for (size_t index = 1; index < plan_.groups.size(); ++index) {
      {
        std::unique_lock lock(mutex_);
        if (index > reached_ + kWindow) {
          wake_at_ = index + kRefill - kWindow;
          waiting_ = true;
          const bool woken = wake_.wait(lock, stop, [&] { return reached_ >= wake_at_; });
          waiting_ = false;
          if (!woken) return;
        }
        if (index <= reached_) index = reached_ + 1;
        if (index >= plan_.groups.size()) return;
      }
      const PlannedGroup& planned = plan_.groups[index];
      const fs::path folder = group_folder(*config_.destination, planned.folder);
      const std::unordered_set<std::string>& names = names_in(folder);
      for (const GroupMember& member : planned.group.members) {
        if (stop.stop_requested() || behind(index)) break;
        const std::string name = planned.base_name + member.suffix;
        if (names.count(name) == 0) continue;
        // The library's file first: only one of the member's size is worth
        // hashing the member for.
        if (digests_.hash_ahead(folder / utf8_to_path(name), member.size) && !behind(index)) {
          digests_.hash_ahead(member.file());
        }
      }
    }
  }

  // The names in a folder of the library when the hashing first came to it.
  // A file that appears there later is hashed by the comparison itself.
  const std::unordered_set<std::string>& names_in(const fs::path& folder) {
    auto [found, inserted] = listings_.try_emplace(path_to_utf8(folder));
    if (inserted) {
      std::error_code error;
      fs::directory_iterator it(folder, error);
      for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        found->second.insert(path_to_utf8(it->path().filename()));
      }
    }
    return found->second;
  }

  const Config& config_;
  const ImportPlan& plan_;
  PrefetchedDigests& digests_;
  std::unordered_map<std::string, std::unordered_set<std::string>> listings_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  size_t reached_ = 0;
  size_t wake_at_ = 0;
  bool waiting_ = false;
  // Last: its stop request wakes the wait above, and it is joined before the
  // rest goes.
  std::jthread thread_;
};

// The state of one execution: what earlier groups claimed, the listings of
// destination folders, the batch being written, and the progress record.
class Execution {
 public:
  Execution(const Config& config, const ImportPlan& plan, const std::atomic<bool>& cancel,
            const ProgressReporter& reporter)
      : config_(config),
        plan_(plan),
        cancel_(cancel),
        reporter_(reporter),
        keywords_(normalize_keywords(config.keywords)),
        backup_(config.backup_destination && !config.backup_destination->empty()) {
    progress_.total_files = plan.total_files;
    progress_.total_bytes = plan.total_bytes;
    // A large file being compared stops when the import is cancelled.
    cache_.digests().set_cancel(&cancel);
    if (config.duplicates == DuplicatePolicy::hash_compare && plan.groups.size() > 1) {
      prefetcher_.emplace(config, plan, cache_.digests());
    }
  }
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;
  // Left early (by an exception), the batches still being committed use
  // their part files until they are done.
  ~Execution() {
    for (const SentBatch& sent : sent_) sent.committed.wait();
  }

  // Decides the group and writes its files into the batch; a full batch
  // goes to be committed while the next one is written. False when a cancel
  // came while the group was decided (nothing of it is staged) or while one
  // of its files was copied (it is cut short).
  bool stage_group(const PlannedGroup& planned, ExecutionReport& report);
  // Commits and finishes every batch still open.
  void finish(ExecutionReport& report);

 private:
  // A file counts as done once it is in its part file, and so do its bytes,
  // block by block.
  void report() {
    if (!reporter_) return;
    const uint64_t files = writer_.pending_files();
    const uint64_t bytes = writer_.pending_bytes();
    progress_.done_files -= files;
    progress_.done_bytes -= bytes;
    reporter_(progress_);
    progress_.done_files += files;
    progress_.done_bytes += bytes;
  }
  void send_batch(ExecutionReport& report);
  void finish_oldest(ExecutionReport& report);
  void finish_in_flight(ExecutionReport& report);
  static void mark_failed(Batch& batch, const StagedCopy& owner, const Error& error);
  void finish_batch(Batch& batch, const CommittedBatch& committed, uint64_t number,
                    ExecutionReport& report);
  void keyword_step(const PlannedGroup& planned, const fs::path& folder, const Decision& decision,
                    const std::vector<FileOutcome>& outcomes, ExecutionReport& report,
                    std::optional<fs::path>& created);
  void backup_sidecars(const fs::path& folder, const Decision& decision,
                       const std::vector<FileOutcome>& outcomes,
                       const std::optional<fs::path>& created);
  void backup_step(std::vector<StagedGroup>& groups, std::vector<Originals>& originals);
  void move_step(std::vector<StagedGroup*>& groups);
  void flush_folders(const std::vector<StagedGroup>& groups, std::optional<uint64_t> flushed,
                     uint64_t number);
  fs::path backup_path(const fs::path& file) const;
  void clear_part_files(const fs::path& folder, ExecutionReport& report);

  bool is_cancelled() const { return cancel_.load(std::memory_order_relaxed); }

  const Config& config_;
  const ImportPlan& plan_;
  const std::atomic<bool>& cancel_;
  const ProgressReporter& reporter_;
  std::vector<std::string> keywords_;
  bool backup_;
  // Folders already rid of part files left by an interrupted import.
  std::unordered_set<std::string> cleared_;
  ClaimedNames claimed_;
  FolderIndexCache cache_;
  ImportProgress progress_;
  // A batch sent to be committed on a thread of its own, and the count of
  // batches sent when it went (its number, from 1).
  struct SentBatch {
    std::unique_ptr<Batch> batch;
    std::shared_future<CommittedBatch> committed;
    uint64_t number = 0;
  };
  // The batch being written, and the two before it, oldest first: the newer
  // one is flushed while the older one is read back and renamed.
  const size_t batch_files_ = batch_file_limit();
  std::unique_ptr<Batch> batch_ = std::make_unique<Batch>();
  std::deque<SentBatch> sent_;
  uint64_t batches_sent_ = 0;
  // A folder of the library given new names after the batch flushes that had
  // begun by then: the flush of a batch sent later (a number above `sent`)
  // on the same file system covers it. Those left are flushed at the end.
  struct UnflushedFolder {
    fs::path folder;
    uint64_t device = 0;
    uint64_t sent = 0;
  };
  std::vector<UnflushedFolder> unflushed_folders_;
  // Before the batches: its thread is stopped before the files it writes go.
  PartWriter writer_;
  // Last: its thread is stopped before the cache it fills goes.
  std::optional<DigestPrefetcher> prefetcher_;
};

bool has_xmp_extension(const fs::path& path) {
  return extension_of(path_to_utf8(path.filename())) == "xmp";
}

// A killed import leaves its part files behind, and names planned anew may
// never write over them; the folders this import writes to are rid of them
// first (it holds the library's lock, so none belongs to a running import).
void Execution::clear_part_files(const fs::path& folder, ExecutionReport& report_out) {
  if (!cleared_.insert(path_to_utf8(folder)).second) return;
  report_out.part_files_removed += remove_part_files(folder);
}

bool Execution::stage_group(const PlannedGroup& planned, ExecutionReport& report_out) {
  if (prefetcher_) prefetcher_->reached(static_cast<size_t>(&planned - plan_.groups.data()));
  const fs::path folder = group_folder(*config_.destination, planned.folder);
  clear_part_files(folder, report_out);
  if (backup_) clear_part_files(backup_path(folder), report_out);
  Decision decided = decide_group(config_.duplicates, planned, folder, claimed_, cache_);
  // A comparison stopped by a cancel counts as a mismatch: what was decided
  // meanwhile is not acted on.
  if (is_cancelled()) return false;
  const auto& members = planned.group.members;
  // Two part files of one name cannot wait at once: a destination still
  // pending in a batch is committed first, and a group whose own files share
  // a destination is copied file by file, so that the first one stays.
  bool alone = false;
  std::unordered_set<std::string> own;
  for (size_t i = 0; i < members.size(); ++i) {
    const MemberDecision& member = decided.members[i];
    if (decided.skip || member.match != MemberMatch::none) continue;
    const std::string& key = path_to_utf8(member.destination);
    if (!own.insert(key).second) alone = true;
    const auto pending = [&](const std::unique_ptr<Batch>& batch) {
      return batch && batch->destinations.count(key) > 0;
    };
    const bool sent = std::any_of(sent_.begin(), sent_.end(),
                                  [&](const SentBatch& batch) { return pending(batch.batch); });
    if (pending(batch_) || sent) {
      send_batch(report_out);
      finish_in_flight(report_out);
    }
  }
  batch_->groups.push_back(StagedGroup{&planned, folder, std::move(decided), {}, {}, false});
  const size_t group = batch_->groups.size() - 1;
  batch_->groups[group].outcomes.reserve(members.size());
  batch_->groups[group].sources.reserve(members.size());

  // A file of the photo (not a sidecar) failed: its sidecars are not copied,
  // so that none is named in the library without it.
  bool photo_failed = false;
  for (size_t i = 0; i < members.size(); ++i) {
    const GroupMember& member = members[i];
    const Decision& decision = batch_->groups[group].decision;
    progress_.current = member.file();
    report();
    const MemberDecision& decided_member = decision.members[i];
    const fs::path& destination = decided_member.destination;
    FileOutcome outcome;
    outcome.source = member.path;
    outcome.date_source = planned.capture.date_source;
    std::optional<SourceState> source;
    bool counted = false;  // in the batch's count of part files
    if (decision.skip || decided_member.match == MemberMatch::kept_sidecar) {
      outcome.status = FileStatus::existing;
    } else if (is_identical(decided_member.match)) {
      outcome.status = FileStatus::identical;
      outcome.keep_original = decided_member.match == MemberMatch::same_image;
      source = decided_member.source;
    } else if (photo_failed && is_sidecar_member(member)) {
      outcome.status = FileStatus::error;
      outcome.error = std::string(kPhotoFileFailed);
    } else {
      // Never replace what this import has just written: two files of one
      // group can share a destination (names differing only in case, or in
      // bytes that are not text), and the first one must stay.
      const bool overwrite = decision.overwrite && !claimed_.contains(destination);
      const auto on_block = [&](uint64_t size) {
        progress_.done_bytes += size;
        report();
      };
      Result<void> copied;
      if (alone || member.size > kBatchedFileSize) {
        // Copied here, block by block, with a look at the cancel flag between
        // blocks: a cancel stops the import inside the file.
        SourceState state;
        copied = copy_verified(member.file(), destination, overwrite, on_block,
                               CopyOptions{&cancel_, &state});
        if (!copied.has_value() && copied.error().message == kCancelled && is_cancelled()) {
          batch_->groups[group].cut_short = true;
          break;
        }
        if (copied.has_value()) source = state;
      } else {
        // Written on the writer's thread; a failure there turns this file's
        // row into an error before the batch is committed.
        auto job = std::make_unique<PartWrite>();
        job->member = &member;
        job->destination = destination;
        job->overwrite = overwrite;
        job->owner = {group, i};
        writer_.write(*job);
        batch_->writes.push_back(std::move(job));
        batch_->destinations.insert(path_to_utf8(destination));
        batch_->bytes += member.size;
        // Shown as the writer writes them.
        progress_.done_bytes += member.size;
      }
      ++batch_->files;
      counted = true;
      if (!copied.has_value()) {
        outcome.status = FileStatus::error;
        outcome.error = copied.error().message;
      } else if (decision.renamed) {
        outcome.status = FileStatus::renamed;
        if (decision.wanted) outcome.wanted = path_to_utf8(*decision.wanted);
        outcome.reason = decision.reason;
      } else if (overwrite && decided_member.taken) {
        outcome.status = FileStatus::overwritten;
      } else {
        outcome.status = FileStatus::copied;
      }
    }
    if (outcome.status == FileStatus::error && !is_sidecar_member(member)) photo_failed = true;
    if (outcome.status == FileStatus::identical || outcome.status == FileStatus::existing) {
      progress_.done_bytes += member.size;
    }
    if (outcome.status != FileStatus::existing && outcome.status != FileStatus::error) {
      outcome.destination = path_to_utf8(destination);
      // Its backup copy is a part file of the batch's backup step too, a
      // file found in the library as much as one written there.
      if (backup_ && !counted) {
        ++batch_->files;
        batch_->bytes += member.size;
      }
    }
    claimed_.claim(destination);
    ++progress_.done_files;
    batch_->groups[group].outcomes.push_back(std::move(outcome));
    batch_->groups[group].sources.push_back(std::move(source));
  }
  const bool cut_short = batch_->groups[group].cut_short;
  // The decisions keep only a little ahead of the writer, however much the
  // batch holds: a cancel, read before the next group, then stops the import
  // after the files being written instead of after the whole batch.
  if (!cut_short && (writer_.pending_files() > kWrittenAheadFiles ||
                     writer_.pending_bytes() > kWrittenAheadBytes)) {
    writer_.wait_until_within(kWrittenAheadFiles / 2, kWrittenAheadBytes / 2, kWaitReport,
                              [this] { report(); });
  }
  report();
  if (batch_->bytes >= kBatchBytes || batch_->files >= batch_files_) send_batch(report_out);
  return !cut_short;
}

// Each batch is flushed as soon as it is sent, and read back and renamed once
// the batch before it is: the device flushes one while it returns the other.
// The oldest of two batches sent is finished first, so that at most three are
// open and their rows go out in plan order.
void Execution::send_batch(ExecutionReport& report_out) {
  if (sent_.size() >= 2) finish_oldest(report_out);
  if (batch_->groups.empty()) return;
  writer_.wait_until_within(0, 0, kWaitReport, [this] { report(); });
  report();
  // Per group: the copies of its photo's files (not its sidecars), which
  // its sidecars' copies wait for.
  std::vector<std::vector<size_t>> photo_copies(batch_->groups.size());
  for (const std::unique_ptr<PartWrite>& job : batch_->writes) {
    StagedGroup& staged = batch_->groups[job->owner.group];
    const auto& members = staged.planned->group.members;
    if (!job->result.has_value()) {
      mark_failed(*batch_, job->owner, job->result.error());
      continue;
    }
    if (is_sidecar_member(members[job->owner.member])) {
      if (photo_file_failed(staged)) {
        job->copy.output.reset();
        ignore_error_nothing_depends_on(remove_file(job->copy.part));
        mark_failed(*batch_, job->owner, Error(std::string(kPhotoFileFailed)));
        continue;
      }
      job->copy.after = photo_copies[job->owner.group];
    } else {
      photo_copies[job->owner.group].push_back(batch_->copies.size());
    }
    staged.sources[job->owner.member] = job->copy.source;
    batch_->copies.push_back(std::move(job->copy));
    batch_->owners.push_back(job->owner);
  }
  batch_->writes.clear();
  SentBatch sent{std::exchange(batch_, std::make_unique<Batch>()), {}, ++batches_sent_};
  std::vector<PartCopy>* copies = &sent.batch->copies;
  std::shared_future<CommittedBatch> before;
  if (!sent_.empty()) before = sent_.back().committed;
  try {
    sent.committed = std::async(std::launch::async, [copies, before] {
      FlushedBatch flushed = flush_part_files(*copies, BatchFlush::file_system);
      if (before.valid()) before.wait();
      return check_and_rename_part_files(*copies, std::move(flushed));
    });
  } catch (const std::system_error&) {
    // No thread to be had: committed here, before the next batch is written.
    if (before.valid()) before.wait();
    std::promise<CommittedBatch> done;
    done.set_value(commit_part_files(*copies, BatchFlush::file_system));
    sent.committed = done.get_future().share();
  }
  sent_.push_back(std::move(sent));
}

void Execution::finish_oldest(ExecutionReport& report_out) {
  SentBatch oldest = std::move(sent_.front());
  sent_.pop_front();
  finish_batch(*oldest.batch, oldest.committed.get(), oldest.number, report_out);
}

void Execution::finish_in_flight(ExecutionReport& report_out) {
  while (!sent_.empty()) finish_oldest(report_out);
}

void Execution::finish(ExecutionReport& report_out) {
  send_batch(report_out);
  finish_in_flight(report_out);
  // Nothing depends on these names yet: the originals stay.
  for (const UnflushedFolder& entry : unflushed_folders_) {
    ignore_error_nothing_depends_on(sync_folder(entry.folder));
  }
  unflushed_folders_.clear();
}

void Execution::mark_failed(Batch& batch, const StagedCopy& owner, const Error& error) {
  FileOutcome& outcome = batch.groups[owner.group].outcomes[owner.member];
  outcome.status = FileStatus::error;
  outcome.error = error.message;
  outcome.destination.reset();
  outcome.wanted.reset();
  outcome.reason.reset();
}

void Execution::finish_batch(Batch& batch, const CommittedBatch& committed, uint64_t number,
                             ExecutionReport& report_out) {
  const std::vector<Result<void>>& results = committed.results;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i].has_value()) mark_failed(batch, batch.owners[i], results[i].error());
  }
  std::vector<Originals> originals(batch.groups.size(), Originals::may_go);
  for (size_t g = 0; g < batch.groups.size(); ++g) {
    StagedGroup& staged = batch.groups[g];
    std::optional<fs::path> created;
    // A group cut short by a cancel has no keyword sidecar, and keeps its
    // originals.
    if (!staged.cut_short) {
      keyword_step(*staged.planned, staged.folder, staged.decision, staged.outcomes, report_out,
                   created);
    }
    // A file that failed keeps the group's originals, as does a backup that
    // fails below; the decision may have kept them already.
    originals[g] = staged.cut_short ? Originals::stay : staged.decision.originals;
    const bool failed =
        std::any_of(staged.outcomes.begin(), staged.outcomes.end(),
                    [](const FileOutcome& outcome) { return outcome.status == FileStatus::error; });
    if (failed) originals[g] = Originals::stay;
    if (backup_) backup_sidecars(staged.folder, staged.decision, staged.outcomes, created);
  }
  if (backup_) backup_step(batch.groups, originals);
  std::vector<StagedGroup*> safe;
  for (size_t g = 0; g < batch.groups.size(); ++g) {
    if (originals[g] == Originals::may_go) safe.push_back(&batch.groups[g]);
  }
  if (config_.mode == Mode::move) {
    move_step(safe);
  } else {
    flush_folders(batch.groups, committed.flushed_device, number);
  }
  for (StagedGroup& staged : batch.groups) {
    for (FileOutcome& outcome : staged.outcomes) report_out.files.push_back(std::move(outcome));
  }
}

// The new names of a copy go to the device with a later batch's flush where
// that flushes their whole file system, and are flushed folder by folder
// otherwise; the last ones at the end of the import. Nothing depends on them
// before: the originals stay. A folder that cannot be flushed leaves its
// files verified in place.
void Execution::flush_folders(const std::vector<StagedGroup>& groups,
                              std::optional<uint64_t> flushed, uint64_t number) {
  // This batch's flush began after the renames of the batches finished before
  // it was sent.
  if (flushed) {
    std::erase_if(unflushed_folders_, [&](const UnflushedFolder& entry) {
      return entry.device == *flushed && entry.sent < number;
    });
  }
  std::vector<fs::path> folders;
  for (const StagedGroup& staged : groups) {
    for (const FileOutcome& outcome : staged.outcomes) {
      if (!outcome.destination || outcome.status == FileStatus::identical) continue;
      fs::path folder = utf8_to_path(*outcome.destination).parent_path();
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(std::move(folder));
      }
    }
  }
  for (fs::path& folder : folders) {
    const auto info = flushed ? file_info(folder) : Result<FileInfo>(Error("not flushed"));
    const bool waits = info.has_value() && info.value().id.device == *flushed;
    if (waits) {
      // A folder listed already waits now for a flush after these renames.
      const auto listed =
          std::find_if(unflushed_folders_.begin(), unflushed_folders_.end(),
                       [&](const UnflushedFolder& entry) { return entry.folder == folder; });
      if (listed != unflushed_folders_.end()) {
        listed->device = *flushed;
        listed->sent = batches_sent_;
      } else {
        unflushed_folders_.push_back({std::move(folder), *flushed, batches_sent_});
      }
    } else {
      ignore_error_nothing_depends_on(sync_folder(folder));
    }
  }
}

void Execution::keyword_step(const PlannedGroup& planned, const fs::path& folder,
                             const Decision& decision, const std::vector<FileOutcome>& outcomes,
                             ExecutionReport& report_out, std::optional<fs::path>& created) {
  if (keywords_.empty() || planned.group.kind != GroupKind::photo) return;
  const bool wrote_any = std::any_of(outcomes.begin(), outcomes.end(), [](const FileOutcome& o) {
    return o.status == FileStatus::copied || o.status == FileStatus::renamed ||
           o.status == FileStatus::overwritten;
  });
  if (!wrote_any) return;

  std::vector<fs::path> targets;  // sidecars to complete
  std::set<std::string> target_keys;
  for (const FileOutcome& outcome : outcomes) {
    if (!outcome.destination) continue;
    const fs::path destination = utf8_to_path(*outcome.destination);
    if (has_xmp_extension(destination) && target_keys.insert(claim_key(destination)).second) {
      targets.push_back(destination);
    }
  }
  const fs::path own = folder / utf8_to_path(decision.name + ".xmp");
  if (entry_exists(own) && !target_keys.count(claim_key(own))) targets.push_back(own);

  std::vector<SidecarRecord> actions;
  if (targets.empty()) {
    const SidecarAction action = create_keyword_sidecar(own, keywords_);
    if (action == SidecarAction::created) {
      claimed_.claim(own);
      created = own;
    }
    actions.push_back({path_to_utf8(own), action});
  } else {
    for (const fs::path& target : targets) {
      actions.push_back({path_to_utf8(target), write_keyword_sidecar(target, keywords_)});
    }
  }
  for (SidecarRecord& action : actions) {
    switch (action.action) {
      case SidecarAction::created:
        ++report_out.keywords_written;
        break;
      case SidecarAction::updated:
        ++report_out.keywords_updated;
        break;
      case SidecarAction::skipped:
        ++report_out.keywords_skipped;
        break;
    }
    report_out.sidecars.push_back(std::move(action));
  }
}

fs::path Execution::backup_path(const fs::path& file) const {
  const fs::path& root = *config_.destination;
  if (path_is_under(file, root)) return *config_.backup_destination / file.lexically_relative(root);
  return *config_.backup_destination / file.relative_path();
}

// Checks that an existing backup file holds the same bytes as the library's.
Result<void> check_backup(const fs::path& library, const fs::path& backup) {
  const uint64_t library_size = TRY(file_length(library));
  const uint64_t backup_size = TRY(file_length(backup));
  if (library_size != backup_size) return Error("different file exists");
  const uint64_t library_hash = TRY(hash_file(library));
  const uint64_t backup_hash = TRY(hash_file(backup));
  if (library_hash != backup_hash) return Error("different file exists");
  return {};
}

void Execution::backup_sidecars(const fs::path& folder, const Decision& decision,
                                const std::vector<FileOutcome>& outcomes,
                                const std::optional<fs::path>& created) {
  // The group's sidecars in the library that the backup lacks: the keyword
  // sidecar just created, one created by an import killed before its backup
  // step, a sidecar of the card kept in the library.
  std::vector<fs::path> sidecars;
  if (created) sidecars.push_back(*created);
  const fs::path own = folder / utf8_to_path(decision.name + ".xmp");
  if (!created) sidecars.push_back(own);
  for (const MemberDecision& member : decision.members) {
    if (member.match == MemberMatch::kept_sidecar && !decision.skip) {
      sidecars.push_back(member.destination);
    }
  }
  for (const fs::path& sidecar : sidecars) {
    const bool reported = std::any_of(outcomes.begin(), outcomes.end(), [&](const FileOutcome& o) {
      return o.destination && claim_key(utf8_to_path(*o.destination)) == claim_key(sidecar);
    });
    if (reported || !entry_exists(sidecar)) continue;
    const fs::path target = backup_path(sidecar);
    // A sidecar copy that fails costs no photo: the sidecar stays in the
    // library.
    if (!entry_exists(target)) {
      ignore_error_nothing_depends_on(copy_verified(sidecar, target, false, nullptr));
    }
  }
}

// Every file of the batch that has its library copy gets its backup copy,
// from the library file: written into part files, then made durable, read
// back and named together, as the library's were, at most a batch's count of
// part files at a time. A sidecar's copy is named only once its photo's
// files have their backup copies. A group with a file whose backup failed is
// not safe to remove from the card.
void Execution::backup_step(std::vector<StagedGroup>& groups, std::vector<Originals>& originals) {
  const auto fail = [&](size_t group, FileOutcome& outcome, const Error& error) {
    outcome.status = FileStatus::error;
    outcome.error = "backup: " + error.message;
    originals[group] = Originals::stay;
  };
  std::vector<PartCopy> copies;
  std::vector<FileOutcome*> owners;
  std::vector<size_t> owner_groups;
  const auto commit = [&] {
    const std::vector<Result<void>> results =
        commit_part_files(copies, BatchFlush::file_system).results;
    for (size_t i = 0; i < results.size(); ++i) {
      if (!results[i].has_value()) fail(owner_groups[i], *owners[i], results[i].error());
    }
    copies.clear();
    owners.clear();
    owner_groups.clear();
  };
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& members = groups[g].planned->group.members;
    std::vector<size_t> photo_copies;
    bool photo_failed = false;
    for (size_t k = 0; k < groups[g].outcomes.size(); ++k) {
      FileOutcome& outcome = groups[g].outcomes[k];
      if (!outcome.destination) continue;
      const bool sidecar = is_sidecar_member(members[k]);
      if (sidecar && photo_failed) {
        fail(g, outcome, Error(std::string(kPhotoFileFailed)));
        continue;
      }
      const fs::path destination = utf8_to_path(*outcome.destination);
      const fs::path target = backup_path(destination);
      if (entry_exists(target)) {
        if (auto checked = check_backup(destination, target); !checked.has_value()) {
          fail(g, outcome, checked.error());
          photo_failed = photo_failed || !sidecar;
        }
        continue;
      }
      // A cancel stops a large file's backup copy inside it; the originals
      // of a photo whose backup is not whole stay on the card.
      PartCopy copy;
      auto written =
          write_part_file(destination, target, false, nullptr, copy, nullptr, &cancel_);
      if (!written.has_value()) {
        fail(g, outcome, written.error());
        photo_failed = photo_failed || !sidecar;
        continue;
      }
      if (sidecar) {
        copy.after = photo_copies;
      } else {
        photo_copies.push_back(copies.size());
      }
      copies.push_back(std::move(copy));
      owners.push_back(&outcome);
      owner_groups.push_back(g);
    }
    // A group's copies are committed together, the next group's later.
    if (copies.size() >= batch_files_) commit();
  }
  commit();
}

// The folders whose entries must be on the device before an original goes:
// the file's folder and each one above it, up to and including the parent of
// the library (or backup) root, since any of them may have been created by
// this import.
void add_folders_to_sync(const fs::path& file, const fs::path& root,
                         std::vector<fs::path>& folders) {
  const fs::path stop = root.parent_path();
  for (fs::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
    if (folder == stop || folder == folder.parent_path() || !path_is_under(folder, stop)) break;
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  const auto first = file_info(a);
  if (!first.has_value()) return false;
  const auto second = file_info(b);
  return second.has_value() && first.value().id == second.value().id;
}

// What changed in an original since its bytes were read, as source_change
// tells. Where that state is not known, its bytes are compared with the
// library's file again.
Result<std::string> changed_since_read(const FileOutcome& outcome,
                                       const std::optional<SourceState>& source, bool rehash) {
  const fs::path original = utf8_to_path(outcome.source);
  if (source) return source_change(original, *source, rehash);
  TRY(file_info(original, false));
  if (!rehash) return std::string();
  const ContentMatch match = compare_content(original, utf8_to_path(*outcome.destination));
  return std::string(match == ContentMatch::same_bytes ? "" : "content");
}

void Execution::move_step(std::vector<StagedGroup*>& groups) {
  // The copies' names must be on the device before the originals go: a crash
  // between the two would otherwise lose both. Each folder of the batch is
  // flushed once; a group whose folders are not all flushed keeps its
  // originals.
  std::vector<std::vector<fs::path>> group_folders(groups.size());
  std::vector<fs::path> folders;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (const FileOutcome& outcome : groups[g]->outcomes) {
      const fs::path destination = utf8_to_path(*outcome.destination);
      add_folders_to_sync(destination, *config_.destination, group_folders[g]);
      if (backup_) {
        add_folders_to_sync(backup_path(destination), *config_.backup_destination,
                            group_folders[g]);
      }
    }
    for (const fs::path& folder : group_folders[g]) {
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
      }
    }
  }
  std::unordered_map<std::string, std::string> failed;  // folder to the system's text
  for (const fs::path& folder : folders) {
    if (auto synced = sync_folder(folder); !synced.has_value()) {
      failed.emplace(path_to_utf8(folder), synced.error().message);
    }
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    std::vector<FileOutcome>& outcomes = groups[g]->outcomes;
    const auto unsynced = std::find_if(
        group_folders[g].begin(), group_folders[g].end(),
        [&](const fs::path& folder) { return failed.count(path_to_utf8(folder)) > 0; });
    if (unsynced != group_folders[g].end()) {
      for (FileOutcome& kept : outcomes) {
        kept.status = FileStatus::error;
        kept.error = "remove source: " + failed.at(path_to_utf8(*unsynced));
      }
      continue;
    }
    // Each original must still be the file whose bytes the library holds:
    // one that another program changed since its copy was read (or since
    // it was found in the library) stays, and so does the rest of its photo.
    std::vector<size_t> going;  // the outcomes whose originals go
    for (size_t i = 0; i < outcomes.size(); ++i) {
      FileOutcome& outcome = outcomes[i];
      // A source that is itself the library's file (a card folder inside the
      // library) is the photo's only copy: it stays.
      if (same_file(utf8_to_path(outcome.source), utf8_to_path(*outcome.destination))) continue;
      // The original holds metadata that the library's copy lacks.
      if (outcome.keep_original) continue;
      going.push_back(i);
    }
    bool kept = false;
    for (const size_t i : going) {
      FileOutcome& outcome = outcomes[i];
      const std::optional<SourceState>& source = groups[g]->sources[i];
      const Result<std::string> change = changed_since_read(outcome, source, true);
      if (!change.has_value()) {
        // Gone already (the card's folder was removed meanwhile): the copy
        // stands, verified, and there is nothing left to remove.
        if (change.error().is(std::errc::no_such_file_or_directory)) continue;
        outcome.status = FileStatus::error;
        outcome.error = "remove source: " + change.error().message;
        kept = true;
        break;
      }
      if (!change.value().empty()) {
        outcome.error = "changed since it was copied: " + change.value();
        kept = true;
      }
    }
    if (kept) continue;
    // Last member first: the sidecars go before the photos, and the group's
    // first member, whose capture data names the group, goes last. A run cut
    // short between two deletions then leaves a group that the next run names
    // as this one did and finds identical in the library; a sidecar left
    // alone would be named from its own date and imported a second time. For
    // the same reason the deletions stop at the first that fails.
    for (auto it = going.rbegin(); it != going.rend(); ++it) {
      FileOutcome& outcome = outcomes[*it];
      // Looked at again just before it goes: the look above was made for
      // every file of the group first.
      const Result<std::string> change =
          changed_since_read(outcome, groups[g]->sources[*it], false);
      if (change.has_value() && !change.value().empty()) {
        outcome.error = "changed since it was copied: " + change.value();
        break;
      }
      const Result<void> removed = remove_file(utf8_to_path(outcome.source));
      if (removed.has_value()) {
        outcome.removed = true;
      } else if (removed.error().is(std::errc::no_such_file_or_directory)) {
        // Gone already: nothing left to remove.
      } else {
        outcome.status = FileStatus::error;
        outcome.error = "remove source: " + removed.error().message;
        break;
      }
    }
  }
}

}  // namespace

fs::path group_folder(const fs::path& root, const std::vector<std::string>& components) {
  fs::path folder = root;
  for (const std::string& component : components) folder /= utf8_to_path(component);
  return folder;
}

ExecutionReport execute_plan(const Config& config, const ImportPlan& plan,
                             const std::atomic<bool>& cancel, const ProgressReporter& reporter) {
  ExecutionReport report;
  report.ignored = plan.ignored;
  report.excluded = plan.excluded;
  report.not_selected = plan.not_selected;
  // The groups that could not be examined: their first file with the
  // system's text, the others as files of a photo that failed.
  for (const UnexaminedGroup& unexamined : plan.unexamined) {
    for (const GroupMember& member : unexamined.group.members) {
      FileOutcome outcome;
      outcome.source = member.path;
      outcome.status = FileStatus::error;
      outcome.error = &member == &unexamined.group.members.front() ? unexamined.error
                                                                   : std::string(kPhotoFileFailed);
      report.files.push_back(std::move(outcome));
    }
  }
  if (!config.destination) return report;
  Execution execution(config, plan, cancel, reporter);
  for (const PlannedGroup& planned : plan.groups) {
    if (cancel.load(std::memory_order_relaxed) || !execution.stage_group(planned, report)) {
      report.cancelled = true;
      break;
    }
  }
  // The groups in flight are finished, cancelled or not: their part files
  // become verified copies or are removed.
  execution.finish(report);
  return report;
}

}  // namespace trovana
