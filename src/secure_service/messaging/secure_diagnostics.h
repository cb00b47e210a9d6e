// The secure-messaging diagnostics object of the settings window: without a
// signed-in identity the nine members that need no database; with one the
// twenty-four members, four counts read on a connection of its own, the
// in-memory counters and last-event texts, and this device's rendezvous
// record key from the credential vault. Blocking (database and vault);
// holds at most one cell lock at a time and none across a database or
// vault call.
#pragma once

#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kTrustModel =
    "TOFU + optional Safety Code verification + hard block on identity change";

// The object's compact JSON text, or the failure text of the step that failed.
lumerk::Result<std::string, std::string> build_secure_diagnostics(MessengerServiceState& state);

}  // namespace messenger
