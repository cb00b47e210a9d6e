// The windows' remembered size, position and maximized state, by window
// label, in one JSON file: {"main": {"width": 280, "height": 480, "x": 40,
// "y": 60, "maximized": false}, ...}. A file that is not exactly that (not
// JSON, a label twice, sizes out of range, texts for numbers, deep nesting)
// is read as no state at all and replaced at the next save.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace app_config {

struct WindowState {
  int64_t width = 0;
  int64_t height = 0;
  int64_t x = 0;
  int64_t y = 0;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";
// Bounds a stored size and position must keep.
inline constexpr int64_t kMaxWindowSide = 100000;
inline constexpr int64_t kMaxWindowOffset = 1000000;
// A longer file is not read.
inline constexpr size_t kMaxWindowStateFileBytes = 1 << 20;

// Empty for a file that is not a valid state file.
WindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

// $XDG_CONFIG_HOME/tarnwick.messenger/.window-state.json, else under
// ~/.config; an error when neither names a folder.
lumerk::Result<std::string, std::string> window_state_path();
// A missing or unreadable file is no state.
WindowStates load_window_states(const std::string& path);
// Writes a temporary file beside `path` and renames it over it, so a reader
// sees the old file or the new one, never a part.
lumerk::Result<void, std::string> save_window_states(const std::string& path, const WindowStates& states);

}  // namespace app_config
