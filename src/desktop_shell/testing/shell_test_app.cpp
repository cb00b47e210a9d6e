// The program the shell tests drive through WebDriver: the desktop shell
// library with a small test page on the app scheme, test commands on the
// bridge (answered on the main thread or later from a runtime thread), a
// window "main", a tray icon, and a record of the hooks that fired.
//
//   desktop_shell_test_app [--automation] [--app-id=ID] [--setup-exit=CODE | --setup-fail]
//
// --setup-exit ends the program with CODE right after its setup; --setup-fail
// makes the setup step fail.
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "lumerk_tools/runtime.h"
#include "src/desktop_shell/asset_table.h"
#include "src/desktop_shell/main_thread.h"
#include "src/desktop_shell/open_uri.h"
#include "src/desktop_shell/shell_app.h"
#include "src/desktop_shell/tray.h"
#include "src/desktop_shell/web_view_host.h"

using desktop_shell::Asset;
using desktop_shell::Invocation;
using desktop_shell::Responder;
using desktop_shell::ShellApp;
using desktop_shell::ShellWindow;
using nlohmann::json;
namespace asio = boost::asio;

namespace {

const char* kIndexHtml = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Shell test</title>
<link rel="stylesheet" href="assets/test.css"></head>
<body><h1 id="title">Shell test page</h1>
<p id="where"></p>
<p id="bridge"></p>
<script src="assets/test.js"></script>
</body></html>
)html";

const char* kTestCss = R"css(
html, body { margin: 0; height: 100%; font-family: sans-serif; }
body { background: #1f4e79; color: #fff; box-sizing: border-box; padding: 12px;
       border: 3px solid #f4b942; }
h1 { font-size: 20px; margin: 0 0 8px; }
)css";

const char* kTestJs = R"js(
document.getElementById('where').textContent = location.href;
document.getElementById('bridge').textContent =
  (window.tarnwickShell && typeof window.tarnwickShell.core.invoke === 'function')
    ? 'bridge: present' : 'bridge: missing';
)js";

// A page the content security policy must hold down: its inline script
// must not run and its outside picture must not load, while its own script
// and the bridge work.
const char* kPolicyHtml = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Policy test</title>
<script src="assets/policy.js"></script></head>
<body><p id="inline">inline script did not run</p>
<script>window.inlineRan = true; document.getElementById('inline').textContent = 'inline ran';</script>
<img id="outside" src="http://127.0.0.1:9/outside.png" alt="">
<img id="own" src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==" alt="">
</body></html>
)html";

const char* kPolicyJs = R"js(
window.violations = [];
document.addEventListener('securitypolicyviolation',
  (e) => window.violations.push(e.effectiveDirective || e.violatedDirective));
)js";

// One stored stream that does not decode: the scheme must answer it with an
// error, not fail.
constexpr desktop_shell::PackedAsset kDamaged[] = {{"/assets/damaged.txt", 64, "\x1b\x3f\x00\xf8\x25\x14\x00\x00"}};

std::string binary_asset() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

std::optional<Asset> lookup(std::string_view path) {
  if (path == "/index.html") return Asset{kIndexHtml, "text/html; charset=utf-8"};
  if (path == "/assets/test.css") return Asset{kTestCss, "text/css; charset=utf-8"};
  if (path == "/assets/test.js") return Asset{kTestJs, "text/javascript; charset=utf-8"};
  if (path == "/assets/bytes.bin") return Asset{binary_asset(), "application/octet-stream"};
  if (path == "/assets/hello.txt") return Asset{"Grüße, 世界\n", "text/plain; charset=utf-8"};
  if (path == "/policy.html") return Asset{kPolicyHtml, "text/html; charset=utf-8"};
  if (path == "/assets/policy.js") return Asset{kPolicyJs, "text/javascript; charset=utf-8"};
  static const desktop_shell::AssetLookup damaged = desktop_shell::AssetTable(kDamaged).lookup();
  return damaged(path);
}

struct TestState {
  ShellApp* app = nullptr;
  lumerk::Runtime* runtime = nullptr;
  std::unique_ptr<desktop_shell::Tray> tray;
  std::set<std::string> prevent_close;
  json events = json::array();

  void record(json event) { events.push_back(std::move(event)); }
};

TestState state;

