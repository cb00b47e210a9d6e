// The page's actions that bring a local identity into use and keep it
// visible on the network: the session snapshot, sign-in (also named
// `login`) and sign-up, sign-out, the settings save, and the heartbeat the
// page sends every 25 seconds and at each change of status.
//
// The heartbeat stores the presence, then the idle time, then republishes
// this device's directory and rendezvous record; a failure of any of these
// three is its answer and ends it. After a publication it runs the hourly
// history retention, the contact-request resend step and the group
// bootstrap pass, whose failures are each one "[Secure] " line on standard
// error. So while the publication fails nothing is resent; overlapping
// heartbeats are not serialised.
//
// Sign-out never fails because of the network or the vault: the offline
// record is written when it can be, then the sign-out flag and the active
// identity are stored and the session cells emptied; a failure to store
// either leaves the session as it was. The node keeps running.
//
// Database and vault steps run on the blocking pool; no lock is held across
// an await.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

struct ActionRow;

inline constexpr std::string_view kIdentityReady = "Local identity ready.";
inline constexpr std::string_view kGroupBootstrapRetryPending = "[Secure] group bootstrap retry pending: ";

// The background task a sign-in or sign-up starts once its answer is
// made: the identity's records published with `route_blob`
// (publish_identity_task), then, as after the heartbeat's publication,
// unless it failed, one resend pass (resend_due_contact_rows): an import
// made while the records were on their way found no directory of its own
// and waits for them.
lumerk::Awaitable<void> sign_in_publication_task(std::shared_ptr<MessengerServiceState> state,
                                                 std::optional<std::vector<uint8_t>> route_blob,
                                                 NetworkService network);

// The rows of `session`, `identity_sign_in`, `login`, `identity_sign_up`,
// `logout`, `save_settings` and `heartbeat`.
std::vector<ActionRow> session_action_rows();

}  // namespace messenger
