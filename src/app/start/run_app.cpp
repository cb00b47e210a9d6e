// The program's composition root. run_app opens the display (or ends with
// kNoDisplayText before anything is made), makes the runtime and the shell
// with the embedded page, and keeps the windows' state. The first
// instance's set-up opens the buddy list first, then the history database
// and the program's state; activates the last identity on the blocking
// pool; makes the network service with its three callbacks (the incoming
// messages go to the program's incoming queue) and starts its network task
// and the retry queue's loop; then builds the tray and installs the stop
// signals. The page's commands go to the command table; in a test build
// started with the automation switch, the rig's test commands
// (test_commands.cpp) are tried first.
//
// Threads: the shell, the tray and every window live on the GTK main loop;
// the network service and the retry queue run on the runtime; nothing on
// the runtime waits for the main loop, it posts to it. When the loop has
// ended, the gate stops the network's status texts from reaching the shell.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "src/app/app_config.h"
#include "src/app/commands/commands.h"
#include "src/app/setup/network_callbacks.h"
#include "src/app/setup/program_state.h"
#include "src/app/start/app.h"
#include "src/app/start/app_run.h"
#include "src/app/start/shell_callbacks.h"
#include "src/app/start/test_commands.h"
#include "src/app/start/tray_menu.h"
#include "src/app/start/window_state_keeper.h"
#include "src/app/update/previous_instance.h"
#include "src/app/windows/windows.h"
#include "src/desktop_shell/asset_table.h"
#include "src/desktop_shell/shell_app.h"
#include "src/desktop_shell/shell_trace.h"
#include "src/desktop_shell/tray.h"
#include "src/desktop_shell/web_view_host.h"
#include "src/lumerk_service/start_network.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/settings/history_retention.h"
#include "src/secure_service/accounts/vault/secret_service_check.h"
#include "src/secure_service/conversations/retry_queue.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

