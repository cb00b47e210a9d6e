#include "src/desktop_shell/web_view_host.h"

#include <fmt/format.h>
#include <glib/gstdio.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "lumerk_tools/log.h"
#include "src/desktop_shell/shell_trace.h"

namespace desktop_shell {
namespace {

constexpr std::string_view kViewLog = "desktop_shell::web_view";

// A text the engine accepts: invalid UTF-8 is replaced.
std::string valid_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// $NAME when it is an absolute path, else ~/<fallback>.
lumerk::Result<std::string, std::string> xdg_folder(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return std::string(value);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/" + fallback;
  return lumerk::err(fmt::format("neither {} nor HOME names a folder", name));
}

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0];
}

}  // namespace

void keep_shader_cache_in_sandbox() {
  if (is_set("MESA_SHADER_CACHE_DIR") || is_set("MESA_GLSL_CACHE_DIR") || is_set("XDG_CACHE_HOME")) return;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return;  // Mesa then keeps no cache on disk, in the sandbox or out of it
  const char* cache = g_get_user_cache_dir();
  if (std::string(found->pw_dir) + "/.cache" == cache) return;
  g_setenv("MESA_SHADER_CACHE_DIR", cache, TRUE);
}

// ---- BridgeCalls ----

BridgeCalls::~BridgeCalls() {
  for (auto& [id, pending] : calls_) release(pending);
}

void BridgeCalls::release(Pending& pending) {
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

uint64_t BridgeCalls::add(uint64_t window_id, WebKitScriptMessageReply* reply, JSCContext* context) {
  require_main_thread("BridgeCalls::add");
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  calls_.emplace(id, Pending{window_id, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
  return id;
}

void BridgeCalls::answer(uint64_t call_id, Answer answer) {
  if (is_main_thread()) {
    deliver(call_id, std::move(answer));
    return;
  }
  queue_->post([weak = weak_from_this(), call_id, answer = std::move(answer)]() mutable {
    if (auto self = weak.lock()) self->deliver(call_id, std::move(answer));
  });
}

void BridgeCalls::deliver(uint64_t call_id, Answer answer) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(call_id);
    if (it == calls_.end()) {
      ++dropped_;
      lumerk::log::debug(kViewLog, "answer dropped: its view has gone", {{"call", std::to_string(call_id)}});
      return;
    }
    pending = it->second;
    calls_.erase(it);
  }
  shell_trace(fmt::format("answer {}{}", call_id, answer.ok ? "" : " (refused)"));
  if (answer.ok) {
    std::string json = !answer.json_text.empty()
                           ? std::move(answer.json_text)
                           : answer.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(pending.context, json.c_str());
    if (value) {
      webkit_script_message_reply_return_value(pending.reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(pending.reply, "The host's answer could not be read.");
    }
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, valid_utf8(answer.error).c_str());
  }
  release(pending);
}

void BridgeCalls::forget_window(uint64_t window_id) {
  require_main_thread("BridgeCalls::forget_window");
  std::vector<Pending> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second.window_id == window_id) {
        gone.push_back(it->second);
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& pending : gone) release(pending);
}

size_t BridgeCalls::pending() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

bool stays_on_app_origin(const NavigationRequest& request, std::string_view origin) {
  if (request.new_window || origin.empty()) return false;
  std::string_view uri = request.uri;
  // Scheme and host are compared without regard to case, as the engine does;
  // the origin must end where the path begins.
  return uri.size() > origin.size() &&
         g_ascii_strncasecmp(uri.data(), std::string(origin).c_str(), origin.size()) == 0 && uri[origin.size()] == '/';
}

// ---- WebViewHost ----

struct WebViewHost::ViewBinding {
  WebViewHost* host;
  uint64_t window_id;
  std::string window_label;
};

lumerk::Result<std::unique_ptr<WebViewHost>, std::string> WebViewHost::create(std::string data_name,
                                                                              WebViewConfig config,
                                                                              std::shared_ptr<MainQueue> queue) {
  require_main_thread("WebViewHost::create");
  if (data_name.empty() || data_name.find('/') != std::string::npos || data_name == "." || data_name == "..")
    return lumerk::err(fmt::format("not a folder name: \"{}\"", data_name));
  if (config.scheme.empty()) return lumerk::err(std::string("no app scheme given"));
  auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!data) return lumerk::err(data.error());
  auto cache = xdg_folder("XDG_CACHE_HOME", ".cache");
  if (!cache) return lumerk::err(cache.error());
  std::string data_directory = *data + "/" + data_name;
  std::string cache_directory = *cache + "/" + data_name;
  for (const auto& dir : {data_directory, cache_directory}) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
      return lumerk::err(fmt::format("could not create {}: {}", dir, g_strerror(errno)));
  }

  std::unique_ptr<WebViewHost> host(new WebViewHost(data_directory, std::move(config), std::move(queue)));
  host->application_name_ = data_name;
  WebKitWebsiteDataManager* data_manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_directory.c_str(),
                   "base-cache-directory", cache_directory.c_str(), nullptr));
  host->context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // Web processes run in the engine's sandbox (bubblewrap), set before the
  // first one starts.
  webkit_web_context_set_sandbox_enabled(host->context_, TRUE);

  // Secure and CORS-enabled before any view loads: the engine serves a
  // top-level load of a custom scheme through its handler only then, and
  // local storage and fetch treat the app's origin as a secure one.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(host->context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, host->config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, host->config_.scheme.c_str());
  webkit_web_context_register_uri_scheme(host->context_, host->config_.scheme.c_str(), &WebViewHost::serve, host.get(),
                                         nullptr);
  return host;
}

