// The page's group lifecycle actions: create a group, add members, remove a
// member, leave and delete. Only the owner changes a group; after each
// change it publishes the new manifest, queues the new members' bootstrap
// and sends the manifest notices. When the publication fails, the local
// change is undone by compensating statements (a deletion undoes nothing).
//
// No lock protects a group: two actions on one group may interleave, and
// each writes the revision it read at its start plus 1. The database steps
// run on the blocking pool; no lock is held across an await.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace messenger {

class ActionTable;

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

// The ids of a `memberIds` array that count (JSON integers within the
// signed 64-bit range and decimal texts; other elements skipped), without
// ids below 1 and `own_user_id`, sorted ascending without duplicates. A
// value that is not an array gives none.
std::vector<int64_t> clean_member_ids(const nlohmann::json& ids, int64_t own_user_id);

// Where a new group's id comes from: by default the low 53 bits of a fresh
// random UUID.
using GroupIdSource = std::function<int64_t()>;

// Installs `group_create`, `group_add_members`, `group_remove_member`,
// `group_leave` and `group_delete` in `table`; new groups take their ids
// from `ids` (none: fresh random ids).
void install_group_actions(ActionTable& table, GroupIdSource ids = {});

}  // namespace messenger
