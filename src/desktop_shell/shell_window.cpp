#include "src/desktop_shell/shell_window.h"

#include <fmt/format.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "src/desktop_shell/bridge.h"
#include "src/desktop_shell/shell_app.h"
#include "src/desktop_shell/shell_trace.h"

namespace desktop_shell {
namespace {

void trace_load(WebKitWebView*, WebKitLoadEvent event, gpointer self_data) {
  static constexpr std::array<std::string_view, 4> kEvents{"started", "redirected", "committed", "finished"};
  shell_trace(fmt::format("load {} {}", static_cast<ShellWindow*>(self_data)->label(),
                          kEvents[std::min<size_t>(static_cast<size_t>(event), 3)]));
}

gboolean trace_map(GtkWidget*, GdkEvent*, gpointer self_data) {
  shell_trace(fmt::format("window {} mapped", static_cast<ShellWindow*>(self_data)->label()));
  return FALSE;
}

// Width of the band along each edge where a press resizes the window.
constexpr double kEdgeBand = 6;

bool on_x11(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
#else
  (void)window;
  return false;
#endif
}

}  // namespace

ShellWindow::ShellWindow(ShellApp& app, uint64_t id, const WindowSpec& spec) : app_(app), id_(id), label_(spec.label) {
  window_ = GTK_WINDOW(gtk_application_window_new(app.native()));
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, TRUE);
  gtk_window_set_default_size(window_, spec.width, spec.height);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  view_ = app.web_views().create_view(id_, label_);
  if (spec.min_width > 0 || spec.min_height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(view_), spec.min_width, spec.min_height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  if (spec.hold_input_until_shown) {
    holding_input_ = true;
    // Before every other handler, so that nothing sees a kept event twice.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&ShellWindow::keep_input), this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(&ShellWindow::keep_input), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&ShellWindow::keep_input), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(&ShellWindow::keep_input), this);
    g_signal_connect(webkit_web_view_get_user_content_manager(view_),
                     fmt::format("script-message-received::{}", kViewShownHandlerName).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer self_data) {
                       static_cast<ShellWindow*>(self_data)->release_input();
                     }),
                     this);
    hold_limit_source_ = g_timeout_add(
        kInputHoldLimitMs,
        +[](gpointer self_data) -> gboolean {
          auto* self = static_cast<ShellWindow*>(self_data);
          self->hold_limit_source_ = 0;
          self->release_input();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The button held down in the view, for begin_move_drag. Seen before the
  // engine handles the press; the engine still gets it.
  g_signal_connect(view_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self_data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(self_data);
                     if (event->type == GDK_BUTTON_PRESS) {
                       self->button_held_ = true;
                       self->held_button_ = event->button;
                       self->held_x_root_ = event->x_root;
                       self->held_y_root_ = event->y_root;
                       self->held_time_ = event->time;
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer self_data) -> gboolean {
                     static_cast<ShellWindow*>(self_data)->button_held_ = false;
                     return FALSE;
                   }),
                   this);

  // Resizing by the edges: a press in the band along an edge, seen before
  // the view gets it, starts the window manager's resize.
  edge_gesture_ = gtk_gesture_multi_press_new(GTK_WIDGET(window_));
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(edge_gesture_), GTK_PHASE_CAPTURE);
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(edge_gesture_), GDK_BUTTON_PRIMARY);
  g_signal_connect(edge_gesture_, "pressed", G_CALLBACK(&ShellWindow::on_edge_press), this);

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self_data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(self_data);
                     return self->app_.close_requested(*self) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self_data) {
                     auto* self = static_cast<ShellWindow*>(self_data);
                     self->app_.focus_changed(*self, self->is_focused());
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self_data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(self_data);
                     self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) self->app_.geometry_changed(*self);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self_data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(self_data);
                     self->requested_width_ = 0;
                     self->app_.geometry_changed(*self);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self_data) {
                     auto* self = static_cast<ShellWindow*>(self_data);
                     self->app_.window_destroyed(*self);  // deletes self
                   }),
                   this);

  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self_data) {
                     auto* self = static_cast<ShellWindow*>(self_data);
                     if (event == WEBKIT_LOAD_FINISHED && self->page_loaded_) self->page_loaded_();
                   }),
                   this);
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self_data) -> gboolean {
                     static_cast<ShellWindow*>(self_data)->pointer_left_view();
                     return FALSE;
                   }),
                   this);
  if (shell_trace_on()) {
    g_signal_connect(view_, "load-changed", G_CALLBACK(&trace_load), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&trace_map), this);
  }
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, spec.url.c_str());
}

