#include "src/desktop_shell/tray.h"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "src/desktop_shell/forced_failure.h"
#include "src/desktop_shell/main_thread.h"

namespace desktop_shell {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// An object path's element: the id's letters and digits, every other byte
// as "_".
std::string path_element(std::string_view id) {
  std::string out;
  for (char c : id) out += (g_ascii_isalnum(c) ? c : '_');
  return out;
}

// Paths of the items of this process, one a tray.
std::string next_item_path(std::string_view id) {
  static std::atomic<unsigned> count{0};
  return fmt::format("/StatusNotifierItem/{}_{}", path_element(id), count++);
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// The item's side of the session bus: the exported object, the menu's
// server and the watch on the status-notifier host's watcher.
struct Tray::Bus {
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  guint watch = 0;
  std::string path;
  std::string menu_path;
  DbusmenuServer* menu_server = nullptr;

  ~Bus() {
    if (watch) g_bus_unwatch_name(watch);
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (menu_server) g_object_unref(menu_server);
    if (node) g_dbus_node_info_unref(node);
    if (connection) {
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }
};

lumerk::Result<std::unique_ptr<Tray>, std::string> Tray::create(
    const TraySpec& spec, std::function<void(const std::string& item_id)> on_item) {
  require_main_thread("Tray::create");
  if (spec.id.empty()) return lumerk::err(std::string("a tray icon needs an id"));
  if (auto forced = forced_failure("tray")) return lumerk::err(std::move(*forced));
  std::unique_ptr<Tray> tray(new Tray());
  tray->id_ = spec.id;
  tray->title_ = spec.title;
  tray->on_item_ = std::move(on_item);
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& entry : spec.items) {
    GtkWidget* widget = nullptr;
    if (entry.id.empty()) {
      widget = gtk_separator_menu_item_new();
    } else {
      if (tray->items_.count(entry.id))
        return lumerk::err(fmt::format("two tray items have the id \"{}\"", entry.id));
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
  tray->set_icon(spec.icon);

  GError* error = nullptr;
  auto bus = std::make_unique<Bus>();
  bus->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus->connection) {
    std::string reason = fmt::format("the session bus is not reachable: {}", error ? error->message : "");
    g_clear_error(&error);
    return lumerk::err(std::move(reason));
  }
  bus->path = next_item_path(spec.id);
  bus->menu_path = bus->path + "/Menu";
  bus->node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);

  // The menu as the host reads it: the GTK menu's mirror, which follows its
  // texts and states and activates its items.
  bus->menu_server = dbusmenu_server_new(bus->menu_path.c_str());
  DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(tray->menu_);
  dbusmenu_server_set_root(bus->menu_server, root);
  g_object_unref(root);

  static const GDBusInterfaceVTable vtable = {
      // Methods: the primary activation; a context-menu request from a host
      // that does not read the menu itself opens the GTK menu; the rest do
      // nothing.
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        if (std::strcmp(method, "Activate") == 0) {
          self->activate();
        } else if (std::strcmp(method, "ContextMenu") == 0) {
          gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
          gpointer data) -> GVariant* {
        auto* self = static_cast<Tray*>(data);
        std::string_view p(name);
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(self->id_.c_str());
        if (p == "Title") return g_variant_new_string(self->title_.c_str());
        if (p == "Status") return g_variant_new_string(self->passive_ ? "Passive" : "Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconName") return g_variant_new_string(self->icon_name_.c_str());
        if (p == "IconThemePath") return g_variant_new_string(self->icon_theme_path_.c_str());
        if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
        if (p == "ToolTip")
          return g_variant_new("(s@a(iiay)ss)", self->icon_name_.c_str(), empty_pixmaps(), self->title_.c_str(),
                               "");
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(self->bus_->menu_path.c_str());
        return nullptr;
      },
      nullptr,
      {}};
  bus->registration = g_dbus_connection_register_object(bus->connection, bus->path.c_str(),
                                                        bus->node->interfaces[0], &vtable, tray.get(), nullptr,
                                                        &error);
  if (!bus->registration) {
    std::string reason = fmt::format("the tray item could not be exported: {}", error ? error->message : "");
    g_clear_error(&error);
    return lumerk::err(std::move(reason));
  }
  tray->bus_ = std::move(bus);

  // Registered with each host's watcher that appears; while there is none,
  // the XEmbed icon stands in.
  tray->bus_->watch = g_bus_watch_name_on_connection(
      tray->bus_->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        self->show_fallback(false);
        g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->bus_->path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, nullptr, nullptr);
      },
      +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Tray*>(data)->show_fallback(true); },
      tray.get(), nullptr);
  return tray;
}

