// The sending side of the contact handshake: saving an outgoing contact
// request from a resolved invite, handing it (and every repeat of it) to
// the peer's devices as a "contact_request" control event, and handing the
// user's answer to an incoming request to the peer as "contact_accept" or
// "contact_decline". Each works on the signed-in account, keeps its retry
// state in the row of `local_contact_requests` it works on, and reaches
// the network only through the network service.
//
// A pending request is handed over again every 120 seconds until the
// peer's answer removes its row, even after a successful hand-over; an
// answer ends with its first successful hand-over. There is no growth of
// the delay and no limit on the attempts. Failures before the delivery
// attempt leave the row as it was (still due); failures of the attempt are
// stored cut to 300 characters and returned whole.
//
// Lock order: the context cell only, taken alone to copy the signed-in
// identity. No lock is held across an await; every database and vault step
// runs on the blocking pool with its own connection, closed before the next
// network wait. Concurrent sends for one peer may both go out; the later
// update of the row wins.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// The wait after every attempt that reached the delivery stage, whether it
// succeeded or failed, for requests and answers alike.
inline constexpr std::chrono::seconds kContactRetryDelay{120};
// How much of a failed attempt's text the row keeps, in Unicode scalar
// values.
inline constexpr std::size_t kMaxStoredContactErrorChars = 300;
// The longest display name an invite may carry, in Unicode scalar values.
inline constexpr std::size_t kMaxContactDisplayNameChars = 48;

inline constexpr std::string_view kContactIdentityInvalid = "Contact invite identity is invalid.";
inline constexpr std::string_view kContactDisplayNameInvalid = "Contact invite display name is invalid.";
// Follows the trimmed display name.
inline constexpr std::string_view kContactBlockedSuffix =
    " is blocked. Unblock this identity before sending another contact request.";
inline constexpr std::string_view kBuddyKeyAlert =
    "SECURITY ALERT: that display identity conflicts with the saved buddy encryption key.";
inline constexpr std::string_view kPinnedKeyAlert =
    "SECURITY ALERT: that identity conflicts with an already pinned encryption key.";
inline constexpr std::string_view kOutgoingRequestKeyAlert =
    "SECURITY ALERT: pending contact request identity key changed.";
inline constexpr std::string_view kIdentityDirectoryUnpublished =
    "This identity has not published its Lumerk identity directory yet.";

// What the preparation saved: the request's id (empty for a peer that is
// already a buddy with the same key, when nothing was saved) and the
// fingerprint of the peer's key.
struct SavedContactRequest {
  std::string request_id;
  std::string fingerprint;
  bool already_buddy = false;
};

// The first half of request_contact, its checks in this order, the first
// failure ending the call with nothing written: a peer id of at least 1
// that is not the context's own; a display name of at most 48 characters
// that is not blank; a readable 32-byte key (compared and stored from here
// on as the canonical Base64 of its bytes); not blocked; a buddy row with
// the same key (an unblocked one ends the call as already a buddy); a pin
// with the same key; an earlier outgoing request with the same key (whose
// id is kept). Then one insert-or-update leaves the row pending and due at
// once: a new row with a new request id, or the old row with the new name
// and key, its identity record key kept when the new one is empty, its id,
// creation time and last hand-over kept and its error cleared. Blocking.
lumerk::Result<SavedContactRequest, std::string> save_outgoing_contact_request(
    MessengerServiceState& state, const SecureContext& context, int64_t peer_user_id, std::string_view display_name,
    std::string_view public_key, std::string_view identity_record_key);

// Saves the request, then sends it at once. Fails only when the
// preparation does; otherwise {"contact": {"fingerprint", "id",
// "username" (as given, untrimmed)}, "ok": true} with "alreadyBuddy": true
// when nothing was saved, else with "pending": true and "sent": whether
// send_contact_request returned without an error.
lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> request_contact(
    NetworkService service, std::shared_ptr<MessengerServiceState> state, SecureContext context, int64_t peer_user_id,
    std::string display_name, std::string public_key, std::string identity_record_key);

// Hands the peer's pending outgoing request to the network with this
// identity's directory record key: true once at least one of the peer's
// routes took it; false, sending nothing, without such a row; else the
// failing step's text (the route lookup's with its kind, which the row
// keeps beside the text).
lumerk::Awaitable<lumerk::Result<bool, RouteFailure>> send_contact_request(NetworkService service,
                                                                           std::shared_ptr<MessengerServiceState> state,
                                                                           int64_t peer_user_id);

// Hands the answer of the peer's accepted or declined incoming request to
// the network and deletes the row once it went out: true then; false,
// sending nothing, without such a row; else the failing step's text, as
// send_contact_request's.
lumerk::Awaitable<lumerk::Result<bool, RouteFailure>> respond_to_contact_request(
    NetworkService service, std::shared_ptr<MessengerServiceState> state, int64_t peer_user_id);

// The direct event of `kind` ("contact_request", "contact_accept" or
// "contact_decline") to the peer from the context's identity, with the
// payload's JSON text as its body.
SecureEvent new_contact_control_event(const SecureContext& context, std::string_view kind, int64_t peer_user_id,
                                      std::string payload);

}  // namespace messenger
