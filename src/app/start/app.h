// The desktop program: its start and run loop.
#pragma once

#include <string_view>

namespace tarnwick_app {

// Printed, with exit code 1, when no display can be opened; nothing else has
// been touched by then (no database, no settings).
inline constexpr std::string_view kNoDisplayText =
    "Tarnwick Messenger needs a graphical session: no display could be opened (DISPLAY or "
    "WAYLAND_DISPLAY).";
// Stands before a setup error on standard error (exit code 1).
inline constexpr std::string_view kSetupFailurePrefix = "error while running Tarnwick Messenger: ";

// The program: one instance per session (a second start hands over to the
// running one and ends with 0), the setup step in the first instance, then
// the loop until an exit code is asked for, which it returns.
int run_app(int argc, char** argv);

}  // namespace tarnwick_app
