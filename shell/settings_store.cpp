/*
 * Loads and saves the settings record as one JSON file in a folder the caller names. Loading turns
 * the file into text and the text into a Config, and falls back on the default record when either
 * step fails, so its caller never sees an error. Saving runs the other way through a temporary
 * file that is renamed over the real one, and reports the first step that fails.
 */
#include "settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace trovana {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "config.json";
constexpr std::string_view kTempName = "config.json.tmp";

// An earlier default of the video sub-folder, replaced by today's default when
// it is read back so that videos stop landing in dated folders.
constexpr std::string_view kRetiredVideoTemplate = "Videos/{YYYY}/{MM}";

Error system_error(int code) { return Error(std::system_category().message(code)); }

Result<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the code of the failed read is kept first.
      const int code = errno;
      ::close(fd);
      return system_error(code);
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<void> write_whole_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return system_error(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return system_error(code);
    }
    // write may take fewer bytes than it was given: of 10000 bytes with 4096 written, the next
    // turn offers the last 5904.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // A full disk can show only here, on file systems that write back late.
  if (::close(fd) != 0) return system_error(errno);
  return {};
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
  // Only the exact old text is replaced; a template that merely resembles it is kept. The file
  // itself changes at the next save.
  if (config.video_template == kRetiredVideoTemplate)
    config.video_template = Config{}.video_template;
  return config;
}

Result<void> save_settings(const fs::path& folder, const Config& config) {
  // Encode first: a record that cannot be written touches no file.
  Result<std::string> text = config_to_text(config, JsonLayout::indented);
  if (!text.has_value()) return std::move(text).error();

  // A folder that exists already is no error here.
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return Error(error.message());

  // In the same folder as the real file, because rename works only within one file system. Until
  // the rename succeeds, config.json keeps its former content.
  const fs::path temp = folder / fs::path(kTempName);
  TRY(write_whole_file(temp, text.value()));
  if (std::rename(temp.c_str(), (folder / fs::path(kFileName)).c_str()) != 0)
    return system_error(errno);
  return {};
}

}  // namespace trovana
