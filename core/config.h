// The settings record of an import, its JSON form and the checks an import
// makes before it reads anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace trovana {

enum class Mode { copy, move };
enum class VideoMode { include, exclude, separate };
enum class DuplicatePolicy { hash_compare, skip, rename, overwrite };
enum class DateFallback { created_then_modified, created, modified };
enum class PairMode { both, raw_only, jpeg_only };

// Members are in declared order, which is also the order of the JSON keys.
// The default member values form the default record.
struct Config {
  std::string language = "fr";
  std::optional<std::filesystem::path> source;
  std::optional<std::filesystem::path> destination;
  std::optional<std::filesystem::path> backup_destination;
  Mode mode = Mode::copy;
  std::string folder_template = "{YYYY}/{MM}/{DD}";
  std::string filename_template = "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}";
  VideoMode video_mode = VideoMode::separate;
  std::string video_template = "Videos";
  DuplicatePolicy duplicates = DuplicatePolicy::hash_compare;
  DateFallback date_fallback = DateFallback::created_then_modified;
  PairMode pair_mode = PairMode::both;
  bool open_photolab = false;
  bool open_folder = false;
  std::vector<std::string> keywords;

  bool operator==(const Config&) const = default;
};

enum class JsonLayout { compact, indented };

// The JSON value of each enumeration member ("hash_compare", "raw_only", ...).
std::string_view to_string(Mode value);
std::string_view to_string(VideoMode value);
std::string_view to_string(DuplicatePolicy value);
std::string_view to_string(DateFallback value);
std::string_view to_string(PairMode value);

// Reads an already decoded JSON object (a command argument): every key left
// out keeps its default, unknown keys are skipped, a wrong type or an unknown
// enumeration value fails the whole read with a message naming the key.
Result<Config> config_from_json(const nlohmann::ordered_json& object);

// The rules for reading settings from JSON text.
enum class SettingsText {
  // config.json, which the program writes itself: a byte-order mark or a
  // top-level key given twice fails the read.
  stored,
  // A settings file handed over like a command argument: a key given twice
  // keeps its last value.
  argument,
};

// Reads JSON text by the rules of config_from_json and of `rules`; text that
// is not one JSON value fails with the reader's message.
Result<Config> config_from_text(std::string_view text, SettingsText rules = SettingsText::stored);

// Writes all fifteen keys in declared order. Fails with "path contains invalid
// UTF-8 characters" for a path that has no exact UTF-8 form.
Result<nlohmann::ordered_json> config_to_json(const Config& config);

// config_to_json as text: compact, or indented by two spaces.
Result<std::string> config_to_text(const Config& config, JsonLayout layout);

// The import checks, in order; the first failure's message is returned:
// "no source", "no destination", "destination is inside source", then, with
// a backup folder, "backup is inside source", "backup is inside destination"
// (the destination itself included) and "destination is inside backup", then
// "folder: ", "video: " or "filename: " followed by the template error. The
// folders are compared whole component by component, after ".", ".." and
// the links of their existing parts are resolved.
Result<void> check_import(const Config& config);

}  // namespace trovana
