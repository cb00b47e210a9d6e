// The tray icon: a status-notifier item of our own on the session bus, with
// an icon, a title (also its tooltip) and a menu of text items and
// separators, exported to the desktop's tray host. Item texts and states
// can be changed; an activated item calls the item callback, and the host's
// primary activation of the icon (its left click, sent on the button's
// release) calls the activation callback, both on the main thread. The
// icon is not a menu: the host opens the menu its own way (the right
// button). A secondary activation (a middle click) and scrolling do
// nothing. While the session has no status-notifier host the icon is an
// XEmbed tray icon instead, whose left-button release activates it and
// whose right button opens the same menu.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"

typedef struct _DbusmenuServer DbusmenuServer;

namespace desktop_shell {

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;

  static TrayItem separator() { return TrayItem{}; }
};

struct TraySpec {
  std::string id;    // the item's id, unique on the session
  std::string icon;  // an icon name of the theme, or an absolute file path
  std::string title;
  std::vector<TrayItem> items;
};

class Tray {
 public:
  static lumerk::Result<std::unique_ptr<Tray>, std::string> create(
      const TraySpec& spec, std::function<void(const std::string& item_id)> on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  lumerk::Result<void, std::string> set_text(std::string_view item_id, const std::string& text);
  lumerk::Result<void, std::string> set_enabled(std::string_view item_id, bool enabled);
  void set_title(const std::string& title);
  void set_icon(const std::string& icon);
  // What the icon's primary activation does; empty for nothing.
  void on_activate(std::function<void()> activate);

 private:
  struct Bus;
  Tray() = default;
  GtkWidget* item(std::string_view item_id);
  void activate();
  void show_fallback(bool shown);
  void emit(const char* signal, GVariant* parameters);

  std::string id_;
  std::string title_;
  std::string icon_name_;        // the theme's name, or the file's name without extension
  std::string icon_theme_path_;  // the file's folder, or empty
  std::string icon_file_;        // the absolute path as given, or empty
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::function<void(const std::string&)> on_item_;
  std::function<void()> on_activate_;
  std::vector<std::unique_ptr<std::string>> item_ids_;  // the activate handlers' data
  std::unique_ptr<Bus> bus_;
  GtkStatusIcon* fallback_ = nullptr;
  bool passive_ = false;
};

}  // namespace desktop_shell
