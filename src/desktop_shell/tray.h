// The tray icon: a status-notifier indicator with an icon, a title and a
// menu of text items and separators. Item texts and states can be changed;
// an activated item calls the item callback on the main thread. The
// indicator has no left-click event: its secondary activation (a middle
// click in most hosts) activates the item the caller names.
//
// The indicator library can miss a tray host that is already on the bus
// when the indicator is made: when the host's name is seen before the
// library's own bus connection has arrived, it never registers with that
// host. While a host is on the bus, an indicator not connected to it is
// made again (after a short wait, then less and less often), so the icon
// shows on a loaded desktop too. No indicator is made before a host is
// first seen: with none, the library's own fallback would take its place.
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

typedef struct _AppIndicator AppIndicator;

namespace desktop_shell {

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;

  static TrayItem separator() { return TrayItem{}; }
};

struct TraySpec {
  std::string id;    // the indicator's id, unique on the session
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
  // Whether a tray host is on the session bus, as last seen; false until
  // the first look has answered.
  bool host_present() const { return host_present_; }
  // Called with each change of host_present (the first look included).
  void on_host_changed(std::function<void(bool present)> hook) { host_hook_ = std::move(hook); }
  // The item a secondary activation activates; empty for none.
  lumerk::Result<void, std::string> set_secondary_activate_item(std::string_view item_id);

 private:
  Tray() = default;
  GtkWidget* item(std::string_view item_id);
  void make_indicator();
  void replace_indicator();
  void check_later(unsigned delay_ms);
  void check_connected();

  std::string id_;
  std::string icon_;
  std::string title_;
  GtkWidget* secondary_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // The watch on the tray host's name, and whether it is on the bus.
  unsigned watch_ = 0;
  bool host_present_ = false;
  // The pending connection check and the wait before the next one.
  unsigned check_ = 0;
  unsigned next_wait_ms_ = 0;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::function<void(const std::string&)> on_item_;
  std::function<void(bool)> host_hook_;
  std::vector<std::unique_ptr<std::string>> item_ids_;  // the activate handlers' data
};

}  // namespace desktop_shell
