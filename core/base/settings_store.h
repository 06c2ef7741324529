// The user's settings kept from one run to the next: config.json in the
// settings folder. Nothing is held in memory; every load reads the file and
// every save writes it whole. No GLib here: the caller names the folder, so
// the command-line program reads the same file with the same rules.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "plan/config.h"

namespace trovana {

// The application identifier, which also names the settings folder.
inline constexpr std::string_view kAppId = "org.trovana.app";

// The settings folder inside the user's configuration folder.
std::filesystem::path settings_folder_in(const std::filesystem::path& user_config_dir);

// Reads `folder`/config.json. Never fails: a file that is absent, unreadable
// or not a valid record gives the default record, and the file is left as it
// is. Creates nothing.
Config load_settings(const std::filesystem::path& folder);

// Creates `folder` if needed, writes the record indented into
// config.json.tmp and renames it over config.json. Fails with the system's
// text of the step that failed; config.json is then unchanged.
Result<void> save_settings(const std::filesystem::path& folder, const Config& config);

}  // namespace trovana
