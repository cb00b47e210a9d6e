// The hand-over from a program that installed an update to the new program
// it started: the new one waits until the old one has ended before it claims
// the single instance. Kept apart from the install so that a program can
// link it alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace tarnwick_app::update {

// The environment variable that carries the old program's process id.
inline constexpr char kPreviousPidVariable[] = "TARNWICK_UPDATE_PREVIOUS_PID";

// The old program's process id in the variable's text: decimal digits only,
// of a positive number that is a process id. None for any other text, so
// that a number too large for one never names some other process.
std::optional<pid_t> parse_previous_pid(std::string_view text);

// In a program started by an update install: waits, at most `limit`, until
// the process that started it has ended, and removes the variable. Returns
// at once otherwise.
void wait_for_previous_instance(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tarnwick_app::update