WebViewHost::WebViewHost(std::string data_directory, WebViewConfig config, std::shared_ptr<MainQueue> queue)
    : data_directory_(std::move(data_directory)),
      config_(std::move(config)),
      queue_(std::move(queue)),
      calls_(std::make_shared<BridgeCalls>(queue_)) {}

WebViewHost::~WebViewHost() {
  if (context_) g_object_unref(context_);
}

void WebViewHost::serve(WebKitURISchemeRequest* request, gpointer self_data) {
  auto* self = static_cast<WebViewHost*>(self_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string wanted = path && path[0] ? path : "/";
  shell_trace("asset " + wanted);
  std::optional<Asset> asset;
  if (self->config_.assets) asset = self->config_.assets(wanted);

  int status = 200;
  const char* reason = "OK";
  std::string* body = nullptr;
  std::string content_type;
  if (asset) {
    status = asset->status;
    if (status != 200) reason = status == 404 ? "Not Found" : "Internal Server Error";
    body = new std::string(std::move(asset->bytes));
    content_type = asset->content_type.empty() ? "application/octet-stream" : asset->content_type;
  } else {
    status = 404;
    reason = "Not Found";
    body = new std::string(fmt::format("Not found: {}\n", valid_utf8(wanted)));
    content_type = "text/plain; charset=utf-8";
  }
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The type also as a header, for the page's fetch and for the engine's
  // content sniffing, which stays off for the app's own files.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void WebViewHost::enable_automation(std::function<WebKitWebView*()> first_view) {
  automation_ = true;
  first_view_ = std::move(first_view);
  webkit_web_context_set_automation_allowed(context_, TRUE);
  g_signal_connect(context_, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self_data) {
                     auto* self = static_cast<WebViewHost*>(self_data);
                     // WebDriver matches a session's browserName against it.
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, self->application_name_.c_str());
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                        auto* host = static_cast<WebViewHost*>(data);
                                        return host->first_view_ ? host->first_view_() : nullptr;
                                      }),
                                      self);
                   }),
                   this);
}

WebKitWebView* WebViewHost::create_view(uint64_t window_id, const std::string& window_label) {
  require_main_thread("WebViewHost::create_view");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string pattern = config_.scheme + "://*/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string bridge = bridge_script(config_.page_values ? config_.page_values() : std::string("{}"));
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeHandlerName).c_str(), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kViewShownHandlerName).c_str());

  auto* binding = new ViewBinding{this, window_id, window_label};
  g_signal_connect_data(
      content, fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName).c_str(),
      G_CALLBACK(&WebViewHost::on_message), binding,
      [](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); }, GConnectFlags(0));

  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                   "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&WebViewHost::on_decide_policy), binding);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&WebViewHost::on_web_process_terminated), binding);
  return view;
}

gboolean WebViewHost::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer binding_data) {
  auto* binding = static_cast<ViewBinding*>(binding_data);
  WebViewHost* host = binding->host;
  uint64_t call_id = host->calls_->add(binding->window_id, reply, jsc_value_get_context(value));
  Responder responder(host->calls_, call_id);

  std::optional<Invocation> read;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    read = read_bridge_message(text);
    g_free(text);
  }
  if (!read) {
    responder.reject(std::string(kBadCallText));
    return TRUE;
  }
  Invocation invocation = std::move(*read);
  invocation.window_label = binding->window_label;
  if (shell_trace_on()) {
    auto action = invocation.args.find("action");
    shell_trace(fmt::format("call {} {}{}{} from {}", call_id, invocation.command,
                            action != invocation.args.end() && action->is_string() ? " " : "",
                            action != invocation.args.end() && action->is_string() ? action->get<std::string>() : "",
                            binding->window_label));
  }
  if (!host->config_.commands) {
    responder.reject(fmt::format("Unknown command: {}", invocation.command));
    return TRUE;
  }
  // An exception must not cross the engine's C frames; the call is then
  // answered by its Responder's destructor.
  try {
    host->config_.commands(std::move(invocation), std::move(responder));
  } catch (const std::exception& e) {
    lumerk::log::error(kViewLog, "a command handler threw", {{"window", binding->window_label}, {"what", e.what()}});
  }
  return TRUE;
}

gboolean WebViewHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer binding_data) {
  auto* binding = static_cast<ViewBinding*>(binding_data);
  const auto& policy = binding->host->config_.navigation_policy;
  if (!policy) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  NavigationRequest navigation{binding->window_label, uri ? uri : "",
                               type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION};
  if (policy(navigation)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void WebViewHost::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            gpointer binding_data) {
  auto* binding = static_cast<ViewBinding*>(binding_data);
  lumerk::log::warn(kViewLog, "the web process ended; the page is loaded again",
                    {{"window", binding->window_label}, {"reason", std::to_string(static_cast<int>(reason))}});
  // Its page is gone with every call it waited on.
  binding->host->calls_->forget_window(binding->window_id);
  webkit_web_view_reload(view);
}

}  // namespace desktop_shell
