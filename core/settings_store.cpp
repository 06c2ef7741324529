#include "settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "posix_file.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "config.json";
constexpr std::string_view kTempName = "config.json.tmp";

// An earlier default of the video sub-folder, replaced by today's default when
// it is read back so that videos stop landing in dated folders.
constexpr std::string_view kRetiredVideoTemplate = "Videos/{YYYY}/{MM}";

Result<void> write_whole_file(const fs::path& path, std::string_view bytes) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return last_system_error();
  TRY(write_all(file.get(), bytes));
  // A full disk can show only here, on file systems that write back late.
  return file.close();
}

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

  const fs::path temp = folder / fs::path(kTempName);
  TRY(write_whole_file(temp, text.value()));
  if (std::rename(temp.c_str(), (folder / fs::path(kFileName)).c_str()) != 0)
    return last_system_error();
  return {};
}

}  // namespace trovana
