// The local user's edits of the buddy list: alias and category, the mute
// of a direct conversation, removal, blocking a buddy or a pending
// requester, unblocking, and the list of everything blocked. Each works on
// the signed-in account, touches only the buddy, request and blocked-
// identity tables, tells no peer, and answers the JSON object its action
// returns to the page. Statements commit one by one: when a later statement
// of an operation fails, the earlier ones stay applied.
//
// Blocking (one history-database connection at a time): callers on the
// runtime run these on the blocking pool. Lock order: the context cell
// only, taken alone to copy the signed-in identity.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::size_t kMaxAliasChars = 64;
inline constexpr std::size_t kMaxCategoryChars = 32;
inline constexpr std::string_view kDefaultCategory = "Buddies";
inline constexpr std::string_view kBuddyNotListed = "That buddy is not present in the local buddy list.";
inline constexpr std::string_view kRequestNotPending = "That incoming contact request is no longer pending.";

using ManagementAnswer = lumerk::Result<nlohmann::json, std::string>;

// Stores the trimmed alias cut to 64 characters and the trimmed category
// cut to 32 ("Buddies" when empty) on an unblocked buddy: {"alias",
// "category", "ok"}.
ManagementAnswer update_contact_details(MessengerServiceState& state, int64_t peer_user_id, std::string_view alias,
                                        std::string_view category);

// {"forever": muted, "muted": muted, "mutedUntil": null, "ok": true}; a peer
// that is no buddy changes nothing.
ManagementAnswer set_conversation_mute(MessengerServiceState& state, int64_t peer_user_id, bool muted);

// Deletes the buddy row only: requests, blocked identities, the pin and the
// history stay. {"ok": true}.
ManagementAnswer remove_contact(MessengerServiceState& state, int64_t peer_user_id);

// Flags the buddy blocked, keeping its alias, category and mute.
ManagementAnswer block_contact(MessengerServiceState& state, int64_t peer_user_id);

// Clears the buddy's flag, then forgets the blocked requester.
ManagementAnswer unblock_contact(MessengerServiceState& state, int64_t peer_user_id);

// Blocks the sender of an incoming pending request: its name and key go to
// the blocked identities, a buddy row of it is flagged, and its requests in
// both directions are deleted.
ManagementAnswer block_pending_request(MessengerServiceState& state, int64_t peer_user_id);

// {"ok": true, "users": [{"id", "username"}, ...]}: blocked buddies and
// blocked requesters by name without regard to case, a pair of id and name
// in both tables once.
ManagementAnswer blocked_contact_list(MessengerServiceState& state);

}  // namespace messenger
