// The receiving side of the contact handshake: the control events a peer
// sends to this identity ("contact_request", and the answers
// "contact_accept" and "contact_decline" to a request sent from here), and
// the list of the requests that wait for an answer in either direction.
//
// A request is stored for the user's decision (or as accepted at once when
// the sender already is an unblocked buddy with the same key), never
// reviving a decision already taken; an acceptance of a pending outgoing
// request pins the sender's key and makes it a buddy; a decline removes
// the outgoing request. Traffic of a blocked identity, and answers that
// match no pending request, are consumed without a trace or an answer;
// forged or foreign traffic is refused with a text, which the incoming
// dispatcher files with the message in the quarantine. At most
// kMaxPendingIncomingRequests incoming requests wait for the user: a new
// one past the bound deletes the oldest waiting ones (with the directory
// pointers of those requesters that are no buddies).
//
// Nothing runs in a transaction: each step opens its own history-database
// connection and commits by itself, so a failure leaves the earlier steps
// applied (the buddy row of an acceptance, the directory pointer of a
// request). Blocking; called on the incoming dispatcher's task or, for the
// list, on the blocking pool. Lock order: the context cell, taken alone to
// copy the signed-in identity, and the list's kept key fingerprints, taken
// alone to write or keep one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

struct ContactRequestPayload;

inline constexpr int64_t kMaxPendingIncomingRequests = 200;

inline constexpr std::string_view kContactControlMisaddressed =
    "Contact control message was addressed to a different account.";
inline constexpr std::string_view kIncomingRequestPinConflict =
    "Incoming contact request conflicts with an already pinned identity key.";
inline constexpr std::string_view kIncomingAcceptanceWrongKey =
    "Incoming contact acceptance used the wrong identity key.";

// Applies a received direct control event with the key text of the
// envelope that carried it: true when it was consumed (also when it was
// ignored), false for an event of another conversation type or kind, else
// the refusal's or the failed step's text.
lumerk::Result<bool, std::string> handle_contact_control(MessengerServiceState& state, const SecureContext& context,
                                                         std::string_view sender_public_key, const SecureEvent& event);

// Stores a received request under `status` ("pending" or "accepted"): the
// payload's form, the sender's key (readable, and the pinned one if the
// sender is pinned), then the sender's identity-directory pointer and the
// incoming row. A row the user already answered keeps its status and due
// time; every row takes the new id, name, key and record key, keeps its
// creation time and last hand-over and loses its error.
lumerk::Result<void, std::string> save_incoming_contact_request(
    MessengerServiceState& state, const SecureContext& context, std::string_view sender_public_key,
    const SecureEvent& event, const ContactRequestPayload& payload, std::string_view status);

// {"ok": true, "users": [{"direction", "fingerprint", "id", "lastError",
// "sent", "username"}, ...]}: the signed-in account's pending requests,
// incoming before outgoing, each by name without regard to case, as the
// compact JSON text the page receives (byte for byte what nlohmann-json
// writes for the same object, members in ascending key order). The list
// is polled while it may hold its cap of rows, so it is written as text
// without building an object. A stored key that does not read fails the
// whole list with the key's text.
lumerk::Result<std::string, std::string> pending_contact_list(MessengerServiceState& state);

}  // namespace messenger
