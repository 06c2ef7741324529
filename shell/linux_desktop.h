// The Desktop on a Linux desktop: GTK's folder picker, xdg-open for folders,
// GIO mounts for volumes, the XDG configuration folder for the settings.
// Every call is made on the GTK main thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop.h"
#include "volume_watch.h"

namespace trovana {

class LinuxDesktop final : public Desktop {
 public:
  // `window` (may be null) parents the dialogs; `app` (may be null) is quit
  // by quit_app. With `picked_folder` set, the folder picker is not shown and
  // answers that folder at once (nothing for an empty text): the seam that
  // lets automated tests choose a folder.
  LinuxDesktop(GtkWindow* window, GApplication* app,
               std::optional<std::string> picked_folder = std::nullopt);

  Result<std::filesystem::path> settings_folder() override;
  void pick_folder(const FolderRequest& request, FolderChosen done) override;
  std::optional<std::filesystem::path> find_photolab() override;
  Result<void> launch(const std::filesystem::path& program, const std::string& argument) override;
  Result<void> reveal_folder(const std::string& folder) override;
  std::optional<std::string> source_volume(const std::string& path) override;
  void eject_volume(const std::string& volume, Finished done) override;
  std::string system_language() override;
  std::vector<Card> cards() override;
  std::optional<std::string> opened_folder() override;
  void quit_app() override;

  // The folder the program was started to open.
  void set_opened_folder(std::optional<std::string> folder) { opened_folder_ = std::move(folder); }

  // Starts watching the mounts for cards: each card inserted from now on is
  // told to `inserted`, each card unmounted to `removed`. Answers the watch
  // (for the test seam), which lives as long as this object.
  VolumeWatch& watch_cards(VolumeWatch::Inserted inserted, VolumeWatch::Removed removed);

 private:
  GtkWindow* window_;
  GApplication* app_;
  std::optional<std::string> picked_folder_;
  std::optional<std::string> opened_folder_;
  std::unique_ptr<VolumeWatch> cards_;
};

// The folder the picker opens at: the first of `candidates` that is a
// folder, else `pictures` when it is one, else nothing (the picker's own
// choice).
std::optional<std::string> picker_start_folder(const std::vector<std::string>& candidates,
                                               const std::string& pictures);

}  // namespace trovana