json window_state(ShellWindow& window) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window.native(), &x, &y);
  gtk_window_get_size(window.native(), &width, &height);
  return json{{"label", window.label()},
              {"maximized", window.is_maximized()},
              {"focused", window.is_focused()},
              {"visible", window.is_visible()},
              {"minimized", window.is_minimized()},
              {"kept_above", window.kept_above()},
              {"attention", window.attention() == desktop_shell::Attention::informational},
              {"x", x},
              {"y", y},
              {"width", width},
              {"height", height}};
}

// Answers `responder` from a runtime thread after `ms` milliseconds.
void answer_later(Responder responder, int ms, json value, bool reject) {
  auto executor = state.runtime->executor();
  asio::co_spawn(
      executor,
      [](Responder responder, int ms, json value, bool reject) -> lumerk::Awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::use_awaitable);
        if (reject)
          responder.reject(value.is_string() ? value.get<std::string>() : value.dump());
        else
          responder.resolve(std::move(value));
      }(std::move(responder), ms, std::move(value), reject),
      asio::detached);
}

void window_command(const Invocation& call, Responder responder) {
  std::string label = call.args.value("label", call.window_label);
  std::string action = call.args.value("action", "");
  ShellWindow* window = state.app->window(label);
  if (!window) return responder.reject("no window " + label);
  if (action == "show")
    window->show();
  else if (action == "hide")
    window->hide();
  else if (action == "minimize")
    window->minimize();
  else if (action == "unminimize")
    window->unminimize();
  else if (action == "maximize")
    window->maximize();
  else if (action == "unmaximize")
    window->unmaximize();
  else if (action == "focus")
    window->focus();
  else if (action == "close")
    window->close();
  else if (action == "centre")
    window->centre();
  else if (action == "keep_above")
    window->keep_above(call.args.value("enabled", true));
  else if (action == "attention")
    window->request_attention(call.args.value("enabled", true) ? desktop_shell::Attention::informational
                                                               : desktop_shell::Attention::none);
  else if (action == "set_size")
    window->set_size(call.args.value("width", 0), call.args.value("height", 0));
  else if (action == "drag") {
    auto done = window->begin_move_drag();
    if (!done) return responder.reject(done.error());
  } else if (action != "state") {
    return responder.reject("unknown action " + action);
  }
  // A closed window is gone by now.
  if (auto* still = state.app->window(label)) return responder.resolve(window_state(*still));
  responder.resolve(nullptr);
}

void handle(Invocation call, Responder responder) {
  const auto& name = call.command;
  const auto& args = call.args;
  if (name == "echo") return responder.resolve(args.value("value", json()));
  if (name == "fail") return responder.reject(args.value("message", std::string("failed")));
  if (name == "later")
    return answer_later(std::move(responder), args.value("ms", 0), args.value("value", json()),
                        args.value("reject", false));
  if (name == "main_thread") return responder.resolve(desktop_shell::is_main_thread());
  if (name == "call_on_main") {
    // From a thread of the blocking pool (a runtime thread never waits for
    // the main loop): one waiting call and one post to the main loop.
    std::string label = args.value("label", call.window_label);
    state.runtime->post_blocking([label, responder = std::move(responder)]() mutable {
      bool off_main = !desktop_shell::is_main_thread();
      auto visible = state.app->call_on_main([label]() -> json {
        auto* window = state.app->window(label);
        return json{{"on_main", desktop_shell::is_main_thread()}, {"visible", window ? window->is_visible() : false}};
      });
      json out = visible ? *visible : json();
      out["caller_off_main"] = off_main;
      responder.resolve(std::move(out));
    });
    return;
  }
  if (name == "window") return window_command(call, std::move(responder));
  if (name == "open_window") {
    desktop_shell::WindowSpec spec{args.value("label", ""),           args.value("url", "tarnwick://app/index.html"),
                                   args.value("title", "Shell test"), args.value("width", 360),
                                   args.value("height", 280),         args.value("min_width", 0),
                                   args.value("min_height", 0)};
    auto window = state.app->open_window(spec);
    if (!window) return responder.reject(window.error());
    return responder.resolve(spec.label);
  }
  if (name == "prevent_close") {
    std::string label = args.value("label", call.window_label);
    if (args.value("prevent", true))
      state.prevent_close.insert(label);
    else
      state.prevent_close.erase(label);
    return responder.resolve(true);
  }
  if (name == "events") return responder.resolve(state.events);
  if (name == "dropped")
    return responder.resolve(json{{"dropped", state.app->web_views().calls().dropped()},
                                  {"pending", state.app->web_views().calls().pending()}});
  if (name == "tray_set_text") {
    auto done = state.tray->set_text(args.value("id", ""), args.value("text", ""));
    if (!done) return responder.reject(done.error());
    return responder.resolve(true);
  }
  if (name == "tray_set_enabled") {
    auto done = state.tray->set_enabled(args.value("id", ""), args.value("enabled", true));
    if (!done) return responder.reject(done.error());
    return responder.resolve(true);
  }
  if (name == "open_uri") {
    auto done = desktop_shell::open_uri(args.value("uri", ""));
    if (!done) return responder.reject(done.error());
    return responder.resolve(true);
  }
  if (name == "quit") {
    state.app->quit(args.value("code", 0));
    return responder.resolve(true);
  }
  if (name == "forget") return;  // the Responder answers by itself
  responder.reject("Unknown command: " + name);
}

}  // namespace

