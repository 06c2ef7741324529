#include "plan/config.h"

#include <memory>

#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <span>
#include <type_traits>
#include <utility>

#include "base/text.h"
#include "plan/template.h"
#include "platform/folder.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// Every member of each enumeration, in declared order; reading matches a
// string against their to_string values.
constexpr std::array kModes = {Mode::copy, Mode::move};
constexpr std::array kVideoModes = {VideoMode::include, VideoMode::exclude, VideoMode::separate};
constexpr std::array kDuplicatePolicies = {DuplicatePolicy::hash_compare, DuplicatePolicy::skip,
                                           DuplicatePolicy::rename, DuplicatePolicy::overwrite};
constexpr std::array kDateFallbacks = {DateFallback::created_then_modified, DateFallback::created,
                                       DateFallback::modified};
constexpr std::array kPairModes = {PairMode::both, PairMode::raw_only, PairMode::jpeg_only};

// Thrown by the parser callback of config_from_text to stop at a repeated
// key; it never leaves this file.
struct RepeatedKey {
  std::string key;
};

Error field_error(std::string_view key, std::string_view fault) {
  return Error(std::string(key) + ": " + std::string(fault));
}

Error wrong_type(std::string_view key, std::string_view expected, const Json& value) {
  return field_error(key, "expected " + std::string(expected) + ", got " + value.type_name());
}

// A JSON string literal of `text`, for messages; never throws, even for bytes
// that are not UTF-8.
std::string quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<void> read_text(std::string_view key, const Json& value, std::string& field) {
  if (!value.is_string()) return wrong_type(key, "a string", value);
  field = value.get_ref<const std::string&>();
  return {};
}

Result<void> read_flag(std::string_view key, const Json& value, bool& field) {
  if (!value.is_boolean()) return wrong_type(key, "a boolean", value);
  field = value.get<bool>();
  return {};
}

Result<void> read_path(std::string_view key, const Json& value,
                       std::optional<std::filesystem::path>& field) {
  if (value.is_null()) {
    field.reset();
    return {};
  }
  if (!value.is_string()) return wrong_type(key, "a string or null", value);
  const auto& text = value.get_ref<const std::string&>();
  // The file system would see such a path cut short at the NUL, while the
  // check that keeps the destination out of the source compares all of it.
  if (text.find('\0') != std::string::npos)
    return field_error(key, "path contains a NUL character");
  // JSON text is UTF-8; building the path from char8_t keeps it so on every platform.
  field = std::filesystem::path(std::u8string(text.begin(), text.end()));
  return {};
}

Result<void> read_text_list(std::string_view key, const Json& value,
                            std::vector<std::string>& field) {
  if (!value.is_array()) return field_error(key, "expected an array of strings");
  std::vector<std::string> keywords;
  keywords.reserve(value.size());
  for (const auto& entry : value) {
    if (!entry.is_string()) return field_error(key, "expected an array of strings");
    keywords.push_back(entry.get<std::string>());
  }
  field = std::move(keywords);
  return {};
}

// The members of each enumeration a choice is made from.
std::span<const Mode> choices(Mode) { return kModes; }
std::span<const VideoMode> choices(VideoMode) { return kVideoModes; }
std::span<const DuplicatePolicy> choices(DuplicatePolicy) { return kDuplicatePolicies; }
std::span<const DateFallback> choices(DateFallback) { return kDateFallbacks; }
std::span<const PairMode> choices(PairMode) { return kPairModes; }

template <typename E>
Result<void> read_choice(std::string_view key, const Json& value, E& field) {
  if (!value.is_string()) return wrong_type(key, "a string", value);
  const auto& text = value.get_ref<const std::string&>();
  const std::span<const E> members = choices(E{});
  for (const E member : members) {
    if (text == to_string(member)) {
      field = member;
      return {};
    }
  }
  std::string fault = "unknown value " + quoted(text) + ", expected one of ";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) fault += ", ";
    fault += "\"" + std::string(to_string(members[i])) + "\"";
  }
  return field_error(key, fault);
}

