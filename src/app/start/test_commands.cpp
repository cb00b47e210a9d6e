#include "src/app/start/test_commands.h"

#ifdef LUMERK_SHELL_AUTOMATION

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumerk_core/lumerk_api/sent_traffic.h"
#include "src/app/windows/windows.h"
#include "src/desktop_shell/shell_window.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/identities/identities.h"

namespace tarnwick_app {
namespace {

using desktop_shell::Invocation;
using desktop_shell::Responder;
using nlohmann::json;

json window_json(desktop_shell::ShellWindow& window) {
  int x = 0, y = 0, width = 0, height = 0;
  window.get_position(x, y);
  window.get_size(width, height);
  return json{{"label", window.label()},
              {"maximized", window.is_maximized()},
              {"focused", window.is_focused()},
              {"visible", window.is_visible()},
              {"minimized", window.is_minimized()},
              {"attention", window.attention() == desktop_shell::Attention::informational},
              {"holdingInput", window.holding_input()},
              {"x", x},
              {"y", y},
              {"width", width},
              {"height", height}};
}

// The application's state once setup registered it; before, the call is
// rejected.
std::shared_ptr<const AppState> registered_state(AppRun& run, Responder& responder) {
  auto state = run.managed.get();
  if (!state) responder.reject("the application state is not registered");
  return state;
}

void test_window(AppRun& run, Invocation& call, Responder& responder) {
  desktop_shell::ShellApp& app = *run.app;
  const auto& args = call.args;
  std::string label = args.value("label", call.window_label);
  std::string action = args.value("action", "state");
  desktop_shell::ShellWindow* window = app.window(label);
  if (!window) {
    responder.resolve(nullptr);
    return;
  }
  if (action == "hide")
    window->hide();
  else if (action == "show")
    window->show();
  else if (action == "minimize")
    window->minimize();
  else if (action == "focus")
    window->focus();
  else if (action == "maximize")
    window->maximize();
  else if (action == "unmaximize")
    window->unmaximize();
  else if (action == "close")
    window->close();
  else if (action == "set_size")
    window->set_size(args.value("width", 0), args.value("height", 0));
  else if (action == "move")
    window->move_to(args.value("x", 0), args.value("y", 0));
  if (auto* still = app.window(label))
    responder.resolve(window_json(*still));
  else
    responder.resolve(nullptr);
}

void test_open_window(AppRun& run, Invocation& call, Responder& responder) {
  const auto& args = call.args;
  auto window =
      run.app->open_window({args.value("label", ""), args.value("url", ""), args.value("title", "Conversation"),
                            args.value("width", 420), args.value("height", 340), 340, 280});
  if (!window)
    responder.reject(window.error());
  else
    responder.resolve(true);
}

void test_calls(AppRun& run, Invocation&, Responder& responder) {
  responder.resolve(
      json{{"dropped", run.app->web_views().calls().dropped()}, {"pending", run.app->web_views().calls().pending()}});
}

// As the network service reports a status, from a runtime thread.
void test_status_text(AppRun& run, Invocation& call, Responder& responder) {
  auto state = registered_state(run, responder);
  if (!state) return;
  boost::asio::post(run.runtime->executor(), [network = state->network, text = call.args.value("text", ""),
                                              responder = std::move(responder)]() mutable {
    network.set_status_text(text);
    responder.resolve(true);
  });
}

// The texts reported in their order, each from the runtime thread whose
// turn it is: a few reporters, each holding a thread of its own until its
// last text is out. Answers how many threads reported.
void test_status_texts(AppRun& run, Invocation& call, Responder& responder) {
  auto state = registered_state(run, responder);
  if (!state) return;
  struct Turns {
    std::mutex mutex;
    std::condition_variable turn;
    std::vector<std::string> texts;
    std::size_t next = 0;
    unsigned running = 0;
    std::set<std::thread::id> threads;
    Responder responder;
  };
  auto turns = std::make_shared<Turns>();
  turns->texts = call.args.value("texts", std::vector<std::string>{});
  turns->responder = std::move(responder);
  const unsigned reporters = std::clamp(run.runtime->worker_count(), 1u, 3u);
  turns->running = reporters;
  for (unsigned r = 0; r < reporters; ++r) {
    boost::asio::post(run.runtime->executor(), [turns, r, reporters, network = state->network] {
      std::unique_lock lock(turns->mutex);
      for (std::size_t i = r; i < turns->texts.size(); i += reporters) {
        turns->turn.wait(lock, [&] { return turns->next == i; });
        network.set_status_text(turns->texts[i]);
        turns->threads.insert(std::this_thread::get_id());
        ++turns->next;
        turns->turn.notify_all();
      }
      if (--turns->running == 0) turns->responder.resolve(json{{"threads", turns->threads.size()}});
    });
  }
}

void test_status_lines(AppRun& run, Invocation&, Responder& responder) {
  if (!run.status_record) {
    responder.resolve(nullptr);
    return;
  }
  std::lock_guard lock(run.status_record->mutex);
  responder.resolve(json{{"reported", run.status_record->reported}, {"shown", run.status_record->shown}});
}

// A new local identity, signed in, as the sign-up does it.
void test_sign_up(AppRun& run, Invocation& call, Responder& responder) {
  auto state = registered_state(run, responder);
  if (!state) return;
  run.runtime->post_blocking(
      [messenger = state->messenger, name = call.args.value("name", ""), responder = std::move(responder)]() mutable {
        messenger::SessionResult done = messenger::sign_up_local_identity(*messenger, name);
        if (done)
          responder.resolve(messenger::secure_status_value(*done));
        else
          responder.reject(done.error());
      });
}

// What this program's node has sent, by kind: {kind: {messages, bytes}}.
void test_traffic(AppRun&, Invocation&, Responder& responder) {
  nlohmann::json by_kind = nlohmann::json::object();
  for (const auto& [kind, sent] : lumerk::sent_traffic_by_kind())
    by_kind[kind] = {{"messages", sent.messages}, {"bytes", sent.bytes}};
  responder.resolve(std::move(by_kind));
}

// From a runtime thread, as the incoming-message handler calls it; the
// answer follows the nudge through the main loop.
void test_nudge(AppRun& run, Invocation& call, Responder& responder) {
  const auto& args = call.args;
  boost::asio::post(
      run.runtime->executor(), [&app = *run.app, kind = args.value("kind", ""), id = args.value("id", int64_t{0}),
                                new_row = args.value("newRow", false), responder = std::move(responder)]() mutable {
        nudge_conversation_windows(app, kind, id, new_row);
        app.post_to_main([responder = std::make_shared<Responder>(std::move(responder))] { responder->resolve(true); });
      });
}

// From a runtime thread, as the incoming-message handler calls it; the
// answer follows the attention through the main loop, so the test reads the
// windows once the request has been applied.
void test_request_chat_attention(AppRun& run, Invocation& call, Responder& responder) {
  const auto& args = call.args;
  boost::asio::post(
      run.runtime->executor(), [&app = *run.app, kind = args.value("kind", ""), id = args.value("id", int64_t{0}),
                                responder = std::move(responder)]() mutable {
        request_chat_attention(app, kind, id);
        app.post_to_main([responder = std::make_shared<Responder>(std::move(responder))] { responder->resolve(true); });
      });
}

struct TestCommand {
  std::string_view name;
  void (*run)(AppRun& run, Invocation& call, Responder& responder);
};

constexpr TestCommand kTestCommands[] = {
    {"test_window", &test_window},
    {"test_open_window", &test_open_window},
    {"test_calls", &test_calls},
    {"test_status_text", &test_status_text},
    {"test_status_texts", &test_status_texts},
    {"test_status_lines", &test_status_lines},
    {"test_sign_up", &test_sign_up},
    {"test_traffic", &test_traffic},
    {"test_nudge", &test_nudge},
    {"test_request_chat_attention", &test_request_chat_attention},
};

}  // namespace

bool test_command(AppRun& run, Invocation& call, Responder& responder) {
  for (const TestCommand& command : kTestCommands) {
    if (call.command != command.name) continue;
    command.run(run, call, responder);
    return true;
  }
  return false;
}

}  // namespace tarnwick_app

#endif
