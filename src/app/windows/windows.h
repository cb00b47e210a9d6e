// The small window helpers the program calls from its start, its commands
// and its callbacks: the windows' labels, bringing the buddy list forward,
// hiding it, drawing attention to a conversation, nudging the pages, and the
// window events it reacts to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace desktop_shell {
class ShellApp;
class ShellWindow;
}  // namespace desktop_shell

namespace tarnwick_app {

// The origin the program's page is served from.
inline constexpr std::string_view kAppOrigin = "tarnwick://app";

// The label of the buddy-list window.
inline constexpr std::string_view kMainLabel = "main";

// "chat-" + kind + "-" + id.
std::string chat_window_label(std::string_view kind, int64_t id);

// The helpers below may be called from any thread: on the main thread they
// run at once; off it they are posted to the main loop and the caller goes
// on without waiting for them. None reports a failure: a missing window or
// a failed step leaves the windows as they are.

// In the running instance, when the program is started again.
void on_second_instance(desktop_shell::ShellApp& app);
// Unminimizes, shows and focuses "main", when it exists.
void show_buddy_list(desktop_shell::ShellApp& app);
// Hides "main", when it exists.
void hide_buddy_list(desktop_shell::ShellApp& app);
// A new message for the conversation `kind`/`id`: its window flashes unless
// focused; with no such window, the buddy list does unless focused, and a
// hidden buddy list comes back minimized (not focused) to flash.
void request_chat_attention(desktop_shell::ShellApp& app, std::string_view kind, int64_t id);
// Something arrived for the conversation `kind`/`id`: its window's page, and
// with `new_row` also the buddy list's, is told to poll now (the page's
// "tarnwick-nudge" event; it carries no data). A window that is not open is
// not told.
void nudge_conversation_windows(desktop_shell::ShellApp& app, std::string_view kind, int64_t id, bool new_row);
// The buddy list's page told to poll now (the same event), when it is open:
// the network's status changed, and its connection line reads it.
void nudge_buddy_list(desktop_shell::ShellApp& app);
// The buddy list's and the settings window's pages told to poll now: the
// network's state changed, and the footer and the Security pane read it.
void nudge_network_windows(desktop_shell::ShellApp& app);

// The same two on the main thread only, at once: for a caller that has
// already reached the main loop.
void request_chat_attention_on_main(desktop_shell::ShellApp& app, std::string_view kind, int64_t id);
void nudge_conversation_windows_on_main(desktop_shell::ShellApp& app, std::string_view kind, int64_t id, bool new_row);

// The window events the program reacts to, for every window.
enum class WindowEventKind { focus_changed, close_requested };
struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;        // focus_changed: the new state
  bool tray_host = true;       // close_requested: a tray can bring "main" back
  bool prevent_close = false;  // close_requested: set to keep the window
  bool quit = false;           // close_requested: set when the close quits
};

// A window that gains the focus has its attention request cleared; a close
// request of "main" is prevented, and the window hidden (its page stays and
// keeps polling) while a tray host can show it again, else the close asks
// to quit, as the tray's Quit does (the window stays until the end); every
// other event, and other windows' closes, are left to the shell.
void handle_window_event(desktop_shell::ShellWindow& window, WindowEvent& event);

}  // namespace tarnwick_app
