// What the running program holds besides the shell: the runtime, the
// messenger's state, the tray and what its items act on, the application
// state the commands reach, and the gate that closes on the network's texts
// when the loop has ended. The program's start and run loop (run_app.cpp)
// fills it during the set-up; the rig's test commands (test_commands.cpp)
// read it. The gate and the status record carry locks of their own.
#pragma once

#include <glib.h>

#include <memory>
#include <mutex>
#include <vector>

#include "lumerk_tools/runtime.h"
#include "src/app/commands/commands.h"
#include "src/app/start/tray_menu.h"
#include "src/desktop_shell/shell_app.h"
#include "src/desktop_shell/tray.h"
#include "src/secure_service/state/service_state.h"

namespace tarnwick_app {

// What the running program holds besides the shell.
struct AppRun {
  desktop_shell::ShellApp* app = nullptr;
  lumerk::Runtime* runtime = nullptr;
  std::shared_ptr<messenger::MessengerServiceState> messenger;
  std::unique_ptr<desktop_shell::Tray> tray;
  // What the tray's items act on; the signals and the buddy list's close
  // quit through it too.
  TrayActions tray_actions;
  // Whether a tray host is on the session bus: until the tray's first look
  // says otherwise, one is taken to be.
  bool tray_host = true;
  ManagedState managed;
  // The stop signals' sources, which reach this record: removed when the
  // loop has ended.
  std::vector<guint> stop_signal_sources;
  // Closed when the loop has ended: the network's texts, which may still
  // come from the runtime, no longer reach the shell that goes away.
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // The status line's texts, kept when the rig's tests drive the program.
  std::shared_ptr<StatusLineRecord> status_record;
};

}  // namespace tarnwick_app
