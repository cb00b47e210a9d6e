// The one web engine of the program. WebViewHost owns the single
// WebKitWebContext (web processes sandboxed; website data kept under
// $XDG_DATA_HOME/<application id>/,
// so local storage is shared by every window and kept across runs), the app
// scheme (registered as secure and CORS-enabled, serving bytes from the
// caller's lookup), the navigation-policy hook and the page bridge. Windows
// only borrow views it makes.
//
// Main thread only, except where a member says otherwise.
// Lock order: BridgeCalls::mutex_ is a leaf (nothing is called under it).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/desktop_shell/bridge.h"
#include "src/desktop_shell/main_thread.h"

namespace desktop_shell {

// Called first thing in main, while the program has one thread (it sets a
// variable of the process). The engine's sandbox gives its web processes the
// user's cache folder as GLib names it ($XDG_CACHE_HOME, else $HOME/.cache)
// and none other of the home. Mesa keeps its shader cache under
// $XDG_CACHE_HOME too, but without it under the account's home from the
// password database, not $HOME: where the two differ (a second home, a root
// session with its own HOME) a sandboxed web process finds no shader cache,
// compiles every shader anew at each start and paints its first frame
// seconds late. Mesa is then pointed at the cache folder the sandbox binds,
// the one it uses when $XDG_CACHE_HOME names it; a cache folder the user
// chose for Mesa is kept.
void keep_shader_cache_in_sandbox();

struct Asset {
  std::string bytes;
  std::string content_type;
  int status = 200;  // 500 for a stored file that cannot be read
};

// Every response of the app scheme carries it: the page's own files only, no
// inline script, pictures also from data: addresses, inline styles allowed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// Looks a path ("/index.html"; the query is not part of it) up; empty for an
// unknown path. Called on the main thread.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

struct NavigationRequest {
  std::string window_label;
  std::string uri;
  bool new_window = false;  // the page asked for a new window (target, window.open)
};
// True lets the navigation go on.
using NavigationPolicy = std::function<bool(const NavigationRequest&)>;

// The program's policy: a view stays on `origin` ("tarnwick://app"); a
// navigation to any other scheme or host and every request for a new window
// are refused (outside addresses open through the desktop's handler, not in
// a view).
bool stays_on_app_origin(const NavigationRequest& request, std::string_view origin);

struct WebViewConfig {
  std::string scheme = "tarnwick";
  AssetLookup assets;
  NavigationPolicy navigation_policy;  // empty: every navigation goes on
  CommandHandler commands;             // empty: every call is rejected
  // Main thread, as each view is made: what its page finds as the bridge
  // global's `page` (a JSON object's text); empty: an empty object.
  std::function<std::string()> page_values;
};

// The calls of the bridge that wait for their answer, by call id. Shared with
// every Responder (weakly), so an answer may arrive from any thread.
class BridgeCalls : public std::enable_shared_from_this<BridgeCalls> {
 public:
  explicit BridgeCalls(std::shared_ptr<MainQueue> queue) : queue_(std::move(queue)) {}
  ~BridgeCalls();

  struct Answer {
    bool ok = true;
    nlohmann::json value;
    std::string error;
    std::string json_text;  // when not empty, the value as JSON text, used as it is
  };

  // Main thread: keeps the reply (a reference is taken) and returns the id.
  uint64_t add(uint64_t window_id, WebKitScriptMessageReply* reply, JSCContext* context);
  // Any thread: posts the answer to the main loop.
  void answer(uint64_t call_id, Answer answer);
  // Main thread: forgets the calls of a window that has gone; their answers
  // are dropped when they come.
  void forget_window(uint64_t window_id);
  // Main thread, for tests and logs: answers dropped because their view went.
  uint64_t dropped() const { return dropped_; }
  size_t pending() const;

 private:
  struct Pending {
    uint64_t window_id;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  void deliver(uint64_t call_id, Answer answer);
  static void release(Pending& pending);

  std::shared_ptr<MainQueue> queue_;
  mutable std::mutex mutex_;  // guards next_id_ and calls_
  uint64_t next_id_ = 1;
  std::map<uint64_t, Pending> calls_;
  uint64_t dropped_ = 0;
};

class WebViewHost {
 public:
  // `data_name` names the folders under $XDG_DATA_HOME and $XDG_CACHE_HOME.
  static lumerk::Result<std::unique_ptr<WebViewHost>, std::string> create(std::string data_name, WebViewConfig config,
                                                                          std::shared_ptr<MainQueue> queue);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  WebKitWebContext* context() { return context_; }
  const std::string& data_directory() const { return data_directory_; }
  const std::string& scheme() const { return config_.scheme; }
  BridgeCalls& calls() { return *calls_; }

  // Lets WebDriver drive the context: every view made afterwards is
  // controlled by automation, and a session's request for a view gets
  // `first_view()`. Sessions see the data name as the browser's name.
  void enable_automation(std::function<WebKitWebView*()> first_view);
  bool automation() const { return automation_; }

  // A new view for a window, with its own bridge; the caller owns the
  // floating reference. Calls from its page carry `window_label`.
  WebKitWebView* create_view(uint64_t window_id, const std::string& window_label);
  // The window of `window_id` is going: its waiting calls are forgotten.
  void forget_window(uint64_t window_id) { calls_->forget_window(window_id); }

 private:
  WebViewHost(std::string data_directory, WebViewConfig config, std::shared_ptr<MainQueue> queue);
  struct ViewBinding;
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer binding);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer binding);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer binding);

  std::string data_directory_;
  std::string application_name_;
  WebViewConfig config_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<BridgeCalls> calls_;
  WebKitWebContext* context_ = nullptr;
  bool automation_ = false;
  std::function<WebKitWebView*()> first_view_;
};

}  // namespace desktop_shell
