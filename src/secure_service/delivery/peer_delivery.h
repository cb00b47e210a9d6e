// Delivery: one event sealed for one peer and handed to every live device
// of it, one app message per private route in the order the route lookup
// gave them; the delivery rows of the events sent and their state
// (delivery_state.h); and the diagnostics' record of how the last routes
// were found.
//
// Every sender of the secure service (messages, notices, acknowledgements,
// read receipts, away replies, retries, group control, contact requests,
// transport proofs) hands its event over here: `seal_and_deliver`, or its
// two halves where the sealed bytes are needed before the routes are known.
// This folder knows nothing of conversations, contacts or groups: the
// callers find the peer's key and routes (directory/) and keep their own
// rows. It may call the record formats, the sealing, the store, the service
// state, the accounts and the network service, nothing above.
//
// Nothing here holds a lock across an await or touches a database; the
// discovery source is replaced under its own cell lock, held only for the
// store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/state/session_types.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/secure_event.h"

namespace messenger {

inline constexpr std::string_view kRecipientUnreachable = "Recipient is not currently reachable over Lumerk.";
inline constexpr std::string_view kDeliveryFailed = "Lumerk delivery failed.";

// The 32 bytes of a peer's decoded key: "Secure public key must be exactly
// 32 bytes." otherwise.
lumerk::Result<crypto::Key, std::string> peer_key_from_bytes(const std::vector<uint8_t>& bytes);

// A peer's key text (standard Base64) as its 32 bytes, or the key reader's
// text.
lumerk::Result<crypto::Key, std::string> peer_key_from_text(std::string_view text);

// Sends `envelope` over each route in turn, awaiting each send and trying
// every route whatever the earlier ones did: the number of sends the network
// accepted when at least one was; else the last failed send's text ("Lumerk
// delivery failed." when it had none); no route at all is "Recipient is not
// currently reachable over Lumerk.".
lumerk::Awaitable<lumerk::Result<uint64_t, std::string>> deliver_to_peer(std::vector<std::vector<uint8_t>> routes,
                                                                         std::vector<uint8_t> envelope,
                                                                         NetworkService network);

// Why one event was not handed over: it could not be sealed (`unsealed`),
// or no route took it.
struct HandOverFailure {
  bool unsealed = false;
  std::string text;
};

// The number of routes that took the event, or why none did.
using HandOver = lumerk::Result<uint64_t, HandOverFailure>;

// The event sealed from the context's identity key to `peer_key`, as the
// bytes of its wire envelope, or the sealing's text.
lumerk::Result<std::vector<uint8_t>, std::string> seal_for_peer(const SecureContext& context,
                                                                const crypto::Key& peer_key, const SecureEvent& event);

// The one way an event goes to a peer: no route at all is "Recipient is not
// currently reachable over Lumerk." without sealing; else the event is
// sealed for `peer_key` and handed to every route by deliver_to_peer, whose
// count or text it answers. Writes nothing; the caller keeps the delivery
// rows.
lumerk::Awaitable<HandOver> seal_and_deliver(SecureContext context, crypto::Key peer_key,
                                             std::vector<std::vector<uint8_t>> routes, SecureEvent event,
                                             NetworkService network);

// Replaces the last route discovery source with a copy of `text`.
void set_route_discovery_source(MessengerServiceState& state, std::string_view text);

}  // namespace messenger
