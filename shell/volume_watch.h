// Memory cards as the desktop mounts them: GIO's volume monitor tells of each
// mount that appears or goes, and a mount with a DCIM folder at its root (a
// camera's card, or a camera seen as a disk) is a card. GLib main thread only.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "desktop.h"

namespace trovana {

// Asks, without blocking, whether `root` has a folder named DCIM; `done` is
// called once, later, on the main loop, unless `cancellable` was cancelled
// first. Card file systems (FAT, exFAT) find "dcim" by that name too.
void find_dcim_folder(GFile* root, GCancellable* cancellable, std::function<void(bool)> done);

class VolumeWatch {
 public:
  using Inserted = std::function<void(const Card&)>;
  using Removed = std::function<void(const std::string& root)>;

  // Starts watching. The cards mounted already are learned quietly; each card
  // mounted later is told to `inserted` once its DCIM folder is found, and
  // its unmounting to `removed`.
  VolumeWatch(Inserted inserted, Removed removed);
  ~VolumeWatch();
  VolumeWatch(const VolumeWatch&) = delete;
  VolumeWatch& operator=(const VolumeWatch&) = delete;

  // The cards mounted now, in the order they were found.
  const std::vector<Card>& cards() const { return cards_; }

  // The test seam: `folder` is taken for a card's root that is mounted when
  // the folder appears and unmounted when it goes (looked at 5 times a
  // second), named by its last part.
  void watch_folder(const std::string& folder);

 private:
  static void on_mount_added(GVolumeMonitor*, GMount* mount, gpointer self);
  static void on_mount_removed(GVolumeMonitor*, GMount* mount, gpointer self);
  static gboolean poll_folder(gpointer self);

  void consider(GMount* mount, bool announce);
  void mounted(Card card, bool announce);
  void unmounted(const std::string& root);

  Inserted inserted_;
  Removed removed_;
  GVolumeMonitor* monitor_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::vector<Card> cards_;
  // Mounts whose DCIM folder is being looked for.
  std::set<std::string> checking_;
  std::string test_folder_;
  bool test_folder_present_ = false;
  guint poll_source_ = 0;
};

}  // namespace trovana
