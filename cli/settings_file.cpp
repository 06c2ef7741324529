/*
 * Obtains the import settings in two ways: a named file must be readable and valid, and its errors
 * carry the path, while the stored settings fall back to defaults.
 */
#include "settings_file.h"

#include <optional>
#include <string>

#include "base/settings_store.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/process.h"

namespace trovana::cli {

namespace fs = std::filesystem;

Result<Config> read_settings_file(const fs::path& path) {
  const std::string label = path_to_text(path) + ": ";
  Result<std::string> text = read_whole_file(path);
  if (!text.has_value()) return Error(label + text.error().message);
  Result<Config> config = config_from_text(text.value(), SettingsText::argument);
  if (!config.has_value()) return Error(label + config.error().message);
  return config;
}

Config load_stored_settings() {
  const std::optional<fs::path> dir = user_config_folder();
  // Without a known configuration folder there is nothing to look up, so defaults apply.
  if (!dir) return Config{};
  return load_settings(settings_folder_in(*dir));
}

}  // namespace trovana::cli