ShellWindow::~ShellWindow() {
  // The window may still emit (is-active, state) while it is disposed.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  if (hold_limit_source_) g_source_remove(hold_limit_source_);
  *alive_ = false;
  for (GdkEvent* event : kept_input_) gdk_event_free(event);
  for (GdkEvent* event : handed_keys_) gdk_event_free(event);
  if (edge_gesture_) {
    g_signal_handlers_disconnect_by_data(edge_gesture_, this);
    g_object_unref(edge_gesture_);
  }
}

namespace {

// What tells a key event apart from every other the window gets: the X
// server stamps each with its time, and two keys are never pressed in the
// same millisecond by one key.
bool same_key_event(const GdkEvent* a, const GdkEvent* b) {
  return a->type == b->type && a->key.time == b->key.time && a->key.hardware_keycode == b->key.hardware_keycode &&
         a->key.keyval == b->key.keyval && a->key.state == b->key.state;
}

bool is_key(const GdkEvent* event) { return event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE; }

}  // namespace

gboolean ShellWindow::keep_input(GtkWidget*, GdkEvent* event, gpointer self_data) {
  auto* self = static_cast<ShellWindow*>(self_data);
  if (!self->holding_input_ || self->handing_kept_event_) return FALSE;
  // A key the page did not take (a Shift, a Tab, an Escape) comes back from
  // the engine, which hands it to the toolkit again so that the window's
  // own keys see it: it is no new input, and the view waits for it to pass
  // (it lets the next key it gets through to the window instead of the
  // page, so a key held back here cost the page the key after it).
  if (is_key(event)) {
    auto& handed = self->handed_keys_;
    auto back = std::find_if(handed.begin(), handed.end(), [&](GdkEvent* e) { return same_key_event(e, event); });
    if (back != handed.end()) {
      gdk_event_free(*back);
      handed.erase(back);
      return FALSE;
    }
  }
  self->kept_input_.push_back(gdk_event_copy(event));
  return TRUE;
}

// The engine sends the page its key events one at a time, each once the page
// has handled the one before, and its mouse events by a queue of their own:
// kept keys and a click handed over together reach the page out of order
// (typed "abc", then a tick clicked: the tick took the focus after "a", and
// "bc" were lost), and on a busy machine no pace of handing is slow enough.
// So each kept event goes once the page has handled the one before: a
// script run in the page after it answers only once the web process has
// taken every event sent before the script, and the engine sends a key
// event on as soon as the one before it is answered. What comes meanwhile
// is kept behind them.
void ShellWindow::release_input() {
  if (!holding_input_ || replaying_) return;
  replaying_ = true;
  if (hold_limit_source_) {
    g_source_remove(hold_limit_source_);
    hold_limit_source_ = 0;
  }
  shell_trace(fmt::format("window {} takes input, {} kept events to apply", label_, kept_input_.size()));
  replay_kept_input();
}

void ShellWindow::replay_kept_input() {
  if (kept_input_.empty()) {
    holding_input_ = false;
    replaying_ = false;
    for (GdkEvent* event : handed_keys_) gdk_event_free(event);
    handed_keys_.clear();
    shell_trace(fmt::format("window {} applied its kept input", label_));
    return;
  }
  GdkEvent* event = kept_input_.front();
  kept_input_.pop_front();
  if (is_key(event)) handed_keys_.push_back(gdk_event_copy(event));
  handing_kept_event_ = true;
  auto alive = alive_;
  gtk_main_do_event(event);
  gdk_event_free(event);
  if (!*alive) return;
  handing_kept_event_ = false;
  // Answered (or failed, when the page has gone) after the web process has
  // handled the event; the window may be gone by then.
  struct Handed {
    ShellWindow* window;
    std::shared_ptr<bool> alive;
  };
  webkit_web_view_evaluate_javascript(
      view_, "0", -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Handed> handed(static_cast<Handed*>(data));
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
          g_object_unref(value);
        if (*handed->alive) handed->window->replay_kept_input();
      },
      new Handed{this, alive_});
}

