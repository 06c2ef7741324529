// Folders and file systems on Linux: listings through fdopendir and
// fstatat, flock, syncfs, statvfs and pathconf.
#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/linux/posix.h"

namespace trovana {
namespace fs = std::filesystem;

namespace {

// Closes a listing opened by fdopendir (and the descriptor it took over).
struct ListingCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// The folder opened for listing; its descriptor goes with the listing.
Result<std::unique_ptr<DIR, ListingCloser>> open_listing(const fs::path& folder, bool follow_link,
                                                         int& handle) {
  // O_DIRECTORY makes the open fail on anything but a folder. With O_NOFOLLOW it also fails when
  // the last part of the path is a link; links earlier in the path are still followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  handle = ::open(folder.c_str(), flags);
  if (handle < 0) return last_system_error();
  std::unique_ptr<DIR, ListingCloser> listing(::fdopendir(handle));
  if (!listing) {
    // Taken before the close, which may overwrite errno. When fdopendir fails it has not taken the
    // descriptor over, so it is still closed by hand here.
    Error error = last_system_error();
    ::close(handle);
    return error;
  }
  return listing;
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const fs::path& folder, bool follow_link) {
  // Borrowed from the listing, which closes it: valid for fstatat below while `listing` lives, and
  // never to be closed here.
  int handle = -1;
  const auto listing = TRY(open_listing(folder, follow_link, handle));
  std::vector<FolderEntry> entries;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry out;
    out.name = fs::path(name);
    // The type that readdir gives spares folders and links a stat call. Regular files need one for
    // their length, and DT_UNKNOWN, which some file systems give for every entry, needs one for
    // the kind.
    switch (entry->d_type) {
      case DT_DIR:
        out.kind = EntryKind::folder;
        break;
      case DT_LNK:
        out.kind = EntryKind::link;
        break;
      case DT_REG:
      case DT_UNKNOWN: {
        // A plain file's length, and the kind the listing did not tell.
        struct stat info {};
        // Looked up relative to the open folder, so renaming the folder meanwhile does no harm. An
        // entry that cannot be queried, such as one deleted since readdir returned it, is left out
        // without failing the listing.
        if (::fstatat(handle, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.kind = to_file_info(info).kind;
        if (out.kind == EntryKind::regular) out.size = static_cast<uint64_t>(info.st_size);
        break;
      }
      default:
        out.kind = EntryKind::other;
        break;
    }
    entries.push_back(std::move(out));
  }
  return entries;
}

Result<void> check_folder_lists(const fs::path& folder) {
  int handle = -1;
  const auto listing = TRY(open_listing(folder, true, handle));
  // readdir returns null both at the end and on an error, and only errno tells them apart, so a
  // value left by an earlier call must be cleared first.
  errno = 0;
  if (::readdir(listing.get()) == nullptr && errno != 0) return last_system_error();
  return {};
}

FolderLockHandle::Outcome FolderLockHandle::take(const fs::path& folder, Mode mode,
                                                 FolderLockHandle& lock, std::string* error) {
  File handle = adopt_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.is_open()) {
    if (error != nullptr) *error = last_system_error().message;
    return Outcome::cannot_open;
  }
  // LOCK_NB makes flock return at once with EWOULDBLOCK instead of waiting for the other holder.
  const int operation = (mode == Mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(native_fd(handle), operation) == 0) {
      // The lock belongs to the open descriptor and ends when that is closed, so the descriptor
      // must move into `lock`. On the other outcomes `lock` is left as it was.
      lock.handle_ = std::move(handle);
      return Outcome::locked;
    }
    if (errno == EWOULDBLOCK) return Outcome::held_elsewhere;
    if (errno != EINTR) return Outcome::unsupported;
  }
}

FolderLockHandle& FolderLockHandle::operator=(FolderLockHandle&& other) noexcept {
  handle_ = std::move(other.handle_);
  return *this;
}

FolderLockHandle::~FolderLockHandle() = default;

Result<void> check_can_create_in(const fs::path& folder, const fs::path& probe) {
  // O_TMPFILE makes a file without a name that vanishes when closed, so this probe leaves nothing
  // to delete.
  File unnamed = adopt_fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed.is_open()) return {};
  // These codes can mean that the kernel or the file system lacks O_TMPFILE, so the named probe
  // decides. Others, such as EACCES or EROFS, are the answer itself.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    return last_system_error();
  }
  // The second attempt is for a leftover probe: the first meets EEXIST and unlinks it, the second
  // creates the file anew.
  for (int attempt = 0; attempt < 2; ++attempt) {
    File named =
        adopt_fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    if (named.is_open()) {
      named.reset();
      ::unlink(probe.c_str());
      return {};
    }
    // One left by a killed import: this one holds the lock now.
    if (errno != EEXIST) break;
    ::unlink(probe.c_str());
  }
  return last_system_error();
}

Result<void> flush_folder(const fs::path& folder) {
  // Linux refuses to open a folder for writing, so even a flush goes through a read-only
  // descriptor.
  File handle = adopt_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.is_open()) return last_system_error();
  return handle.flush();
}

bool file_system_flush_is_enough(const File& file) {
  // Worked out once per process. From Linux 5.8 on, syncfs reports failed write-backs; before, it
  // could return success after losing data. A release of "6.1.0-13" reads as 6 and 1 and passes,
  // "5.4.0" does not.
  static const bool kernel_reports = [] {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  if (!kernel_reports) return false;
  struct statfs info {};
  if (::fstatfs(native_fd(file), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

Result<uint64_t> flush_file_system(const File& file) {
  struct stat info {};
  // The device number is read before the flush, and returned so that the caller can tell which
  // file system was flushed.
  if (::fstat(native_fd(file), &info) != 0) return last_system_error();
  if (::syncfs(native_fd(file)) != 0) return last_system_error();
  return static_cast<uint64_t>(info.st_dev);
}

Result<uint64_t> free_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return last_system_error();
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000, too many for 32 bits.
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

size_t name_length_limit(const fs::path& folder) {
  // Remembers the last folder asked about, per thread, so repeated questions about it need no
  // system call and no mutex.
  thread_local std::string last_folder;
  thread_local size_t last_limit = 0;
  if (!last_folder.empty() && folder.native() == last_folder) return last_limit;
  fs::path asked = folder;
  // A folder not created yet takes its nearest existing parent's limit: for /a/b/c with only /a
  // present, it asks /a/b/c, /a/b, then /a.
  for (;;) {
    errno = 0;
    const long limit = ::pathconf(asked.empty() ? "." : asked.c_str(), _PC_NAME_MAX);
    if (limit > 0) {
      // Only the folder's own answer is remembered. One borrowed from a parent could become wrong
      // once the folder exists, for example as a mount point.
      if (asked.native() == folder.native()) {
        last_folder = folder.native();
        last_limit = static_cast<size_t>(limit);
      }
      return static_cast<size_t>(limit);
    }
    // pathconf leaves errno at 0 when there is no fixed limit, which also ends here with NAME_MAX.
    if (errno != ENOENT && errno != ENOTDIR) return NAME_MAX;
    const fs::path up = asked.parent_path();
    // Stops the climb at the root, which is its own parent, and at a relative path of one part,
    // whose parent is empty.
    if (up.empty() || up == asked) return NAME_MAX;
    asked = up;
  }
}

}  // namespace trovana
