// The messenger's service state as this program hands it over at set-up:
// the history database opened (its folder, tables and migrations made),
// this program's version, which every presence record the device publishes
// carries, and the check of the session's Secret Service, which sign-up,
// sign-in and the sign-in view ask (its first probe runs as the network
// task starts). Blocking; run once, before any task uses the state.
#pragma once

#include <memory>
#include <string>

#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"

namespace tarnwick_app {

// The state over the history database at `path`, or the text of why the
// database could not be opened.
lumerk::Result<std::shared_ptr<messenger::MessengerServiceState>, std::string> open_program_state(
    const std::string& path);

}  // namespace tarnwick_app