gboolean ShellWindow::on_edge_press(GtkGestureMultiPress* gesture, gint presses, gdouble x, gdouble y,
                                    gpointer self_data) {
  auto* self = static_cast<ShellWindow*>(self_data);
  if (presses != 1 || self->is_maximized()) return FALSE;
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(self->window_));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(self->window_));
  bool left = x < kEdgeBand, right = x >= width - kEdgeBand;
  bool top = y < kEdgeBand, bottom = y >= height - kEdgeBand;
  if (!left && !right && !top && !bottom) return FALSE;
  GdkWindowEdge edge = top      ? (left    ? GDK_WINDOW_EDGE_NORTH_WEST
                                   : right ? GDK_WINDOW_EDGE_NORTH_EAST
                                           : GDK_WINDOW_EDGE_NORTH)
                       : bottom ? (left    ? GDK_WINDOW_EDGE_SOUTH_WEST
                                   : right ? GDK_WINDOW_EDGE_SOUTH_EAST
                                           : GDK_WINDOW_EDGE_SOUTH)
                                : (left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST);
  GdkEventSequence* sequence = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture));
  const GdkEvent* event = gtk_gesture_get_last_event(GTK_GESTURE(gesture), sequence);
  gdouble x_root = 0, y_root = 0;
  if (!event || !gdk_event_get_root_coords(event, &x_root, &y_root)) return FALSE;
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
  gtk_window_begin_resize_drag(self->window_, edge, GDK_BUTTON_PRIMARY, static_cast<gint>(x_root),
                               static_cast<gint>(y_root), gdk_event_get_time(event));
  return TRUE;
}

void ShellWindow::show() {
  require_main_thread("ShellWindow::show");
  gtk_widget_show(GTK_WIDGET(window_));
}

void ShellWindow::hide() {
  require_main_thread("ShellWindow::hide");
  gtk_widget_hide(GTK_WIDGET(window_));
}

// The engine keeps the pointer where it last saw it in the view: a window
// hidden under the pointer (its × clicked) and mapped again with the
// pointer elsewhere got no crossing, and drew that control hovered until
// the pointer crossed the window. As the window maps, a view the pointer
// is not over is told the pointer has left it.
void ShellWindow::pointer_left_view() {
  GtkWidget* view = GTK_WIDGET(view_);
  GdkWindow* target = gtk_widget_get_realized(view) ? gtk_widget_get_window(view) : nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!target || !pointer) return;
  int x = 0, y = 0;
  gdk_window_get_device_position(target, pointer, &x, &y, nullptr);
  if (x >= 0 && y >= 0 && x < gdk_window_get_width(target) && y < gdk_window_get_height(target)) return;
  GdkEvent* leave = gdk_event_new(GDK_LEAVE_NOTIFY);
  leave->crossing.window = GDK_WINDOW(g_object_ref(target));
  leave->crossing.send_event = TRUE;
  leave->crossing.time = GDK_CURRENT_TIME;
  leave->crossing.x = x;
  leave->crossing.y = y;
  leave->crossing.mode = GDK_CROSSING_NORMAL;
  leave->crossing.detail = GDK_NOTIFY_ANCESTOR;
  gdk_event_set_device(leave, pointer);
  gtk_main_do_event(leave);
  gdk_event_free(leave);
}

void ShellWindow::unminimize() {
  require_main_thread("ShellWindow::unminimize");
  gtk_window_deiconify(window_);
}

void ShellWindow::focus() {
  require_main_thread("ShellWindow::focus");
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native && GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
#endif
  gtk_window_present_with_time(window_, time);
}

void ShellWindow::minimize() {
  require_main_thread("ShellWindow::minimize");
  gtk_window_iconify(window_);
}

void ShellWindow::maximize() {
  require_main_thread("ShellWindow::maximize");
  gtk_window_maximize(window_);
}

void ShellWindow::unmaximize() {
  require_main_thread("ShellWindow::unmaximize");
  gtk_window_unmaximize(window_);
}

bool ShellWindow::is_maximized() const {
  require_main_thread("ShellWindow::is_maximized");
  return gtk_window_is_maximized(window_);
}

bool ShellWindow::is_focused() const {
  require_main_thread("ShellWindow::is_focused");
  return gtk_window_is_active(window_);
}