Tray::~Tray() {
  // Hosts drop a passive item; the object goes with the signal.
  passive_ = true;
  emit("NewStatus", g_variant_new("(s)", "Passive"));
  bus_.reset();
  show_fallback(false);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

GtkWidget* Tray::item(std::string_view item_id) {
  auto it = items_.find(item_id);
  return it == items_.end() ? nullptr : it->second;
}

void Tray::activate() {
  if (on_activate_) on_activate_();
}

void Tray::emit(const char* signal, GVariant* parameters) {
  if (!bus_) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_emit_signal(bus_->connection, nullptr, bus_->path.c_str(), kItemInterface, signal, parameters,
                                nullptr);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The XEmbed tray icon is GTK's deprecated status icon: the only one GTK 3
// has, and what trays without a status-notifier host show.
void Tray::show_fallback(bool shown) {
  if (!shown) {
    if (fallback_) {
      g_signal_handlers_disconnect_by_data(fallback_, this);
      g_object_unref(fallback_);
      fallback_ = nullptr;
    }
    return;
  }
  if (fallback_) return;
  fallback_ = icon_file_.empty() ? gtk_status_icon_new_from_icon_name(icon_name_.c_str())
                                 : gtk_status_icon_new_from_file(icon_file_.c_str());
  gtk_status_icon_set_title(fallback_, title_.c_str());
  gtk_status_icon_set_tooltip_text(fallback_, title_.c_str());
  g_signal_connect(fallback_, "button-release-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event,
                                                                     gpointer data) -> gboolean {
                     if (event->button == GDK_BUTTON_PRIMARY) static_cast<Tray*>(data)->activate();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(fallback_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Tray*>(data)->menu_), nullptr);
                   }),
                   this);
  gtk_status_icon_set_visible(fallback_, TRUE);
}
G_GNUC_END_IGNORE_DEPRECATIONS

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
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (fallback_) {
    gtk_status_icon_set_title(fallback_, title_.c_str());
    gtk_status_icon_set_tooltip_text(fallback_, title_.c_str());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  emit("NewTitle", nullptr);
  emit("NewToolTip", nullptr);
}

void Tray::set_icon(const std::string& icon) {
  require_main_thread("Tray::set_icon");
  // A file path is given to the host as its folder (the theme path) and its
  // name without the extension.
  if (!icon.empty() && icon[0] == '/') {
    gchar* dir = g_path_get_dirname(icon.c_str());
    gchar* base = g_path_get_basename(icon.c_str());
    if (char* dot = std::strrchr(base, '.')) *dot = '\0';
    icon_theme_path_ = dir;
    icon_name_ = base;
    icon_file_ = icon;
    g_free(dir);
    g_free(base);
  } else {
    icon_theme_path_.clear();
    icon_name_ = icon;
    icon_file_.clear();
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (fallback_) {
    if (icon_file_.empty()) gtk_status_icon_set_from_icon_name(fallback_, icon_name_.c_str());
    else gtk_status_icon_set_from_file(fallback_, icon_file_.c_str());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  emit("NewIcon", nullptr);
}

void Tray::on_activate(std::function<void()> activate) {
  require_main_thread("Tray::on_activate");
  on_activate_ = std::move(activate);
}

}  // namespace desktop_shell
