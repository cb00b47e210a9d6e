// The window helpers: each finds its window by label and changes it on the
// main loop, at once when called there, else posted and not waited for.
#include <fmt/format.h>

#include <functional>
#include <utility>

#include "src/app/windows/windows.h"
#include "src/desktop_shell/main_thread.h"
#include "src/desktop_shell/shell_app.h"

namespace tarnwick_app {

using desktop_shell::Attention;
using desktop_shell::ShellApp;
using desktop_shell::ShellWindow;

namespace {

// At once on the main thread; from any other thread, posted to the main
// loop and never waited for, so that a busy loop holds up no caller.
void on_main_soon(ShellApp& app, std::function<void()> task) {
  if (desktop_shell::is_main_thread())
    task();
  else
    app.post_to_main(std::move(task));
}

}  // namespace

std::string chat_window_label(std::string_view kind, int64_t id) { return fmt::format("chat-{}-{}", kind, id); }

void on_second_instance(ShellApp& app) { show_buddy_list(app); }

void show_buddy_list(ShellApp& app) {
  on_main_soon(app, [&app] {
    auto* main = app.window(kMainLabel);
    if (!main) return;
    main->unminimize();
    main->show();
    main->focus();
  });
}

void hide_buddy_list(ShellApp& app) {
  on_main_soon(app, [&app] {
    if (auto* main = app.window(kMainLabel)) main->hide();
  });
}

void request_chat_attention_on_main(ShellApp& app, std::string_view kind, int64_t id) {
  desktop_shell::require_main_thread("request_chat_attention_on_main");
  if (auto* chat = app.window(chat_window_label(kind, id))) {
    if (!chat->is_focused()) chat->request_attention(Attention::informational);
    return;
  }
  auto* main = app.window(kMainLabel);
  if (!main || main->is_focused()) return;
  if (!main->is_visible()) {
    // Minimized before it maps, so it comes back as a taskbar button and
    // never takes the focus from what the user is doing.
    main->minimize();
    main->show();
  }
  main->request_attention(Attention::informational);
}

void request_chat_attention(ShellApp& app, std::string_view kind, int64_t id) {
  on_main_soon(app, [&app, kind = std::string(kind), id] { request_chat_attention_on_main(app, kind, id); });
}

namespace {

// On the main thread: the window's page told to poll now, when it is open.
void nudge_window(ShellApp& app, std::string_view name) {
  if (ShellWindow* window = app.window(name)) window->nudge_page();
}

}  // namespace

void nudge_conversation_windows_on_main(ShellApp& app, std::string_view kind, int64_t id, bool new_row) {
  desktop_shell::require_main_thread("nudge_conversation_windows_on_main");
  nudge_window(app, chat_window_label(kind, id));
  if (new_row) nudge_window(app, kMainLabel);
}

void nudge_conversation_windows(ShellApp& app, std::string_view kind, int64_t id, bool new_row) {
  on_main_soon(app, [&app, kind = std::string(kind), id, new_row] {
    nudge_conversation_windows_on_main(app, kind, id, new_row);
  });
}

void nudge_buddy_list(ShellApp& app) {
  on_main_soon(app, [&app] { nudge_window(app, kMainLabel); });
}

void nudge_network_windows(ShellApp& app) {
  on_main_soon(app, [&app] {
    nudge_window(app, kMainLabel);
    nudge_window(app, "settings");
  });
}

void handle_window_event(ShellWindow& window, WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::focus_changed:
      if (event.focused) window.request_attention(Attention::none);
      break;
    case WindowEventKind::close_requested:
      if (window.label() == kMainLabel) {
        event.prevent_close = true;
        // Hidden with no tray to bring it back, it could never be shown
        // again: the close then quits.
        if (event.tray_host)
          window.hide();
        else
          event.quit = true;
      }
      break;
  }
}

}  // namespace tarnwick_app