bool ShellWindow::is_visible() const {
  require_main_thread("ShellWindow::is_visible");
  return gtk_widget_get_visible(GTK_WIDGET(window_));
}

void ShellWindow::close() {
  require_main_thread("ShellWindow::close");
  gtk_window_close(window_);
}

lumerk::Result<void, std::string> ShellWindow::begin_move_drag() {
  require_main_thread("ShellWindow::begin_move_drag");
  if (!button_held_) return lumerk::err(std::string("no mouse button is held down in the window"));
  gtk_window_begin_move_drag(window_, static_cast<gint>(held_button_), static_cast<gint>(held_x_root_),
                             static_cast<gint>(held_y_root_), held_time_);
  button_held_ = false;  // the window manager has the pointer until release
  return {};
}

void ShellWindow::set_size(int width, int height) {
  require_main_thread("ShellWindow::set_size");
  requested_width_ = width > 0 ? width : 1;
  requested_height_ = height > 0 ? height : 1;
  gtk_window_resize(window_, requested_width_, requested_height_);
  // The toolkit asks the window manager only for a size other than the one
  // it asked for last, so after the window manager has resized the window
  // itself (an edge drag, another client's request, its minimum size) a
  // request for that earlier size would be dropped. The window is asked
  // directly as well; the window manager still applies its own limits.
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  // Asked even when the size known here is already the one requested: the
  // window manager's own resize may not have been reported yet.
  if (native && gtk_widget_get_mapped(GTK_WIDGET(window_)) && !gtk_window_is_maximized(window_))
    gdk_window_resize(native, requested_width_, requested_height_);
}

void ShellWindow::get_size(int& width, int& height) const {
  require_main_thread("ShellWindow::get_size");
  gtk_window_get_size(window_, &width, &height);
}

void ShellWindow::get_position(int& x, int& y) const {
  require_main_thread("ShellWindow::get_position");
  x = y = 0;
  if (on_x11(window_)) gtk_window_get_position(window_, &x, &y);
}

void ShellWindow::move_to(int x, int y) {
  require_main_thread("ShellWindow::move_to");
  if (!on_x11(window_)) return;
  gtk_window_set_position(window_, GTK_WIN_POS_NONE);
  gtk_window_move(window_, x, y);
}

bool ShellWindow::lies_on_a_monitor(int x, int y, int width, int height) const {
  require_main_thread("ShellWindow::lies_on_a_monitor");
  if (!on_x11(window_)) return false;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  int64_t centre_x = int64_t{x} + width / 2, centre_y = int64_t{y} + height / 2;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (centre_x >= area.x && centre_x < int64_t{area.x} + area.width && centre_y >= area.y &&
        centre_y < int64_t{area.y} + area.height)
      return true;
  }
  return false;
}

void ShellWindow::centre() {
  require_main_thread("ShellWindow::centre");
  if (!on_x11(window_)) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native)
                               : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // A size asked for and not yet applied by the window manager counts, so a
  // centring right after a resize places the new size.
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  if (requested_width_ > 0) {
    width = requested_width_;
    height = requested_height_;
  }
  gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void ShellWindow::keep_above(bool above) {
  require_main_thread("ShellWindow::keep_above");
  kept_above_ = above;
  if (on_x11(window_)) gtk_window_set_keep_above(window_, above ? TRUE : FALSE);
}

void ShellWindow::request_attention(Attention attention) {
  require_main_thread("ShellWindow::request_attention");
  attention_ = attention;
  gtk_window_set_urgency_hint(window_, attention == Attention::informational ? TRUE : FALSE);
}

void ShellWindow::nudge_page() {
  require_main_thread("ShellWindow::nudge_page");
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, "window.dispatchEvent(new Event('tarnwick-nudge'));", -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void ShellWindow::title_close_buttons(CloseTitle title) {
  require_main_thread("ShellWindow::title_close_buttons");
  if (!view_) return;
  const char* script = title == CloseTitle::close
                           ? "for (const b of document.querySelectorAll('.window-close')) b.title = 'Close';"
                           : "for (const b of document.querySelectorAll('.window-close')) b.title = 'Quit';";
  webkit_web_view_evaluate_javascript(view_, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void ShellWindow::on_page_loaded(std::function<void()> loaded) {
  require_main_thread("ShellWindow::on_page_loaded");
  page_loaded_ = std::move(loaded);
}

}  // namespace desktop_shell
