// A native window showing one web view: no native decorations (the page
// draws its own), resizable by its edges, centred when it first shows.
// Made and owned by ShellApp, found by label; a ShellWindow* is valid on the
// main thread until the window is destroyed. Every member runs on the main
// thread.
//
// Position, centring and keep-above act on X11 only; on Wayland they succeed
// and change nothing.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_tools/result.h"

namespace desktop_shell {

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  int min_width = 0;  // inner minimum size; 0 leaves it to the content
  int min_height = 0;
  // The page says when its first view is up (the bridge's `viewShown`):
  // until then, or until kInputHoldLimit has passed, the keys and mouse
  // buttons the window gets are kept, then applied in the order they came.
  bool hold_input_until_shown = false;
};

// How long a window keeps its input for a page that never says its view is
// up.
inline constexpr unsigned kInputHoldLimitMs = 10000;

enum class Attention { none, informational };

// What the page's close buttons say a close does.
enum class CloseTitle { close, quit };

class ShellApp;

class ShellWindow {
 public:
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;
  ~ShellWindow();

  const std::string& label() const { return label_; }
  uint64_t id() const { return id_; }
  GtkWindow* native() const { return window_; }
  WebKitWebView* view() const { return view_; }

  void show();
  void hide();
  void unminimize();
  void focus();
  void minimize();
  void maximize();
  void unmaximize();
  bool is_maximized() const;
  bool is_focused() const;
  bool is_visible() const;
  bool is_minimized() const { return minimized_; }
  // Whether the window still keeps input, or hands kept input to its page.
  bool holding_input() const { return holding_input_; }
  // Asks to close, as the window manager's close does, from the next loop
  // iteration: the app's close hook may prevent it; otherwise the window is
  // destroyed.
  void close();
  // Starts moving the window with the mouse button that is held down in its
  // view; fails when none is.
  lumerk::Result<void, std::string> begin_move_drag();
  void set_size(int width, int height);  // inner size, logical pixels
  // Inner size and the position of the window's top-left corner on the
  // screen (X11; 0, 0 elsewhere), logical pixels.
  void get_size(int& width, int& height) const;
  void get_position(int& x, int& y) const;
  // Places the top-left corner (X11 only).
  void move_to(int x, int y);
  // Whether a window of this size at (x, y) has its centre on a monitor of
  // the display; always false off X11, where positions are not used.
  bool lies_on_a_monitor(int x, int y, int width, int height) const;
  void centre();
  void keep_above(bool above);
  bool kept_above() const { return kept_above_; }
  void request_attention(Attention attention);
  Attention attention() const { return attention_; }
  // Tells the window's page to run its next poll at once (the page's
  // "tarnwick-nudge" event), when the window has a page; no data travels
  // with it, and nothing waits for the page.
  void nudge_page();
  // Titles the page's close buttons (its `.window-close` elements) "Close"
  // or "Quit", when the window has a page; nothing waits for the page.
  void title_close_buttons(CloseTitle title);
  // Runs `loaded` each time the window's page has finished loading, a
  // reload's too; a later call replaces it.
  void on_page_loaded(std::function<void()> loaded);

 private:
  friend class ShellApp;
  ShellWindow(ShellApp& app, uint64_t id, const WindowSpec& spec);
  static gboolean keep_input(GtkWidget*, GdkEvent* event, gpointer self);
  // Applies the kept input in order and takes input as it comes from then on.
  void release_input();
  void replay_kept_input();
  void pointer_left_view();
  static gboolean on_edge_press(GtkGestureMultiPress* gesture, gint presses, gdouble x, gdouble y, gpointer self);

  ShellApp& app_;
  uint64_t id_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkGesture* edge_gesture_ = nullptr;
  // The mouse button held down in the view, for a move.
  bool button_held_ = false;
  guint held_button_ = 0;
  double held_x_root_ = 0;
  double held_y_root_ = 0;
  guint32 held_time_ = 0;
  int requested_width_ = 0;  // set_size's size until the window manager applies it
  int requested_height_ = 0;
  bool minimized_ = false;
  bool kept_above_ = false;
  Attention attention_ = Attention::none;
  std::function<void()> page_loaded_;
  bool holding_input_ = false;
  std::deque<GdkEvent*> kept_input_;
  guint hold_limit_source_ = 0;
  // The kept events are handed to the view one at a time, each once the
  // page has handled the one before.
  bool replaying_ = false;
  // The kept keys handed to the view that the engine may hand back (those
  // the page does not take), until the hold ends.
  std::vector<GdkEvent*> handed_keys_;
  bool handing_kept_event_ = false;
  // False once the window is gone: an event handed over may end it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace desktop_shell