// Sets the field named `key` from `value`; a key outside the table is skipped.
Result<void> read_field(Config& config, const std::string& key, const Json& value) {
#define TROVANA_READ_FIELD(name, type, default_value, check) \
  if (key == #name) return read_##check(key, value, config.name);
  TROVANA_CONFIG_FIELDS(TROVANA_READ_FIELD)
#undef TROVANA_READ_FIELD
  return {};
}

// The exact UTF-8 form of a path, or nothing when it has none.
std::optional<std::string> path_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  // Wide native paths: conversion fails on unpaired surrogates.
  try {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (...) {
    return std::nullopt;
  }
#else
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
#endif
}

Result<Json> path_json(const std::optional<std::filesystem::path>& path) {
  if (!path.has_value()) return Json(nullptr);
  auto text = path_utf8(*path);
  if (!text.has_value()) return Error(std::string(kInvalidPath));
  return Json(std::move(*text));
}

// Text fields are checked too, so that the returned object can always be
// dumped without an exception.
Result<Json> text_json(std::string_view key, const std::string& text) {
  if (!is_valid_utf8(text)) return field_error(key, "text contains invalid UTF-8 characters");
  return Json(text);
}

Result<Json> write_text(std::string_view key, const std::string& text) {
  return text_json(key, text);
}

Result<Json> write_path(std::string_view, const std::optional<std::filesystem::path>& path) {
  return path_json(path);
}

template <typename E>
Result<Json> write_choice(std::string_view, E value) {
  return Json(to_string(value));
}

Result<Json> write_flag(std::string_view, bool value) { return Json(value); }

Result<Json> write_text_list(std::string_view key, const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(TRY(text_json(key, text)));
  return list;
}

// An empty path names no folder: as a destination it would put the library in
// whatever folder the program happens to run in.
bool names_folder(const std::optional<std::filesystem::path>& path) {
  return path.has_value() && !path->empty();
}

Result<void> check_template(std::string_view label, const std::string& text) {
  auto parsed = parse_template(text);
  if (parsed.has_value()) return {};
  return Error(std::string(label) + ": " + parsed.error().message());
}

}  // namespace

std::string_view to_string(Mode value) {
  switch (value) {
    case Mode::copy:
      return "copy";
    case Mode::move:
      return "move";
  }
  return {};
}

std::string_view to_string(VideoMode value) {
  switch (value) {
    case VideoMode::include:
      return "include";
    case VideoMode::exclude:
      return "exclude";
    case VideoMode::separate:
      return "separate";
  }
  return {};
}

std::string_view to_string(DuplicatePolicy value) {
  switch (value) {
    case DuplicatePolicy::hash_compare:
      return "hash_compare";
    case DuplicatePolicy::skip:
      return "skip";
    case DuplicatePolicy::rename:
      return "rename";
    case DuplicatePolicy::overwrite:
      return "overwrite";
  }
  return {};
}

std::string_view to_string(DateFallback value) {
  switch (value) {
    case DateFallback::created_then_modified:
      return "created_then_modified";
    case DateFallback::created:
      return "created";
    case DateFallback::modified:
      return "modified";
  }
  return {};
}

std::string_view to_string(PairMode value) {
  switch (value) {
    case PairMode::both:
      return "both";
    case PairMode::raw_only:
      return "raw_only";
    case PairMode::jpeg_only:
      return "jpeg_only";
  }
  return {};
}

Result<Config> config_from_json(const nlohmann::ordered_json& object) {
  if (!object.is_object()) {
    return Error(std::string("expected a JSON object, got ") + object.type_name());
  }
  // Fields are filled in a copy, so a failure leaves no partial record behind.
  Config config;
  for (auto it = object.begin(); it != object.end(); ++it) {
    TRY(read_field(config, it.key(), it.value()));
  }
  return config;
}

