#include "src/app/commands/window_commands.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/app/windows/windows.h"
#include "src/desktop_shell/open_uri.h"
#include "src/desktop_shell/shell_app.h"
#include "src/desktop_shell/shell_window.h"
#include "src/secure_service/formats/text.h"

namespace tarnwick_app {
namespace {

using desktop_shell::ShellWindow;
using Answer = lumerk::Result<std::string, std::string>;

const std::string kNull = "null";

// The code point at `at` and its length in bytes; none for a byte that
// starts no well-formed UTF-8 sequence.
std::optional<std::pair<char32_t, size_t>> code_point(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80) return std::pair<char32_t, size_t>(first, 1);
  size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc2 ? 2 : 0;
  if (length == 0 || first > 0xf4 || at + length > text.size()) return std::nullopt;
  char32_t c = first & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(at + i) & 0x3f);
  }
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kShortest[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  return std::pair<char32_t, size_t>(c, length);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool starts_with_ascii_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Whether `text` holds anything but white space (a text that is not
// UTF-8 counts as not blank).
bool is_blank(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    auto point = code_point(text, at);
    if (!point || !is_white_space(point->first)) return false;
    at += point->second;
  }
  return true;
}

Answer refused() { return lumerk::err(std::string(kLinkRefused)); }

}  // namespace

Answer external_link(std::string_view url) {
  // The code points with their places; a text that is not UTF-8 is refused.
  struct Point {
    char32_t c;
    size_t at, length;
  };
  std::vector<Point> points;
  for (size_t at = 0; at < url.size();) {
    auto point = code_point(url, at);
    if (!point) return refused();
    points.push_back({point->first, at, point->second});
    at += point->second;
  }
  size_t first = 0, last = points.size();
  while (first < last && is_white_space(points[first].c)) ++first;
  while (last > first && is_white_space(points[last - 1].c)) --last;
  if (first == last) return refused();
  const size_t begin = points[first].at;
  const size_t end = points[last - 1].at + points[last - 1].length;
  std::string_view link = url.substr(begin, end - begin);
  if (link.size() > kMaxLinkBytes) return refused();
  for (size_t i = first; i < last; ++i)
    if (is_white_space(points[i].c) || is_control(points[i].c)) return refused();
  if (!starts_with_ascii_lower(link, "https://") && !starts_with_ascii_lower(link, "http://") &&
      !starts_with_ascii_lower(link, "mailto:"))
    return refused();
  return std::string(link);
}

lumerk::Result<desktop_shell::WindowSpec, std::string> window_request(std::string_view origin, std::string_view mode,
                                                                      const std::optional<std::string>& kind,
                                                                      const std::optional<std::string>& id,
                                                                      const std::optional<std::string>& title) {
  desktop_shell::WindowSpec spec;
  std::string default_title;
  if (mode == "settings") {
    spec = {"settings", fmt::format("{}/index.html?desktop=settings", origin), {}, 610, 560, 470, 410};
    default_title = "Messenger Settings";
  } else if (mode == "group-create") {
    spec = {"group-create", fmt::format("{}/index.html?desktop=group-create", origin), {}, 470, 520, 390, 400};
    default_title = "Create Group Chat";
  } else if (mode == "chat") {
    if (!kind || !id) return lumerk::err(std::string(kInvalidConversationWindow));
    auto number = messenger::parse_decimal_i64(*id);
    if (!number || *number <= 0 || (*kind != "dm" && *kind != "group"))
      return lumerk::err(std::string(kInvalidConversationWindow));
    const bool group = *kind == "group";
    spec = {chat_window_label(*kind, *number),
            fmt::format("{}/index.html?desktop=chat&kind={}&id={}", origin, *kind, *number),
            {},
            group ? 450 : 420,
            group ? 380 : 340,
            340,
            280};
    default_title = "Conversation";
  } else {
    return lumerk::err(std::string(kUnsupportedWindowType));
  }
  spec.title = title && !is_blank(*title) ? *title : default_title;
  // These windows map before their page has a view, as the buddy list does:
  // what is typed or clicked until the page says it is up is kept for it.
  spec.hold_input_until_shown = true;
  return spec;
}

Answer open_or_raise_window(desktop_shell::ShellApp& app, const desktop_shell::WindowSpec& spec) {
  if (ShellWindow* open = app.window(spec.label)) {
    open->unminimize();
    open->show();
    open->focus();
    return kNull;
  }
  auto made = app.open_window(spec);
  if (!made) return lumerk::err("Could not open desktop window: " + made.error());
  return kNull;
}

// The buddy list's close request is the program's: it hides the window to
// the tray, or quits where no tray can show it again.
Answer close_current(ShellWindow& window) {
  window.close();
  return kNull;
}

Answer window_control(ShellWindow& window, std::string_view action) {
  if (action == "drag") {
    // The only way it fails: no button is down in the window's view.
    if (!window.begin_move_drag()) return lumerk::err(std::string("Could not drag window: no mouse button is pressed"));
    return kNull;
  }
  if (action == "close") return close_current(window);
  if (action == "minimize") {
    window.minimize();
    return kNull;
  }
  if (action == "maximize") {
    if (window.is_maximized())
      window.unmaximize();
    else
      window.maximize();
    return kNull;
  }
  return lumerk::err(std::string(kUnsupportedWindowAction));
}

Answer set_always_on_top(ShellWindow& window, bool enabled) {
  window.keep_above(enabled);
  return std::string(enabled ? "true" : "false");
}

Answer apply_compact_geometry(ShellWindow& window, std::string_view mode) {
  if (mode == "chat")
    window.set_size(420, 340);
  else if (mode == "roster")
    window.set_size(280, 480);
  else
    return kNull;
  window.centre();
  return kNull;
}

Answer open_external(std::string_view url) {
  auto link = external_link(url);
  if (!link) return lumerk::err(std::move(link.error()));
  auto opened = desktop_shell::open_uri(*link);
  if (!opened) return lumerk::err("Could not open external link: " + opened.error());
  return kNull;
}

}  // namespace tarnwick_app
