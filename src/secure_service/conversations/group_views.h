// What the rest of the messenger reads about one group: the page a group
// conversation's chat window polls, the membership check the incoming
// dispatcher applies to every group event that is not a manifest notice,
// and the list of the other members with their safety codes for the group
// safety-code dialog.
//
// Blocking (each step opens its own history-database connection): callers
// on the runtime run these on the blocking pool. Lock order: the context
// cell and the typing cell, each taken alone and never across a database
// call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace messenger {

struct MessengerServiceState;
struct SecureContext;
struct ConversationView;

inline constexpr std::string_view kNoLongerGroupMember = "This identity is no longer a member of the group.";
inline constexpr std::string_view kReadGroupSenderStateFailed = "Could not read local group sender state: ";

// The history page of the group conversation after sequence number `after`,
// with "ok" (true), "group" ({"id" (decimal text), "members", "name",
// "ownerUserId", "role"}), "typingUsers" and "mute" ({"forever", "muted",
// "mutedUntil": null}) set over it. Each member is {"bootstrapPending",
// "id", "role", "username"}, one per active member, owner first; no public
// key is shown. Refuses an unknown group ("That group does not exist on
// this device."), a deleted or left one ("This group is no longer active
// on this device.") and a group whose active members leave out the
// signed-in account ("This identity is no longer a member of the group.").
lumerk::Result<ConversationView, std::string> group_conversation_page(MessengerServiceState& state, int64_t group_id,
                                                                      int64_t after);

// True only when the context's account has the group's row with neither
// `deleted` nor `left_locally` set and `sender_user_id` has an active member
// row in it; the member table is not read for an inactive group. Fails with
// the opening's text, "Could not read local group state: " or "Could not
// read local group sender state: " and the cause.
lumerk::Result<bool, std::string> read_group_sender_state(MessengerServiceState& state, const SecureContext& context,
                                                          int64_t group_id, int64_t sender_user_id);

// {"members", "ok": true}: one element per active member other than the
// signed-in account, in member order. Each member's stored key is pinned on
// first use; the element is {"fingerprint", "id", "safetyCode", "username",
// "verified"} from the pin, or {"id", "missingIdentity": true, "username",
// "verified": false} when pinning failed (the failure's text is dropped).
// An unknown group gives an empty list.
lumerk::Result<nlohmann::json, std::string> group_security_view(MessengerServiceState& state, int64_t group_id);

}  // namespace messenger