Result<Config> config_from_text(std::string_view text, SettingsText rules) {
  const bool stored = rules == SettingsText::stored;
  // nlohmann skips a UTF-8 byte-order mark silently; config.json must not hold one.
  if (stored && text.starts_with("\xEF\xBB\xBF")) {
    return Error("syntax error: unexpected byte-order mark at the start of the text");
  }
  std::set<std::string> seen;
  // Depth 1 key events are the keys of the top-level object only.
  const Json::parser_callback_t callback = [&seen, stored](int depth, Json::parse_event_t event,
                                                           Json& parsed) {
    if (stored && depth == 1 && event == Json::parse_event_t::key) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) throw RepeatedKey{std::move(key)};
    }
    return true;
  };
  Json object;
  try {
    object = Json::parse(text.begin(), text.end(), callback);
  } catch (const RepeatedKey& repeated) {
    return field_error(repeated.key, "key given twice");
  } catch (const nlohmann::json::exception& error) {
    // The message quotes the text last read, which may hold bytes that are not UTF-8.
    return Error(repair_utf8(error.what()));
  }
  // nlohmann takes a NUL byte for the end of the input, so a value that parsed
  // may still be followed by a NUL and more text; such a file is not one JSON
  // value (a file cut short by a crash is often padded with NULs).
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error("syntax error: unexpected NUL byte at offset " + std::to_string(nul) +
                 "; expected end of input");
  }
  return config_from_json(object);
}

Result<nlohmann::ordered_json> config_to_json(const Config& config) {
  Json object = Json::object();
#define TROVANA_WRITE_FIELD(name, type, default_value, check) \
  object[#name] = TRY(write_##check(#name, config.name));
  TROVANA_CONFIG_FIELDS(TROVANA_WRITE_FIELD)
#undef TROVANA_WRITE_FIELD
  return object;
}

Result<std::string> config_to_text(const Config& config, JsonLayout layout) {
  const Json object = TRY(config_to_json(config));
  try {
    switch (layout) {
      case JsonLayout::compact:
        return object.dump();
      case JsonLayout::indented:
        return object.dump(2);
    }
  } catch (const nlohmann::json::exception& error) {
    return Error(error.what());
  }
  return Error("unknown layout");
}

fs::path resolved_path(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) return absolute.lexically_normal();
  return resolved;
}

Result<void> check_import(const Config& config) {
  if (!names_folder(config.source)) return Error("no source");
  if (!names_folder(config.destination)) return Error("no destination");
  // Compared as the file system will see them: "/card/../card/lib" and a
  // link into the card are inside the card.
  const fs::path source = resolved_path(*config.source);
  const fs::path destination = resolved_path(*config.destination);
  if (path_is_under(destination, source)) return Error("destination is inside source");
  if (names_folder(config.backup_destination)) {
    // A backup that is the library, or that a later import would read as
    // new photos on the card, is no second copy.
    const fs::path backup = resolved_path(*config.backup_destination);
    if (path_is_under(backup, source)) return Error("backup is inside source");
    if (path_is_under(backup, destination)) return Error("backup is inside destination");
    if (path_is_under(destination, backup)) return Error("destination is inside backup");
  }
  TRY(check_template("folder", config.folder_template));
  TRY(check_template("video", config.video_template));
  TRY(check_template("filename", config.filename_template));
  return {};
}

Result<void> check_source(const Config& config) {
  if (!names_folder(config.source)) return Error("no source");
  // The first entry read too: a failing card can be opened and still not list.
  const Result<void> lists = check_folder_lists(*config.source);
  if (lists.has_value()) return {};
  // A folder that is not there; any other failure is one of reading it.
  if (lists.error().is(std::errc::no_such_file_or_directory)) return Error("source not found");
  return Error("source cannot be read");
}

}  // namespace trovana
