// The desktop program's application object, over GtkApplication: one
// instance per application id (a second start hands over to the running one
// and ends), the main loop, windows by label, the web engine and hooks for
// window events. Runtime threads reach the main thread with post_to_main and
// the waiting call_on_main.
//
// Every member runs on the main thread except post_to_main, call_on_main and
// main_queue. Lock order: the main queue's and the bridge's mutexes are
// leaves (no call is made while either is held); the main thread never waits
// on a runtime thread.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/desktop_shell/main_thread.h"
#include "src/desktop_shell/shell_window.h"
#include "src/desktop_shell/web_view_host.h"

namespace desktop_shell {

// The switch that lets WebDriver drive the program; test builds only.
inline constexpr std::string_view kAutomationSwitch = "--automation";

class ShellApp {
 public:
  // `application_id` is the GtkApplication id (single instance) and the name
  // of the website-data folders.
  ShellApp(std::string application_id, WebViewConfig web_config);
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // Run once in the first instance, after the engine is ready and before the
  // loop; an error ends the program with exit code 1.
  void on_setup(std::function<lumerk::Result<void, std::string>(ShellApp&)> setup) { setup_ = std::move(setup); }
  // Run in the running instance when the program is started again.
  void on_second_instance(std::function<void(ShellApp&)> hook) { second_instance_ = std::move(hook); }
  // Asked when a window is to close; true prevents the close.
  void on_close_requested(std::function<bool(ShellWindow&)> hook) { close_hook_ = std::move(hook); }
  void on_focus_changed(std::function<void(ShellWindow&, bool focused)> hook) { focus_hook_ = std::move(hook); }
  // Run for a new window before it first shows (to place or size it).
  void on_window_created(std::function<void(ShellWindow&)> hook) { created_hook_ = std::move(hook); }
  // Run when a window's size, position or maximized state may have changed.
  void on_geometry_changed(std::function<void(ShellWindow&)> hook) { geometry_hook_ = std::move(hook); }
  // Run while a window is being destroyed; it can still be read.
  void on_window_destroyed(std::function<void(ShellWindow&)> hook) { destroyed_hook_ = std::move(hook); }
  // What stands before a start-up error (the engine's, the setup step's) on
  // standard error.
  void set_setup_failure_prefix(std::string prefix) { setup_failure_prefix_ = std::move(prefix); }

  // Runs the loop until quit; returns the exit code. Removes the automation
  // switch from the arguments (test builds) before GTK sees them.
  int run(int argc, char** argv);
  // Ends the loop; run returns `code`.
  void quit(int code);

  // A new window, shown; fails when the label is taken or the window description is not usable.
  lumerk::Result<ShellWindow*, std::string> open_window(const WindowSpec& spec);
  ShellWindow* window(std::string_view label);
  std::vector<ShellWindow*> windows();

  WebViewHost& web_views() { return *web_views_; }
  GtkApplication* native() { return app_; }
  const std::string& application_id() const { return application_id_; }
  bool automation() const { return automation_; }

  // Any thread.
  bool post_to_main(std::function<void()> task) { return queue_->post(std::move(task)); }
  template <class F>
  auto call_on_main(F&& task) {
    return desktop_shell::call_on_main(*queue_, std::forward<F>(task));
  }
  const std::shared_ptr<MainQueue>& main_queue() const { return queue_; }

 private:
  friend class ShellWindow;
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  void window_destroyed(ShellWindow& window);
  bool close_requested(ShellWindow& window);
  void focus_changed(ShellWindow& window, bool focused);
  void geometry_changed(ShellWindow& window);

  std::string application_id_;
  WebViewConfig web_config_;
  std::shared_ptr<MainQueue> queue_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<WebViewHost> web_views_;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  std::vector<std::string> window_order_;  // labels, oldest first
  uint64_t next_window_id_ = 1;
  bool automation_ = false;
  bool activated_ = false;
  bool failed_ = false;
  int exit_code_ = 0;
  std::function<lumerk::Result<void, std::string>(ShellApp&)> setup_;
  std::function<void(ShellApp&)> second_instance_;
  std::function<bool(ShellWindow&)> close_hook_;
  std::function<void(ShellWindow&, bool)> focus_hook_;
  std::function<void(ShellWindow&)> created_hook_;
  std::function<void(ShellWindow&)> geometry_hook_;
  std::function<void(ShellWindow&)> destroyed_hook_;
  std::string setup_failure_prefix_ = "setup failed: ";
};

}  // namespace desktop_shell
