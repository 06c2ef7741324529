#include "base/settings_store.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "transfer/part_file.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "config.json";

// An earlier default of the video sub-folder, replaced by today's default when
// it is read back so that videos stop landing in dated folders.
constexpr std::string_view kRetiredVideoTemplate = "Videos/{YYYY}/{MM}";

}  // namespace

fs::path settings_folder_in(const fs::path& user_config_dir) {
  return user_config_dir / fs::path(kAppId);
}

Config load_settings(const fs::path& folder) {
  Result<std::string> text = read_whole_file(folder / fs::path(kFileName));
  if (!text.has_value()) return Config{};
  Result<Config> read = config_from_text(text.value(), SettingsText::stored);
  if (!read.has_value()) return Config{};
  Config config = std::move(read).value();
  if (config.video_template == kRetiredVideoTemplate)
    config.video_template = Config{}.video_template;
  return config;
}

Result<void> save_settings(const fs::path& folder, const Config& config) {
  // Encode first: a record that cannot be written touches no file.
  Result<std::string> text = config_to_text(config, JsonLayout::indented);
  if (!text.has_value()) return std::move(text).error();

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return Error(error.message());

  // Not flushed: the page saves after every change and must not wait on the
  // disk each time; after a crash the file is the old one, the new one, or
  // one that loads as the defaults. A failed save leaves config.json.tmp to
  // the next one, which truncates it.
  return write_beside_then_rename(folder / fs::path(kFileName), text.value(), PartName::temporary,
                                  Replace::existing, Durability::none, std::nullopt,
                                  FailedPart::left);
}

}  // namespace trovana