namespace tarnwick_app {
namespace {

using desktop_shell::Invocation;
using desktop_shell::Responder;
using desktop_shell::ShellApp;
using desktop_shell::ShellWindow;
using nlohmann::json;

constexpr std::string_view kLog = "tarnwick_app";
constexpr std::string_view kOrigin = kAppOrigin;

// `inner` while the gate is open; posting a text only queues it.
messenger::StatusTextCallback gated(std::shared_ptr<AppRun::Gate> gate, messenger::StatusTextCallback inner) {
  return std::make_shared<const std::function<void(std::string)>>(
      [gate = std::move(gate), inner = std::move(inner)](std::string text) {
        std::lock_guard lock(gate->mutex);
        if (gate->open) (*inner)(std::move(text));
      });
}

// On the main thread: what is queued there handed out first, the session
// bus flushed, then the loop's end with `code`.
void end_loop(ShellApp& app, int code) {
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  app.quit(code);
}

#ifdef LUMERK_SHELL_AUTOMATION
// Test builds: TARNWICK_TEST_QUIT_HOLD_MS (at most a minute) keeps the loop
// running that long after the network has stopped, as a slow shut-down
// would, so that a test can watch the program between Quit and its end.
guint test_quit_hold_ms() {
  const char* text = g_getenv("TARNWICK_TEST_QUIT_HOLD_MS");
  guint64 ms = text ? g_ascii_strtoull(text, nullptr, 10) : 0;
  return static_cast<guint>(std::min<guint64>(ms, 60'000));
}
#endif

#ifdef LUMERK_SHELL_AUTOMATION
// Test builds: TARNWICK_TEST_BOOTSTRAP names the DNS name whose TXT records
// list the bootstrap nodes of a test network (the namespace scenarios run
// their own DNS server and nodes). Their records are unsigned, so the node
// names no bootstrap key, and their signatures are not checked.
messenger::NetworkServiceOptions test_network_options() {
  messenger::NetworkServiceOptions options;
  const char* host = g_getenv("TARNWICK_TEST_BOOTSTRAP");
  if (host == nullptr || *host == '\0') return options;
  options.start_core = [inner = std::move(options.start_core), host = std::string(host)](lumerk::UpdateCallback updates,
                                                                                         lumerk::LumerkConfig config) {
    config.network.routing_table.bootstrap = {host};
    config.network.routing_table.bootstrap_keys.clear();
    return inner(std::move(updates), std::move(config));
  };
  return options;
}
#endif

// How the quit task ends the program, from a runtime thread: on the main
// thread, what is queued there is handed out first (the last status text
// reaches the tray menu, which sends its changes from an idle call of its
// own), the session bus is flushed, and then the loop ends with `code`.
messenger::ShellHandle exit_handle(ShellApp& app) {
  return [&app](int code) {
    app.post_to_main([&app, code] {
#ifdef LUMERK_SHELL_AUTOMATION
      if (guint hold = test_quit_hold_ms()) {
        struct Exit {
          ShellApp* app;
          int code;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, hold,
            +[](gpointer data) -> gboolean {
              auto* exit = static_cast<Exit*>(data);
              end_loop(*exit->app, exit->code);
              return G_SOURCE_REMOVE;
            },
            new Exit{&app, code}, +[](gpointer data) { delete static_cast<Exit*>(data); });
        return;
      }
#endif
      end_loop(app, code);
    });
  };
}

// The buddy list's close buttons say what a close does: "Close" (to the
// tray), or "Quit" where no tray host could show the window again.
void show_close_action(ShellApp& app, bool tray_host) {
  if (ShellWindow* main = app.window(kMainLabel))
    main->title_close_buttons(tray_host ? desktop_shell::CloseTitle::close : desktop_shell::CloseTitle::quit);
}

// Follows the tray host: what a close of the buddy list does, and what its
// close buttons say, also after its page loads again.
void follow_tray_host(AppRun& run) {
  run.tray->on_host_changed([&run](bool present) {
    run.tray_host = present;
    show_close_action(*run.app, present);
  });
  if (ShellWindow* main = run.app->window(kMainLabel)) {
    main->on_page_loaded([&run] {
      if (!run.tray_host) show_close_action(*run.app, false);
    });
  }
}

// SIGINT, SIGTERM and SIGHUP (a terminal's Ctrl-C, a session's logout, a
// closed terminal) stop the program as the tray's Quit does, on the main
// loop; one that comes while the stop runs ends the program at once with 1.
void install_stop_signals(AppRun& run) {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    run.stop_signal_sources.push_back(g_unix_signal_add(
        number,
        +[](gpointer data) -> gboolean {
          auto& run = *static_cast<AppRun*>(data);
          if (run.tray_actions.quitting->load()) {
            std::fputs("Tarnwick Messenger: stopped again while stopping: ending at once\n", stderr);
            std::fflush(nullptr);
            std::_Exit(1);
          }
          handle_tray_menu(run.tray_actions, "quit");
          return G_SOURCE_CONTINUE;
        },
        &run));
  }
}

// The program's log file: tarnwick-messenger.log in the application's
// folder of $XDG_STATE_HOME, else of ~/.local/state; none without either.
std::optional<std::string> program_log_file_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  if (state && state[0] == '/')
    base = state;
  else if (home && home[0] == '/')
    base = std::string(home) + "/.local/state";
  else
    return std::nullopt;
  return fmt::format("{}/{}/tarnwick-messenger.log", base, app_config::kIdentifier);
}

// The first instance's setup, before the loop: the buddy list, the
// history database, the last identity, the network service with its three
// callbacks (its network task started), the application's state, and the
// tray. A failure ends the program with its text.
lumerk::Result<void, std::string> setup_app(AppRun& run) {
  // The lower layers' texts go to the log file from here on, beside
  // standard error.
  if (auto log = program_log_file_path(); log && !messenger::open_program_log(*log))
    messenger::write_error_line("[Tarnwick] the log file " + *log + " could not be opened");
  desktop_shell::shell_trace("set-up begins");
  // The window first: its web process starts while the rest is set up (the
  // page's first call waits for the loop, after the set-up).
  // The window maps before its page has a view: what is typed or clicked
  // until the page says it is up is kept and applied then.
  auto main = run.app->open_window({std::string(kMainLabel), fmt::format("{}/index.html?desktop=roster", kOrigin),
                                    std::string(app_config::kProductName), 280, 480, 260, 400, true});
  if (!main) return lumerk::err(main.error());
  desktop_shell::shell_trace("buddy list window made");
  auto path = messenger::default_history_database_path();
  if (!path) return lumerk::err(path.error());
  auto state = open_program_state(*path);
  if (!state) return lumerk::err(state.error());
  run.messenger = std::move(*state);
  desktop_shell::shell_trace("history database open");
  // The last identity's key is read from the vault off the main thread, so
  // that no first frame waits on the keyring: the page's session answer
  // and the route's registration wait for it instead.
  run.runtime->post_blocking([job = messenger::start_up_activation_job(run.messenger)] {
    job();
    desktop_shell::shell_trace("identity activated");
  });

  // The callbacks are made before the service, which they reach through
  // the slot once it is filled; the status texts go to the tray's first
  // line once the tray exists (its menu starts with "Lumerk: starting…").
  ShellApp* app = run.app;
#ifdef LUMERK_SHELL_AUTOMATION
  if (app->automation()) run.status_record = std::make_shared<StatusLineRecord>();
#endif
  messenger::StatusTextCallback status = gated(run.gate, shell_status_callback(*app, &run.tray, run.status_record));
  NetworkServiceSlot slot = make_network_service_slot();
  messenger::IncomingMessageCallback on_message =
      incoming_message_callback(IncomingRoad{run.messenger, slot, shell_incoming_port(*app), run.runtime->executor()},
                                program_incoming_queue(*run.runtime));
  messenger::RouteRegistrationCallback on_route =
      route_registration_callback(run.messenger, slot, detached_spawner(run.runtime->executor()));
  // The service is made here and its network task started: until the node
  // is attached its operations answer that the network is not ready.
#ifdef LUMERK_SHELL_AUTOMATION
  messenger::NetworkServiceOptions options = test_network_options();
#else
  messenger::NetworkServiceOptions options;
#endif
  options.secret_service_missing = [check = run.messenger->secret_service] { return check->check(); };
  messenger::NetworkService service =
      messenger::new_network_service(run.runtime->executor(), status, on_message, on_route, std::move(options));
  slot->set(service);
  desktop_shell::shell_trace("network service made");
  run.managed.manage(std::make_shared<AppState>(AppState{run.messenger, service}));
  // Resends what is still undelivered and due, for the life of the process.
  lumerk::spawn_unjoined_on(run.runtime->executor(), "retry_queue_loop",
                            messenger::retry_queue_loop(run.messenger, service));

  run.tray_actions = TrayActions{[app] { show_buddy_list(*app); }, [app] { hide_buddy_list(*app); },
                                 run.runtime->executor(), &run.managed, exit_handle(*app)};
  auto tray = build_tray_icon(run.tray_actions);
  if (!tray) return lumerk::err(tray.error());
  run.tray = std::move(*tray);
  follow_tray_host(run);
  install_stop_signals(run);
  if (run.status_record) {
    std::lock_guard lock(run.status_record->mutex);
    run.status_record->shown.emplace_back(kTrayStatusStart);
  }
  desktop_shell::shell_trace("set-up done");
  return {};
}

// The page's commands, each answered once.
void handle_command(AppRun& run, Invocation call, Responder responder) {
#ifdef LUMERK_SHELL_AUTOMATION
  if (run.app->automation() && test_command(run, call, responder)) return;
#endif
  CommandContext context{run.app, run.runtime->executor(), &run.managed};
  invoke_handler(context, std::move(call), std::move(responder));
}

}  // namespace

int run_app(int argc, char** argv) {
  // Started by an update: the program it replaced ends first.
  desktop_shell::shell_trace("program begins");
  desktop_shell::keep_shader_cache_in_sandbox();
  update::wait_for_previous_instance();
  // Before anything is read or written: without a display there is nothing
  // to show, and a second start cannot hand over either.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoDisplayText.size()), kNoDisplayText.data());
    return 1;
  }
  desktop_shell::shell_trace("display open");
  lumerk::Runtime runtime;
  AppRun run;
  run.runtime = &runtime;

