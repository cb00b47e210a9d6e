// Keeps the windows' size, position and maximized state in the window-state
// file: a window is placed from it when it is made, and the file is written
// again a moment after a window changes (one write for a burst of moves) and
// at exit. Main thread only.
#pragma once

#include <set>
#include <string>

#include "src/app/window_state.h"

namespace desktop_shell {
class ShellApp;
class ShellWindow;
}  // namespace desktop_shell

namespace tarnwick_app {

class WindowStateKeeper {
 public:
  // An empty `path` keeps state in memory only.
  WindowStateKeeper(desktop_shell::ShellApp& app, std::string path);
  ~WindowStateKeeper();
  WindowStateKeeper(const WindowStateKeeper&) = delete;
  WindowStateKeeper& operator=(const WindowStateKeeper&) = delete;

  // A new window, before it shows: its saved size, its saved position when
  // that lies on a present monitor (else it stays centred), and maximized.
  void apply(desktop_shell::ShellWindow& window);
  // The window may have changed: a save is scheduled.
  void changed(desktop_shell::ShellWindow& window);
  // Takes the window's state now (a window going away, the program ending).
  void capture(desktop_shell::ShellWindow& window);
  // Writes the file when anything changed since the last write.
  void save();

  const app_config::WindowStates& states() const { return states_; }

 private:
  static int on_timer(void* self);

  desktop_shell::ShellApp& app_;
  std::string path_;
  app_config::WindowStates states_;
  // Labels changed since the timer was set, captured when it fires.
  std::set<std::string, std::less<>> pending_;
  unsigned timer_ = 0;
  bool dirty_ = false;
};

}  // namespace tarnwick_app
