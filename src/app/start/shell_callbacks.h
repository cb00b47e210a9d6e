// The network service's callbacks as the program wires them to its shell:
// what arrives is dispatched with the messenger's follow-up tasks, and the
// receive road's shell port posts the attention request and the windows'
// nudge to the shell's main loop;
// the status texts go to the tray's first line, and a changed one nudges
// the buddy list. The program's setup and its tests build them here, so
// both run the same closures.
#pragma once

#include <memory>

#include "src/app/setup/network_callbacks.h"
#include "src/app/start/tray_menu.h"

namespace desktop_shell {
class ShellApp;
class Tray;
}  // namespace desktop_shell

namespace tarnwick_app {

// The receive road's shell port on `app`: each call posts, through the
// shell's main queue, request_chat_attention_on_main or
// nudge_conversation_windows_on_main and never waits for the main loop.
std::shared_ptr<messenger::IncomingShellPort> shell_incoming_port(desktop_shell::ShellApp& app);

// tray_status_callback on `app` and `tray` (with `record`), and
// nudge_network_windows for each changed text.
messenger::StatusTextCallback shell_status_callback(desktop_shell::ShellApp& app,
                                                    const std::unique_ptr<desktop_shell::Tray>* tray,
                                                    std::shared_ptr<StatusLineRecord> record = nullptr);

}  // namespace tarnwick_app