  static const desktop_shell::AssetTable assets(desktop_shell::frontend_assets());
  desktop_shell::WebViewConfig config;
  config.assets = assets.lookup();
  config.navigation_policy = [](const desktop_shell::NavigationRequest& request) {
    return desktop_shell::stays_on_app_origin(request, kOrigin);
  };
  config.commands = [&run](Invocation call, Responder responder) {
    handle_command(run, std::move(call), std::move(responder));
  };
  // The page shows the program's version from its first frame on, before
  // any diagnostics answer.
  config.page_values = [] { return json{{"appVersion", app_config::program_version()}}.dump(); };
  ShellApp app(std::string(app_config::kIdentifier), std::move(config));
  run.app = &app;
  app.set_setup_failure_prefix(std::string(kSetupFailurePrefix));

  auto state_path = app_config::window_state_path();
  if (!state_path) lumerk::log::warn(kLog, "window state is not kept", {{"error", state_path.error()}});
  WindowStateKeeper keeper(app, state_path ? *state_path : std::string());
  app.on_window_created([&keeper](ShellWindow& window) { keeper.apply(window); });
  app.on_geometry_changed([&keeper](ShellWindow& window) { keeper.changed(window); });
  app.on_window_destroyed([&keeper](ShellWindow& window) { keeper.capture(window); });
  app.on_focus_changed([](ShellWindow& window, bool focused) {
    WindowEvent event{WindowEventKind::focus_changed, focused};
    handle_window_event(window, event);
  });
  app.on_close_requested([&keeper, &run](ShellWindow& window) {
    keeper.capture(window);
    WindowEvent event{WindowEventKind::close_requested};
    event.tray_host = run.tray_host;
    handle_window_event(window, event);
    if (event.quit) handle_tray_menu(run.tray_actions, "quit");
    return event.prevent_close;
  });
  app.on_second_instance(&on_second_instance);
  app.on_setup([&run](ShellApp&) { return setup_app(run); });

  int code = app.run(argc, argv);
  for (guint source : std::exchange(run.stop_signal_sources, {})) g_source_remove(source);
  {
    std::lock_guard lock(run.gate->mutex);
    run.gate->open = false;
  }
  for (auto* window : app.windows()) keeper.capture(*window);
  keeper.save();
  // The keeper goes before the shell, whose windows are destroyed with it.
  app.on_window_created(nullptr);
  app.on_geometry_changed(nullptr);
  app.on_window_destroyed(nullptr);
  app.on_close_requested(nullptr);
  run.tray.reset();
  return code;
}

}  // namespace tarnwick_app
