// The Desktop on a Linux desktop: GTK's folder picker, xdg-open for folders,
// GIO mounts for volumes, the XDG configuration folder for the settings.
// Every call is made on the GTK main thread.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "desktop.h"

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
  void pick_folder(FolderChosen done) override;
  std::optional<std::filesystem::path> find_photolab() override;
  Result<void> launch(const std::filesystem::path& program, const std::string& argument) override;
  Result<void> reveal_folder(const std::string& folder) override;
  std::optional<std::string> source_volume(const std::string& path) override;
  void eject_volume(const std::string& volume, Finished done) override;
  std::string system_language() override;
  void quit_app() override;

 private:
  GtkWindow* window_;
  GApplication* app_;
  std::optional<std::string> picked_folder_;
};

}  // namespace trovana
