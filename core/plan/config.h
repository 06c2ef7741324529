// The settings record of an import, its JSON form and the checks an import
// makes before it reads anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace trovana {

enum class Mode { copy, move };
enum class VideoMode { include, exclude, separate };
enum class DuplicatePolicy { hash_compare, skip, rename, overwrite };
enum class DateFallback { created_then_modified, created, modified };
enum class PairMode { both, raw_only, jpeg_only };

// The settings record's fields, one row each, in declared order (which is
// also the order of the JSON keys): X(name, type, default, check). The
// defaults form the default record; `check` names the JSON rules the field is
// read and written by (config.cpp):
//   text       a string, written only when it is valid UTF-8;
//   path       a string without NUL, or null; written only when it has an
//              exact UTF-8 form;
//   choice     one of the enumeration's values, as to_string gives them;
//   flag       a boolean;
//   text_list  an array of strings, each written only when valid UTF-8.
// The record, its reading, writing and default all come from this table: a
// new setting is one new row.
#define TROVANA_CONFIG_FIELDS(X)                                                  \
  X(language, std::string, "fr", text)                                            \
  X(source, std::optional<std::filesystem::path>, std::nullopt, path)             \
  X(destination, std::optional<std::filesystem::path>, std::nullopt, path)        \
  X(backup_destination, std::optional<std::filesystem::path>, std::nullopt, path) \
  X(mode, Mode, Mode::copy, choice)                                               \
  X(folder_template, std::string, "{YYYY}/{MM}/{DD}", text)                       \
  X(filename_template, std::string, "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}", text)    \
  X(video_mode, VideoMode, VideoMode::separate, choice)                           \
  X(video_template, std::string, "Videos", text)                                  \
  X(duplicates, DuplicatePolicy, DuplicatePolicy::hash_compare, choice)           \
  X(date_fallback, DateFallback, DateFallback::created_then_modified, choice)     \
  X(pair_mode, PairMode, PairMode::both, choice)                                  \
  X(open_photolab, bool, false, flag)                                             \
  X(open_folder, bool, false, flag)                                               \
  X(keywords, std::vector<std::string>, {}, text_list)

struct Config {
#define TROVANA_CONFIG_MEMBER(name, type, default_value, check) type name = default_value;
  TROVANA_CONFIG_FIELDS(TROVANA_CONFIG_MEMBER)
#undef TROVANA_CONFIG_MEMBER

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

// Writes every field of the table, in declared order. Fails with "path contains invalid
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

// The absolute path with ".", ".." and the links of its existing part
// resolved; the part that does not exist yet is only normalized. Folders
// are compared in this form.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// The check made next, on the disk, before anything is read or written: the
// source folder can be listed. Else "source not found" when nothing is at
// its path (a card taken out, a mount renamed), and "source cannot be read"
// when something is but cannot be listed. An empty folder passes.
Result<void> check_source(const Config& config);

}  // namespace trovana
