// The main window's size from one run to the next: window-state.json beside
// config.json, written when the program ends. It is the window's own small
// file: the settings record keeps its form.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace trovana {

struct WindowState {
  static constexpr int kDefaultWidth = 760;
  static constexpr int kDefaultHeight = 680;
  static constexpr int kMinWidth = 640;
  static constexpr int kMinHeight = 600;
  // No screen is this large; a larger number is a damaged file.
  static constexpr int kMaxSide = 16384;

  int width = kDefaultWidth;
  int height = kDefaultHeight;
  bool maximized = false;
};

// The file's name in the settings folder.
inline constexpr const char* kWindowStateFile = "window-state.json";

// Reads `folder`/window-state.json. Never fails: a missing, unreadable or
// damaged file, or a size that is not a number, gives the default size; a
// size below the window's minimum is raised to it, one above any screen
// gives the default.
WindowState load_window_state(const std::filesystem::path& folder);

// Writes `folder`/window-state.json (through a temporary file renamed over
// it), creating the folder if needed.
Result<void> save_window_state(const std::filesystem::path& folder, const WindowState& state);

}  // namespace trovana
