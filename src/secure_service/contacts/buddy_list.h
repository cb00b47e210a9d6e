// The trust store's checks of a peer: whether an incoming sender is a buddy
// with the same key, whether an identity is blocked (the one definition:
// a buddy row with `blocked` set, or a blocked requester found by user id
// or, when the caller knows it, by key text), the gate in front of every
// outgoing direct event that also finds the buddy's routes, and the name a
// buddy is shown under. None of them writes.
//
// read_buddy_state, is_contact_blocked and shown_buddy_name are blocking
// (one history-database connection per call): callers on the runtime run
// them on the blocking pool. check_buddy runs its database steps there and closes its connection
// before it awaits the route lookup. Lock order: the context cell only,
// taken alone to copy the signed-in identity; no lock is held across an
// await or a database call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kBuddyKeyConflict =
    "Incoming direct message used a different public key than the saved buddy identity.";
inline constexpr std::string_view kReadBuddyStateFailed = "Could not read local buddy state: ";
inline constexpr std::string_view kNotAcceptedBuddy = "This identity is not an accepted buddy yet.";
inline constexpr std::string_view kBuddyBlocked = "This identity is blocked.";
inline constexpr std::string_view kBuddyNotPinned = "This buddy is missing from the local trust store.";
inline constexpr std::string_view kBuddyPinMismatch =
    "Saved buddy identity does not match the pinned encryption identity.";

// An accepted, unblocked buddy whose saved key is the pinned one, with the
// routes to its devices.
struct BuddyRoute {
  std::string username;
  std::vector<uint8_t> public_key;  // 32 bytes
  std::vector<std::vector<uint8_t>> routes;
  uint64_t rendezvous_records = 0;
  std::string route_discovery_source = std::string(kDhtRouteDiscoverySource);
};

// True for a buddy of the context's account saved with exactly
// `sender_public_key` (text for text) and not blocked; false without a
// buddy row or when it is blocked; the key-conflict text when the saved key
// text differs, blocked or not.
lumerk::Result<bool, std::string> read_buddy_state(MessengerServiceState& state, const SecureContext& context,
                                                   int64_t peer_user_id, std::string_view sender_public_key);

// Whether the identity is blocked for the context's account. Every failure
// (the database cannot be opened or read) answers false.
bool is_contact_blocked(MessengerServiceState& state, const SecureContext& context, int64_t peer_user_id,
                        std::optional<std::string_view> public_key = std::nullopt);

// The gate in front of an outgoing direct event, in this order: a buddy
// row, not blocked, pinned, pinned with the saved key text, a readable key,
// then the routes the rendezvous lookup finds for the peer under the saved
// key text, its failure texts unchanged (and the lookup's kind with its
// own). Only the lookup writes (the peer's device cache and directory
// pointer); a refusal reads no record.
lumerk::Awaitable<lumerk::Result<BuddyRoute, RouteFailure>> check_buddy(std::shared_ptr<MessengerServiceState> state,
                                                                        NetworkService service, int64_t peer_user_id);

// The name a buddy is shown under: its alias unless that is empty after
// trimming, else its user name.
std::string_view buddy_display_name(std::string_view alias, std::string_view username);

// The name of an offline buddy whose row cannot be read.
inline constexpr std::string_view kUnnamedBuddy = "Buddy";

// The name the signed-in account's buddy is shown under, read from its row;
// "Buddy" when nobody is signed in or the row cannot be read. Blocking.
std::string shown_buddy_name(MessengerServiceState& state, int64_t peer_user_id);

}  // namespace messenger
