// The group lifecycle: creating a group, adding members, removing a member,
// leaving and deleting. Only the owner changes a group; after each change
// it publishes the new manifest, queues the new members' bootstrap and
// sends the manifest notices. When the publication fails, the local change
// is undone by compensating writes (a deletion undoes nothing).
//
// No lock protects a group: two steps on one group may interleave, and
// each writes the revision it read at its start plus 1. The database steps
// run on the blocking pool; no lock is held across an await.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kGroupNameLength = "Group name must be between 1 and 80 characters.";
inline constexpr std::string_view kCreateMemberCount = "Select between 1 and 20 buddies for the group.";
inline constexpr std::string_view kAddMemberNone = "Select at least one buddy to add.";
inline constexpr std::string_view kCreateMemberNotBuddy = "Every group member must already be a local buddy.";
inline constexpr std::string_view kAddMemberNotBuddy = "Every added group member must already be an accepted buddy.";
inline constexpr std::string_view kMemberBlocked = " is blocked and cannot be added to a group.";
inline constexpr std::string_view kGroupNotActive = "This group is no longer active on this device.";
inline constexpr std::string_view kOnlyOwnerAdds = "Only the group owner can add members.";
inline constexpr std::string_view kOnlyOwnerRemoves = "Only the group owner can remove members.";
inline constexpr std::string_view kOnlyOwnerDeletes = "Only the group owner can delete this group.";
inline constexpr std::string_view kOwnerCannotRemoveSelf = "The group owner cannot remove themselves.";
inline constexpr std::string_view kNotActiveMember = "That identity is not an active member of this group.";
inline constexpr std::string_view kOwnerMustDelete = "The group owner must delete the group instead of leaving it.";
inline constexpr std::string_view kOwnerIdentityUnavailable = "Group owner identity is unavailable locally.";
// A group holds the owner and at most 20 others.
inline constexpr int64_t kGroupMemberLimit = 21;
inline constexpr int64_t kNewGroupMaxMembers = 20;

// Where a new group's id comes from: by default the low 53 bits of a fresh
// random UUID.
using GroupIdSource = std::function<int64_t()>;

// A step's JSON answer or its failure text.
using GroupStep = lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>>;
using RouteStep = lumerk::Awaitable<lumerk::Result<nlohmann::json, RouteFailure>>;

// The member ids each step takes are ascending without duplicates, none
// below 1; the signed-in account's own id among them is left out.

// A new group of `name` (white space at either end dropped) with the
// signed-in account as owner and `member_ids` as members, its id from
// `ids` (none: a fresh random id): {"group": {"id" (the decimal text),
// "memberCount", "name", "ownerUserId", "role"}, "ok": true,
// "pendingBootstrapCount"}.
GroupStep create_group(std::shared_ptr<MessengerServiceState> state, NetworkService network, std::string name,
                       std::vector<int64_t> member_ids, GroupIdSource ids = {});

// The buddies of `member_ids` not yet active members added: {"added",
// "ok": true, "pendingBootstrapCount"}.
GroupStep add_group_members(std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t group_id,
                            std::vector<int64_t> member_ids);

// {"ok": true} once `member` is no longer an active member.
GroupStep remove_group_member(std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t group_id,
                              int64_t member);

// {"ok": true} once the owner was told and the group is left here (at once
// when it is no longer active here); a failure to reach the owner keeps the
// route lookup's kind.
RouteStep leave_group(std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t group_id);

// {"ok": true} once the deleted manifest is published and the group marked
// deleted here.
GroupStep delete_group(std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t group_id);

}  // namespace messenger
