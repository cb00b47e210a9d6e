#include "src/desktop_shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/desktop_shell/forced_failure.h"
#include "src/desktop_shell/main_thread.h"

namespace desktop_shell {
namespace {

void set_icon_of(AppIndicator* indicator, const std::string& icon, const std::string& title) {
  // A file path is given as its folder (the theme path) and its name without
  // the extension.
  if (!icon.empty() && icon[0] == '/') {
    gchar* dir = g_path_get_dirname(icon.c_str());
    gchar* base = g_path_get_basename(icon.c_str());
    if (char* dot = std::strrchr(base, '.')) *dot = '\0';
    app_indicator_set_icon_theme_path(indicator, dir);
    app_indicator_set_icon_full(indicator, base, title.c_str());
    g_free(dir);
    g_free(base);
  } else {
    app_indicator_set_icon_full(indicator, icon.c_str(), title.c_str());
  }
}

// The tray host's well-known name on the session bus.
constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
// How long an indicator may take to connect to a host on the bus, then the
// longest wait between two checks.
constexpr unsigned kFirstCheckMs = 2000;
constexpr unsigned kLastCheckMs = 60000;

bool connected(AppIndicator* indicator) {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected != FALSE;
}

}  // namespace

lumerk::Result<std::unique_ptr<Tray>, std::string> Tray::create(
    const TraySpec& spec, std::function<void(const std::string& item_id)> on_item) {
  require_main_thread("Tray::create");
  if (spec.id.empty()) return lumerk::err(std::string("a tray icon needs an id"));
  if (auto forced = forced_failure("tray")) return lumerk::err(std::move(*forced));
  std::unique_ptr<Tray> tray(new Tray());
  tray->on_item_ = std::move(on_item);
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& entry : spec.items) {
    GtkWidget* widget = nullptr;
    if (entry.id.empty()) {
      widget = gtk_separator_menu_item_new();
    } else {
      if (tray->items_.count(entry.id)) return lumerk::err(fmt::format("two tray items have the id \"{}\"", entry.id));
      widget = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
      tray->item_ids_.push_back(std::make_unique<std::string>(entry.id));
      struct Data {
        Tray* tray;
        const std::string* id;
      };
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
            auto* d = static_cast<Data*>(data);
            // The menu's D-Bus export activates a disabled item too when a
            // host sends it a click.
            if (!gtk_widget_is_sensitive(GTK_WIDGET(activated))) return;
            if (d->tray->on_item_) d->tray->on_item_(*d->id);
          }),
          new Data{tray.get(), tray->item_ids_.back().get()},
          [](gpointer data, GClosure*) { delete static_cast<Data*>(data); }, GConnectFlags(0));
      tray->items_.emplace(entry.id, widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    gtk_widget_show(widget);
  }
  tray->id_ = spec.id;
  tray->icon_ = spec.icon;
  tray->title_ = spec.title;
  // The indicator is made once a host is on the bus. Made without one, the
  // indicator library falls back on a status icon of its own after a while,
  // and that fallback crashed the program in the middle of its main loop;
  // with no host there is no tray to show it in anyway.
  tray->watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        self->host_present_ = true;
        if (!self->indicator_) self->make_indicator();
        self->next_wait_ms_ = kFirstCheckMs;
        self->check_later(self->next_wait_ms_);
        if (self->host_hook_) self->host_hook_(true);
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        self->host_present_ = false;
        self->check_later(0);
        if (self->host_hook_) self->host_hook_(false);
      },
      tray.get(), nullptr);
  return tray;
}

void Tray::make_indicator() {
  indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  set_icon_of(indicator_, icon_, title_);
  app_indicator_set_title(indicator_, title_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_secondary_activate_target(indicator_, secondary_);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void Tray::replace_indicator() {
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  // An indicator that missed the host holds a reference to itself that is
  // never let go, and keeps its objects on the bus: disposed here, it takes
  // them off, so that the one made in its place can put its own at the
  // same paths. It must not be disposed a second time (the library's
  // dispose would let go of its menu server again), so it is never
  // finalized: this reference is left with it too.
  g_object_run_dispose(G_OBJECT(indicator_));
  indicator_ = nullptr;
  make_indicator();
}

// A check `delay_ms` from now, in place of any pending one; none for 0.
void Tray::check_later(unsigned delay_ms) {
  if (check_ != 0) g_source_remove(check_);
  check_ = 0;
  if (delay_ms == 0) return;
  check_ = g_timeout_add(
      delay_ms,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Tray*>(data);
        self->check_ = 0;
        self->check_connected();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Tray::check_connected() {
  if (!host_present_ || !indicator_ || connected(indicator_)) return;
  replace_indicator();
  next_wait_ms_ = std::min(next_wait_ms_ * 2, kLastCheckMs);
  check_later(next_wait_ms_);
}

Tray::~Tray() {
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  check_later(0);
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

GtkWidget* Tray::item(std::string_view item_id) {
  auto it = items_.find(item_id);
  return it == items_.end() ? nullptr : it->second;
}

lumerk::Result<void, std::string> Tray::set_text(std::string_view item_id, const std::string& text) {
  require_main_thread("Tray::set_text");
  GtkWidget* widget = item(item_id);
  if (!widget) return lumerk::err(fmt::format("no tray item \"{}\"", item_id));
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
  return {};
}

lumerk::Result<void, std::string> Tray::set_enabled(std::string_view item_id, bool enabled) {
  require_main_thread("Tray::set_enabled");
  GtkWidget* widget = item(item_id);
  if (!widget) return lumerk::err(fmt::format("no tray item \"{}\"", item_id));
  gtk_widget_set_sensitive(widget, enabled ? TRUE : FALSE);
  return {};
}

void Tray::set_title(const std::string& title) {
  require_main_thread("Tray::set_title");
  title_ = title;
  if (indicator_) app_indicator_set_title(indicator_, title.c_str());
}

void Tray::set_icon(const std::string& icon) {
  require_main_thread("Tray::set_icon");
  icon_ = icon;
  if (indicator_) set_icon_of(indicator_, icon, title_);
}

lumerk::Result<void, std::string> Tray::set_secondary_activate_item(std::string_view item_id) {
  require_main_thread("Tray::set_secondary_activate_item");
  GtkWidget* widget = nullptr;
  if (!item_id.empty()) {
    widget = item(item_id);
    if (!widget) return lumerk::err(fmt::format("no tray item \"{}\"", item_id));
  }
  secondary_ = widget;
  if (indicator_) app_indicator_set_secondary_activate_target(indicator_, widget);
  return {};
}

}  // namespace desktop_shell
