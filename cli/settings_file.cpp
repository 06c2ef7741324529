#include "settings_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/settings_store.h"
#include "base/text.h"
#include "platform/posix_file.h"

namespace trovana::cli {
namespace {

namespace fs = std::filesystem;

// The per-user configuration folder, found the way GLib's
// g_get_user_config_dir() finds it, so both programs read the same file.
std::optional<fs::path> user_config_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0')
    return fs::path(config);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home) / ".config";
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return fs::path(found->pw_dir) / ".config";
  return std::nullopt;
}

}  // namespace

Result<Config> read_settings_file(const fs::path& path) {
  const std::string label = path_to_text(path) + ": ";
  Result<std::string> text = read_whole_file(path);
  if (!text.has_value()) return Error(label + text.error().message);
  Result<Config> config = config_from_text(text.value(), SettingsText::argument);
  if (!config.has_value()) return Error(label + config.error().message);
  return config;
}

Config load_stored_settings() {
  const std::optional<fs::path> dir = user_config_dir();
  if (!dir) return Config{};
  return load_settings(settings_folder_in(*dir));
}

}  // namespace trovana::cli
