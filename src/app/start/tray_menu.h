// The tray: its menu (a disabled status line, a separator, show, hide and
// quit), its icon, and what a chosen item does. Quitting runs the network's
// quit task on the runtime; the tray and the window handlers stay on the
// main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/app/commands/commands.h"
#include "src/desktop_shell/tray.h"
#include "src/lumerk_service/network_service.h"
#include "src/lumerk_service/stop_network.h"

namespace desktop_shell {
class ShellApp;
}

namespace tarnwick_app {

// The id of the menu's first line, which shows the network's status text,
// and its text until the network reports one.
inline constexpr std::string_view kTrayStatusItem = "lumerk_status";
inline constexpr std::string_view kTrayStatusStart = "Lumerk: starting\u2026";

// What the menu's items act on.
struct TrayActions {
  std::function<void()> show_buddy_list;
  std::function<void()> hide_buddy_list;
  // Where the quit task runs.
  lumerk::Executor runtime;
  // The application's state (its messenger state and network service) once
  // setup has registered it.
  const ManagedState* managed = nullptr;
  // Ends the application with an exit code; called from a runtime thread.
  messenger::ShellHandle exit;
  // Set by the first Quit; a later one does nothing.
  std::shared_ptr<std::atomic<bool>> quitting = std::make_shared<std::atomic<bool>>(false);
};

// The five entries, in order, none with an accelerator.
std::vector<desktop_shell::TrayItem> build_tray_menu();

// A chosen item: "show" and "hide" bring the buddy list forward or hide it;
// "quit" starts the quit task (the offline record when signed in, the
// stopping status, the node's shut-down, then exit code 0) and returns at
// once; any other id does nothing.
void handle_tray_menu(const TrayActions& actions, std::string_view item_id);

// The tray icon: the program's own window icon, the product name as title
// and tooltip, the menu above, its items handled by handle_tray_menu. The
// indicator reports no left click: its secondary activation (a middle click
// on most desktops) activates "show", as the left click's release would.
lumerk::Result<std::unique_ptr<desktop_shell::Tray>, std::string> build_tray_icon(TrayActions actions);

// What the status line was given, kept for the rig's tests: every text
// reported, in the order the callback took them, and every text the line
// was set to, in order, from its first one on. Any thread.
struct StatusLineRecord {
  std::mutex mutex;
  std::vector<std::string> reported;
  std::vector<std::string> shown;
};

// The network's status texts, shown in the menu's first line in the order
// they come. `tray` is read on the main thread; while it is empty the text is
// dropped. With a `record`, the texts are kept there too. Any thread.
messenger::StatusTextCallback tray_status_callback(desktop_shell::ShellApp& app,
                                                   const std::unique_ptr<desktop_shell::Tray>* tray,
                                                   std::shared_ptr<StatusLineRecord> record = nullptr);

// `inner` for every text, then `changed` for each text unlike the one
// before it (the first one included): the network's status is reported
// again on every pass of its supervision, mostly unchanged. Any thread;
// `changed` runs on the reporting thread, after `inner`.
messenger::StatusTextCallback with_change_notice(messenger::StatusTextCallback inner, std::function<void()> changed);

}  // namespace tarnwick_app
