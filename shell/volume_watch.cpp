/*
 * Keeps the list of mounted cards and tells two callbacks when it changes. Roots come from the
 * mounts present at the start, from the volume monitor's signals and from a polled folder; each is
 * first searched for DCIM asynchronously, and only a hit joins the list. The set of roots being
 * checked links the two halves: an unmount removes the root from it, and an answer that no longer
 * finds its root there is ignored. No locks are taken, so all of it relies on GLib's main thread.
 */
#include "volume_watch.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

namespace trovana {
namespace {

// Carries the callback through GIO's untyped user data; on_dcim_info takes ownership and frees it
// on every path, cancelled or not.
struct DcimQuery {
  std::function<void(bool)> done;
};

void on_dcim_info(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DcimQuery> query(static_cast<DcimQuery*>(data));
  GError* error = nullptr;
  GFileInfo* info = g_file_query_info_finish(G_FILE(source), result, &error);
  if (info == nullptr) {
    // Any other error, such as no DCIM being there, is an answer: not a card.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    // The watch that asked may be gone.
    if (!cancelled) query->done(false);
    return;
  }
  // A plain file named DCIM does not count.
  const bool folder = g_file_info_get_file_type(info) == G_FILE_TYPE_DIRECTORY;
  g_object_unref(info);
  query->done(folder);
}

// GIO gives a null path for a file without a local one; that becomes an empty string. The caller
// keeps its reference to the file.
std::string take_path(GFile* file) {
  char* path = g_file_get_path(file);
  std::string text = path != nullptr ? path : "";
  g_free(path);
  return text;
}

}  // namespace

void find_dcim_folder(GFile* root, GCancellable* cancellable, std::function<void(bool)> done) {
  GFile* dcim = g_file_get_child(root, "DCIM");
  // Follows a link named DCIM as the file manager would.
  g_file_query_info_async(dcim, G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE,
                          G_PRIORITY_DEFAULT, cancellable, on_dcim_info,
                          new DcimQuery{std::move(done)});
  // The pending query holds its own reference.
  g_object_unref(dcim);
}

VolumeWatch::VolumeWatch(Inserted inserted, Removed removed)
    : inserted_(std::move(inserted)),
      removed_(std::move(removed)),
      monitor_(g_volume_monitor_get()),
      cancellable_(g_cancellable_new()) {
  g_signal_connect(monitor_, "mount-added", G_CALLBACK(on_mount_added), this);
  g_signal_connect(monitor_, "mount-removed", G_CALLBACK(on_mount_removed), this);
  // The list and the mounts in it belong to the caller, hence the full free below.
  GList* mounts = g_volume_monitor_get_mounts(monitor_);
  for (GList* item = mounts; item != nullptr; item = item->next)
    consider(G_MOUNT(item->data), /*announce=*/false);
  g_list_free_full(mounts, g_object_unref);
}

VolumeWatch::~VolumeWatch() {
  // Pending queries finish later with the cancelled error, so their callbacks, which hold a
  // pointer to this object, are not run.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  // The monitor is shared within the process and may outlive this object, so the handlers must go.
  g_signal_handlers_disconnect_by_data(monitor_, this);
  g_object_unref(monitor_);
  if (poll_source_ != 0) g_source_remove(poll_source_);
}

void VolumeWatch::on_mount_added(GVolumeMonitor*, GMount* mount, gpointer self) {
  static_cast<VolumeWatch*>(self)->consider(mount, /*announce=*/true);
}

void VolumeWatch::on_mount_removed(GVolumeMonitor*, GMount* mount, gpointer self) {
  GFile* root = g_mount_get_root(mount);
  const std::string path = take_path(root);
  g_object_unref(root);
  if (!path.empty()) static_cast<VolumeWatch*>(self)->unmounted(path);
}

void VolumeWatch::consider(GMount* mount, bool announce) {
  // A shadowed mount is shown through another one, which is told of itself.
  if (g_mount_is_shadowed(mount)) return;
  GFile* root = g_mount_get_root(mount);
  const std::string path = take_path(root);
  if (path.empty()) {  // not a local file system
    g_object_unref(root);
    return;
  }
  char* name = g_mount_get_name(mount);
  Card card{name != nullptr ? name : "", path};
  g_free(name);
  // A mount without a name takes the last part of its path: "/media/EOS" gives "EOS".
  if (card.name.empty()) card.name = std::filesystem::path(path).filename().string();
  // Entered before the query starts, so that an unmount at any moment before the answer can
  // withdraw it.
  checking_.insert(path);
  find_dcim_folder(root, cancellable_, [this, card = std::move(card), announce](bool found) {
    // Unmounted meanwhile: nothing to offer.
    if (checking_.erase(card.root) == 0 || !found) return;
    mounted(card, announce);
  });
  g_object_unref(root);
}

void VolumeWatch::mounted(Card card, bool announce) {
  const auto same = [&](const Card& known) { return known.root == card.root; };
  // A root already listed is neither added nor announced again.
  if (std::any_of(cards_.begin(), cards_.end(), same)) return;
  cards_.push_back(card);
  if (announce && inserted_) inserted_(card);
}

void VolumeWatch::unmounted(const std::string& root) {
  // Withdraws a pending check even when the root is not a card yet; the callback below hears only
  // of roots that were listed.
  checking_.erase(root);
  const auto found = std::find_if(cards_.begin(), cards_.end(),
                                  [&](const Card& card) { return card.root == root; });
  if (found == cards_.end()) return;
  cards_.erase(found);
  if (removed_) removed_(root);
}

void VolumeWatch::watch_folder(const std::string& folder) {
  test_folder_ = folder;
  // A second call changes the folder but keeps the one timer.
  if (poll_source_ == 0) poll_source_ = g_timeout_add(200, poll_folder, this);
}

gboolean VolumeWatch::poll_folder(gpointer data) {
  auto* self = static_cast<VolumeWatch*>(data);
  std::error_code error;
  // With the error argument, a missing folder gives false instead of an exception.
  const bool present = std::filesystem::is_directory(self->test_folder_, error);
  // Only a change counts: absent, present, present, absent leads to one search for DCIM and one
  // unmount. DCIM is searched for once per appearance.
  if (present == self->test_folder_present_) return G_SOURCE_CONTINUE;
  self->test_folder_present_ = present;
  if (!present) {
    self->unmounted(self->test_folder_);
    return G_SOURCE_CONTINUE;
  }
  // Looked at as a mount would be: only a folder with DCIM inside is a card.
  const std::string root = self->test_folder_;
  Card card{std::filesystem::path(root).filename().string(), root};
  self->checking_.insert(root);
  GFile* file = g_file_new_for_path(root.c_str());
  // The same withdrawal rule as for a real mount, except that a hit is always announced.
  find_dcim_folder(file, self->cancellable_, [self, card = std::move(card)](bool found) {
    if (self->checking_.erase(card.root) == 0 || !found) return;
    self->mounted(card, /*announce=*/true);
  });
  g_object_unref(file);
  return G_SOURCE_CONTINUE;
}

}  // namespace trovana
