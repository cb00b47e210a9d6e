// The diagnostics object of the settings window and the presence debug log
// the page appends to.
//
// The log is "presence-debug.log" in the folder "Tarnwick Messenger" under
// $XDG_STATE_HOME (else ~/.local/state). Each append opens, writes one whole
// line and closes; a new file is made readable by the user only, since it
// records who was online when. Line breaks inside the page's text are
// written as the two characters "\r" and "\n", so one call is always one
// line. A file that an append would take past kPresenceLogLimit is first
// renamed to "presence-debug.log.1" (replacing the one before) and a new
// one started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace messenger {
struct NetworkMetrics;
}

namespace tarnwick_app {

inline constexpr std::string_view kPresenceLogFolder = "Tarnwick Messenger";
inline constexpr std::string_view kPresenceLogFile = "presence-debug.log";
inline constexpr std::string_view kPresenceLogOlderFile = "presence-debug.log.1";
inline constexpr uint64_t kPresenceLogLimit = 1024 * 1024;

inline constexpr std::string_view kStateHomeUnavailable =
    "XDG_STATE_HOME is unavailable: neither XDG_STATE_HOME nor HOME is set.";

// The folder of the log: $XDG_STATE_HOME (an absolute path), else
// $HOME/.local/state, then "Tarnwick Messenger"; kStateHomeUnavailable
// when neither is set.
lumerk::Result<std::filesystem::path, std::string> presence_log_folder();

// `line` as the log holds it, without its line feed: CR and LF as "\r" and
// "\n"; every other byte as it is.
std::string presence_log_line(std::string_view line);

// Appends `line` and a line feed to the log. Main thread (one append at a
// time). Fails with "Could not create presence debug directory: ", "Could
// not open presence debug log: " or "Could not write presence debug log: "
// and the system's cause.
lumerk::Result<void, std::string> append_presence_debug_line(std::string_view line);

// The diagnostics object's JSON text: "appVersion", "lumerk" (the network
// service's metrics), "secure" (`secure_json`, the secure-messaging
// diagnostics as built) and "runtime", in this order.
std::string diagnostics_text(const messenger::NetworkMetrics& metrics, std::string_view secure_json);

}  // namespace tarnwick_app
