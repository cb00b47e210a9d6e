// The network service's callbacks as the program wires them to its shell:
// what arrives is dispatched with the messenger's follow-up tasks, the
// attention request and the windows' nudge posted to the shell's main loop;
// the status texts go to the tray's first line, and a changed one nudges
// the buddy list. The program's setup and its tests build them here, so
// both run the same closures.
#pragma once

#include <memory>

#include "lumerk_tools/asio.h"
#include "src/app/setup/network_callbacks.h"
#include "src/app/start/tray_menu.h"

namespace desktop_shell {
class ShellApp;
class Tray;
}  // namespace desktop_shell

namespace tarnwick_app {

// program_incoming_handlers on `runtime` with request_chat_attention and
// nudge_conversation_windows on `app`: neither waits for the main loop.
IncomingHandlers shell_incoming_handlers(desktop_shell::ShellApp& app, lumerk::Executor runtime);

// tray_status_callback on `app` and `tray` (with `record`), and
// nudge_network_windows for each changed text.
messenger::StatusTextCallback shell_status_callback(desktop_shell::ShellApp& app,
                                                    const std::unique_ptr<desktop_shell::Tray>* tray,
                                                    std::shared_ptr<StatusLineRecord> record = nullptr);

}  // namespace tarnwick_app
