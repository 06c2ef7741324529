// What the commands ask of the desktop around the program: the settings
// folder, the folder picker, DxO PhotoLab, the file manager, volumes and
// quitting. The commands call it on the user-interface thread; a port to
// another desktop adds an implementation rather than editing the commands.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace trovana {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The folder that holds config.json, or the reason it cannot be found.
  virtual Result<std::filesystem::path> settings_folder() = 0;

  // Shows the folder picker without blocking the caller. `done` is called
  // once, later, on the user-interface thread: the chosen folder, nothing
  // when the user cancelled or chose something that is not a local folder.
  using FolderChosen = std::function<void(std::optional<std::filesystem::path>)>;
  virtual void pick_folder(FolderChosen done) = 0;

  // The PhotoLab program, searched anew on every call.
  virtual std::optional<std::filesystem::path> find_photolab() = 0;

  // Starts `program` with `argument` as its one argument and lets it go.
  // Fails with the system's text when it cannot be started.
  virtual Result<void> launch(const std::filesystem::path& program,
                              const std::string& argument) = 0;

  // Shows `folder` in the file manager, started and let go.
  virtual Result<void> reveal_folder(const std::string& folder) = 0;

  // The root of the removable or network volume holding `path`, or nothing
  // for a system volume, a relative path or any doubt.
  virtual std::optional<std::string> source_volume(const std::string& path) = 0;

  // Ejects (or unmounts) the volume whose root is `volume` without blocking
  // the caller; `done` is called once, later, on the user-interface thread.
  using Finished = std::function<void(Result<void>)>;
  virtual void eject_volume(const std::string& volume, Finished done) = 0;

  // The user's language for the page when no settings were stored yet:
  // "en" or "fr", the first of the desktop's languages the page speaks;
  // empty when it speaks none of them.
  virtual std::string system_language() = 0;

  // Asks the event loop to end; the program then exits with status 0.
  virtual void quit_app() = 0;
};

}  // namespace trovana
