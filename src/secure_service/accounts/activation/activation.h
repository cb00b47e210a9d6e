// Activation of the identity recorded as active: it makes sure that
// identity has its session context and answers the page with the session
// snapshot. Also the start-up activation the program runs once its history
// database is ready.
//
// Both block on the database and the credential vault: callers on the
// runtime run them on the blocking pool. Lock order: the context slot only,
// held to test it and never across the identity key's loading; two
// concurrent activations may both load the key, for the same identity. The
// program runs its start-up activation off the main thread: the state's
// start-up gate is closed meanwhile, and the page's activations wait for it.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "lumerk_tools/result.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kRetentionPending = "[Secure] local history retention cleanup pending: ";
inline constexpr std::string_view kActivationPending = "[Secure] local identity activation pending: ";

// {"ready":..,"fingerprint":..,"deviceId":..,"reason":..,"transport":..,
// "encryption":..}, absent values as null.
nlohmann::json secure_status_value(const SecureStatus& status);

// The session snapshot: `authenticated`, `user`, `localIdentity`,
// `settings`, and `secure` except when no identity is active. Waits for a
// start-up activation still running, loads the active identity's key when
// the context slot is empty and runs the hourly history retention cleanup,
// whose failure is only logged.
lumerk::Result<nlohmann::json, std::string> activate_local_identity(MessengerServiceState& state);

// Unless signed out, loads the active identity's key; a failure is logged
// and leaves the context slot empty for the page's next activation.
void activate_identity_at_start_up(MessengerServiceState& state);

// The start-up activation as a job for another thread: the state's start-up
// gate is closed from this call until the job has run (blocking) or has
// been dropped without running.
std::function<void()> start_up_activation_job(std::shared_ptr<MessengerServiceState> state);

}  // namespace messenger
