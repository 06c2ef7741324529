// Where trovana-cli gets its settings: a file named on the command line, or
// the settings the desktop program keeps for the user.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "plan/config.h"

namespace trovana::cli {

// Reads a settings record from `path` by the rules of a command's settings
// argument (a key given twice keeps its last value). Fails with "PATH: "
// followed by the system's text when the file cannot be read, or by the JSON
// reader's message when its content is not a valid record.
Result<Config> read_settings_file(const std::filesystem::path& path);

// The user's stored settings ($XDG_CONFIG_HOME, else ~/.config, then
// org.trovana.app/config.json). Never fails: a missing, unreadable or invalid
// file gives the default record, as it does for the desktop program.
Config load_stored_settings();

}  // namespace trovana::cli
