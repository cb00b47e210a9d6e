#include "src/app/start/window_state_keeper.h"

#include <glib.h>

#include "lumerk_tools/log.h"
#include "src/desktop_shell/shell_app.h"

namespace tarnwick_app {
namespace {

constexpr std::string_view kStateLog = "tarnwick_app::window_state";
// A burst of configure events (a drag, a resize by the edge) is one write.
constexpr guint kSaveDelayMs = 400;

}  // namespace

WindowStateKeeper::WindowStateKeeper(desktop_shell::ShellApp& app, std::string path)
    : app_(app), path_(std::move(path)) {
  if (!path_.empty()) states_ = app_config::load_window_states(path_);
}

WindowStateKeeper::~WindowStateKeeper() {
  if (timer_) g_source_remove(timer_);
}

void WindowStateKeeper::apply(desktop_shell::ShellWindow& window) {
  auto it = states_.find(window.label());
  if (it == states_.end()) return;
  const auto& state = it->second;
  int width = static_cast<int>(state.width), height = static_cast<int>(state.height);
  int x = static_cast<int>(state.x), y = static_cast<int>(state.y);
  window.set_size(width, height);
  if (window.lies_on_a_monitor(x, y, width, height)) window.move_to(x, y);
  if (state.maximized) window.maximize();
}

void WindowStateKeeper::changed(desktop_shell::ShellWindow& window) {
  pending_.insert(window.label());
  if (timer_ == 0) timer_ = g_timeout_add(kSaveDelayMs, &WindowStateKeeper::on_timer, this);
}

int WindowStateKeeper::on_timer(void* self_data) {
  auto* self = static_cast<WindowStateKeeper*>(self_data);
  self->timer_ = 0;
  auto labels = std::move(self->pending_);
  self->pending_.clear();
  for (const auto& label : labels) {
    if (auto* window = self->app_.window(label)) self->capture(*window);
  }
  self->save();
  return G_SOURCE_REMOVE;
}

void WindowStateKeeper::capture(desktop_shell::ShellWindow& window) {
  // A hidden or minimized window keeps what it had when it was last seen.
  if (!window.is_visible() || window.is_minimized()) return;
  app_config::WindowState state;
  auto it = states_.find(window.label());
  if (window.is_maximized()) {
    // The size and place it goes back to stay those from before.
    if (it != states_.end())
      state = it->second;
    else {
      int width = 0, height = 0, x = 0, y = 0;
      window.get_size(width, height);
      window.get_position(x, y);
      state = {width, height, x, y, false};
    }
    state.maximized = true;
  } else {
    int width = 0, height = 0, x = 0, y = 0;
    window.get_size(width, height);
    window.get_position(x, y);
    state = {width, height, x, y, false};
  }
  if (state.width < 1 || state.height < 1 || state.width > app_config::kMaxWindowSide ||
      state.height > app_config::kMaxWindowSide || state.x < -app_config::kMaxWindowOffset ||
      state.x > app_config::kMaxWindowOffset || state.y < -app_config::kMaxWindowOffset ||
      state.y > app_config::kMaxWindowOffset)
    return;
  if (it != states_.end() && it->second == state) return;
  states_[window.label()] = state;
  dirty_ = true;
}

void WindowStateKeeper::save() {
  if (!dirty_ || path_.empty()) return;
  auto done = app_config::save_window_states(path_, states_);
  if (!done) {
    lumerk::log::warn(kStateLog, "the window state was not saved", {{"error", done.error()}});
    return;
  }
  dirty_ = false;
}

}  // namespace tarnwick_app
