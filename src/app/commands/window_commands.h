// The page's commands on its own native window (close, the caption
// buttons' actions, always on top, the compact layout) and the opening of
// an outside link in the user's default handler. Main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace desktop_shell {
class ShellApp;
class ShellWindow;
struct WindowSpec;
}  // namespace desktop_shell

namespace tarnwick_app {

inline constexpr std::string_view kLinkRefused = "Only http, https, and mailto links can be opened.";
inline constexpr std::string_view kUnsupportedWindowAction = "Unsupported window control action.";
inline constexpr size_t kMaxLinkBytes = 2048;

// The link to open: `url` without Unicode white space at its ends, at most
// kMaxLinkBytes, with no white space or control character inside, and
// beginning (in any letter case) with "https://", "http://" or "mailto:";
// else kLinkRefused. Reads outside input only.
lumerk::Result<std::string, std::string> external_link(std::string_view url);

inline constexpr std::string_view kUnsupportedWindowType = "Unsupported desktop window type.";
inline constexpr std::string_view kInvalidConversationWindow = "Invalid conversation window request.";

// The window `desktop_open_window` asks for: its label, page address (under
// `origin`), title and sizes, or the request's failure text. A chat's label
// and address carry the id as read ("+42" gives "chat-dm-42"), so a
// conversation has one window whatever the page wrote. Reads outside input
// only.
lumerk::Result<desktop_shell::WindowSpec, std::string> window_request(std::string_view origin, std::string_view mode,
                                                                      const std::optional<std::string>& kind,
                                                                      const std::optional<std::string>& id,
                                                                      const std::optional<std::string>& title);

// Main thread: brings the window labelled as `spec` forward (unminimized,
// shown, focused; its title and size unchanged), or opens it.
lumerk::Result<std::string, std::string> open_or_raise_window(desktop_shell::ShellApp& app,
                                                              const desktop_shell::WindowSpec& spec);

// The command bodies; each answers with its JSON text or its failure text.
lumerk::Result<std::string, std::string> close_current(desktop_shell::ShellWindow& window);
lumerk::Result<std::string, std::string> window_control(desktop_shell::ShellWindow& window, std::string_view action);
lumerk::Result<std::string, std::string> set_always_on_top(desktop_shell::ShellWindow& window, bool enabled);
lumerk::Result<std::string, std::string> apply_compact_geometry(desktop_shell::ShellWindow& window,
                                                                std::string_view mode);
lumerk::Result<std::string, std::string> open_external(std::string_view url);

}  // namespace tarnwick_app
