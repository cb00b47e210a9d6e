#include "src/app/start/tray_menu.h"

#include <glib.h>

#include <filesystem>
#include <fstream>

#include "lumerk_tools/spawn.h"
#include "src/app/app_config.h"
#include "src/app/network_tasks/network_tasks.h"
#include "src/desktop_shell/shell_app.h"

namespace tarnwick_app {
namespace {

using desktop_shell::Tray;
using desktop_shell::TrayItem;

// The tray's icon: the program's own 16 x 16 picture, as a file the tray host
// can read. Empty when it cannot be written (the tray then shows a theme icon).
std::string tray_icon_file() {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(g_get_user_cache_dir()) / std::string(app_config::kIdentifier);
  std::error_code error;
  fs::create_directories(folder, error);
  fs::path file = folder / "tray-icon-16.png";
  auto png = app_config::default_window_icon_png();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (error || !out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size())))
    return {};
  return file.string();
}

void start_quit(const TrayActions& actions) {
  if (actions.quitting->exchange(true)) return;
  std::shared_ptr<const AppState> state = actions.managed ? actions.managed->get() : nullptr;
  if (!state) {
    // Before setup registered the state there is no node to stop.
    if (actions.exit) actions.exit(0);
    return;
  }
  lumerk::spawn_unjoined_on(actions.runtime, "quit",
                            messenger::quit_app(actions.exit, state->messenger, state->network));
}

}  // namespace

std::vector<TrayItem> build_tray_menu() {
  return {{std::string(kTrayStatusItem), std::string(kTrayStatusStart), false},
          TrayItem::separator(),
          {"show", "Show Buddy List", true},
          {"hide", "Hide Buddy List", true},
          {"quit", "Quit", true}};
}

void handle_tray_menu(const TrayActions& actions, std::string_view item_id) {
  if (item_id == "show") {
    if (actions.show_buddy_list) actions.show_buddy_list();
  } else if (item_id == "hide") {
    if (actions.hide_buddy_list) actions.hide_buddy_list();
  } else if (item_id == "quit") {
    start_quit(actions);
  }
}

lumerk::Result<std::unique_ptr<Tray>, std::string> build_tray_icon(TrayActions actions) {
  if (app_config::default_window_icon_png().empty()) return lumerk::err(std::string("application icon missing"));
  std::string icon = tray_icon_file();
  auto tray = Tray::create({std::string(app_config::kIdentifier), icon.empty() ? "mail-message-new" : icon,
                            std::string(app_config::kProductName), build_tray_menu()},
                           [actions = std::move(actions)](const std::string& id) { handle_tray_menu(actions, id); });
  if (!tray) return tray;
  if (auto done = (*tray)->set_secondary_activate_item("show"); !done) return lumerk::err(done.error());
  return tray;
}

messenger::StatusTextCallback tray_status_callback(desktop_shell::ShellApp& app, const std::unique_ptr<Tray>* tray,
                                                   std::shared_ptr<StatusLineRecord> record) {
  return std::make_shared<const std::function<void(std::string)>>([&app, tray, record](std::string text) {
    // Posted, not awaited: the main queue keeps the texts in their order,
    // and a caller on the main thread never waits for itself. A record is
    // written in the same order as the posts: under its lock.
    std::unique_lock<std::mutex> recording;
    if (record) {
      recording = std::unique_lock(record->mutex);
      record->reported.push_back(text);
    }
    app.post_to_main([tray, record, text = std::move(text)] {
      if (!*tray || !(*tray)->set_text(kTrayStatusItem, text) || !record) return;
      std::lock_guard lock(record->mutex);
      record->shown.push_back(text);
    });
  });
}

messenger::StatusTextCallback with_change_notice(messenger::StatusTextCallback inner, std::function<void()> changed) {
  struct Last {
    std::mutex mutex;
    std::optional<std::string> text;
  };
  return std::make_shared<const std::function<void(std::string)>>(
      [inner = std::move(inner), changed = std::move(changed), last = std::make_shared<Last>()](std::string text) {
        bool differs = false;
        {
          std::lock_guard lock(last->mutex);
          differs = last->text != text;
          if (differs) last->text = text;
        }
        if (inner) (*inner)(std::move(text));
        if (differs && changed) changed();
      });
}

}  // namespace tarnwick_app