int main(int argc, char** argv) {
  desktop_shell::keep_shader_cache_in_sandbox();
  std::string app_id = "tarnwick.messenger.shelltest";
  std::optional<int> setup_exit;
  bool setup_fail = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.rfind("--app-id=", 0) == 0)
      app_id = std::string(arg.substr(9));
    else if (arg.rfind("--setup-exit=", 0) == 0)
      setup_exit = std::atoi(argv[i] + 13);
    else if (arg == "--setup-fail")
      setup_fail = true;
    else
      args.push_back(argv[i]);
  }

  lumerk::Runtime runtime(2, 2);
  desktop_shell::WebViewConfig config;
  config.assets = lookup;
  config.commands = handle;
  // The program's policy, and also refuses any address holding "blocked";
  // records every decision.
  config.navigation_policy = [](const desktop_shell::NavigationRequest& request) {
    bool allow = desktop_shell::stays_on_app_origin(request, "tarnwick://app") &&
                 request.uri.find("blocked") == std::string::npos;
    state.record({{"event", "navigation"},
                  {"label", request.window_label},
                  {"uri", request.uri},
                  {"new_window", request.new_window},
                  {"allowed", allow}});
    return allow;
  };
  ShellApp app(app_id, std::move(config));
  state.app = &app;
  state.runtime = &runtime;

  app.on_close_requested([](ShellWindow& window) {
    bool prevent = state.prevent_close.count(window.label()) > 0;
    state.record({{"event", "close_requested"}, {"label", window.label()}, {"prevented", prevent}});
    return prevent;
  });
  app.on_focus_changed([](ShellWindow& window, bool focused) {
    state.record({{"event", "focus"}, {"label", window.label()}, {"focused", focused}});
  });
  app.on_second_instance([](ShellApp& shell) {
    state.record({{"event", "second_instance"}});
    if (auto* main = shell.window("main")) {
      main->unminimize();
      main->show();
      main->focus();
    }
  });
  app.on_setup([setup_exit, setup_fail](ShellApp& shell) -> lumerk::Result<void, std::string> {
    if (setup_fail) return lumerk::err(std::string("the test asked the setup to fail"));
    auto main =
        shell.open_window({"main", "tarnwick://app/index.html?desktop=roster", "Shell test", 420, 320, 300, 240});
    if (!main) return lumerk::err(main.error());
    auto tray = desktop_shell::Tray::create(
        {"tarnwick-shell-test",
         "mail-message-new",
         "Tarnwick Messenger",
         {{"lumerk_status", "Lumerk: starting…", false},
          desktop_shell::TrayItem::separator(),
          {"show", "Show Buddy List", true},
          {"hide", "Hide Buddy List", true},
          {"quit", "Quit", true}}},
        [](const std::string& id) {
          state.record({{"event", "tray"}, {"id", id}, {"main_thread", desktop_shell::is_main_thread()}});
          if (id == "quit") state.app->quit(0);
        });
    if (!tray) return lumerk::err(tray.error());
    state.tray = std::move(*tray);
    if (auto done = state.tray->set_secondary_activate_item("show"); !done) return lumerk::err(done.error());
    if (setup_exit) shell.quit(*setup_exit);
    return {};
  });
  int code = app.run(static_cast<int>(args.size()), args.data());
  // The loop has ended: a post from another thread, as the runtime's late
  // work makes, is refused, not queued for a loop that no longer runs.
  bool taken = true;
  std::thread late([&app, &taken] { taken = app.post_to_main([] {}); });
  late.join();
  std::fprintf(stderr, "after its loop the shell %s a post\n", taken ? "took" : "refused");
  state.tray.reset();
  return code;
}
