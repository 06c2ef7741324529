#include "window_state.h"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace trovana {
namespace {

namespace fs = std::filesystem;

// A side read from the file: a whole number within the screen's reach,
// raised to the minimum; anything else keeps the default.
int side(const nlohmann::json& object, const char* key, int fallback, int minimum) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return fallback;
  const auto value = found->get<long long>();
  if (value <= 0 || value > WindowState::kMaxSide) return fallback;
  return value < minimum ? minimum : static_cast<int>(value);
}

}  // namespace

WindowState load_window_state(const fs::path& folder) {
  WindowState state;
  std::ifstream in(folder / kWindowStateFile, std::ios::binary);
  if (!in) return state;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json read =
      nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!read.is_object()) return state;
  state.width = side(read, "width", WindowState::kDefaultWidth, WindowState::kMinWidth);
  state.height = side(read, "height", WindowState::kDefaultHeight, WindowState::kMinHeight);
  const auto maximized = read.find("maximized");
  state.maximized = maximized != read.end() && maximized->is_boolean() && maximized->get<bool>();
  return state;
}

Result<void> save_window_state(const fs::path& folder, const WindowState& state) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return Error(folder.string() + ": " + error.message());
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["width"] = state.width;
  json["height"] = state.height;
  json["maximized"] = state.maximized;
  const fs::path file = folder / kWindowStateFile;
  fs::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << json.dump(2) << '\n';
    out.close();
    if (!out) {
      fs::remove(temporary, error);
      return Error(temporary.string() + ": cannot be written");
    }
  }
  fs::rename(temporary, file, error);
  if (error) {
    const std::string message = file.string() + ": " + error.message();
    fs::remove(temporary, error);
    return Error(message);
  }
  return {};
}

}  // namespace trovana
