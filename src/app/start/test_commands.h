// The commands the rig's tests drive the program with: in test builds
// only, and only when the program was started with the automation switch.
// Each is answered once: the window commands on the main thread, the status
// texts, the nudges and the attention from a runtime thread as the network
// service would send them, the sign-up on the blocking pool.
#pragma once

#ifdef LUMERK_SHELL_AUTOMATION

#include "src/app/start/app_run.h"
#include "src/desktop_shell/bridge.h"

namespace tarnwick_app {

// Runs `call` when it is one of the test commands: whether it was.
bool test_command(AppRun& run, desktop_shell::Invocation& call, desktop_shell::Responder& responder);

}  // namespace tarnwick_app

#endif
