/*
 * Turns the window's size and maximized flag into a small JSON file and back. Loading starts from
 * the defaults and replaces each value only if its own entry is usable, so one bad entry leaves
 * the others intact. Saving writes the values unchecked, as the limits are applied on loading, and
 * its errors name the path concerned.
 */
#include "window_state.h"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/file.h"
#include "transfer/part_file.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;

// A side read from the file: a whole number within the screen's reach,
// raised to the minimum; anything else keeps the default.
int side(const nlohmann::json& object, const char* key, int fallback, int minimum) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return fallback;
  // Read wide so the range check comes before the narrowing to int. For width, 500 becomes 640 and
  // 20000 becomes 760; 800.0 was already refused above as a non-integer.
  const auto value = found->get<long long>();
  if (value <= 0 || value > WindowState::kMaxSide) return fallback;
  return value < minimum ? minimum : static_cast<int>(value);
}

}  // namespace

WindowState load_window_state(const fs::path& folder) {
  WindowState state;
  const Result<std::string> text = read_whole_file(folder / kWindowStateFile);
  if (!text.has_value()) return state;
  const nlohmann::json read =
      nlohmann::json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  // Malformed text parses to a discarded value, which is not an object, so this catches bad syntax
  // as well as a wrong top-level type.
  if (!read.is_object()) return state;
  state.width = side(read, "width", WindowState::kDefaultWidth, WindowState::kMinWidth);
  state.height = side(read, "height", WindowState::kDefaultHeight, WindowState::kMinHeight);
  const auto maximized = read.find("maximized");
  state.maximized = maximized != read.end() && maximized->is_boolean() && maximized->get<bool>();
  return state;
}

Result<void> save_window_state(const fs::path& folder, const WindowState& state) {
  std::error_code error;
  // A folder that already exists sets no error.
  fs::create_directories(folder, error);
  if (error) return Error(path_to_utf8(folder) + ": " + error.message());
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["width"] = state.width;
  json["height"] = state.height;
  json["maximized"] = state.maximized;
  const fs::path file = folder / kWindowStateFile;
  // Written again at every close: nothing is flushed for it.
  auto written = write_beside_then_rename(file, json.dump(2) + "\n", PartName::temporary,
                                          Replace::existing, Durability::none);
  if (!written.has_value()) return Error(path_to_utf8(file) + ": " + written.error().message);
  return {};
}

}  // namespace trovana
