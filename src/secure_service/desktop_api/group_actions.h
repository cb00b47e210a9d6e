// The page's group lifecycle actions: create a group, add members, remove a
// member, leave and delete. Each reads its arguments and hands them to one
// step of the group lifecycle (group_lifecycle.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <vector>

#include "src/secure_service/groups/group_lifecycle.h"

namespace messenger {

struct ActionRow;

// The ids of a `memberIds` array that count (JSON integers within the
// signed 64-bit range and decimal texts; other elements skipped), without
// ids below 1 and `own_user_id`, sorted ascending without duplicates. A
// value that is not an array gives none.
std::vector<int64_t> clean_member_ids(const nlohmann::json& ids, int64_t own_user_id);

// The rows of `group_create`, `group_add_members`, `group_remove_member`,
// `group_leave` and `group_delete`; new groups take their ids from `ids`
// (none: fresh random ids).
std::vector<ActionRow> group_action_rows(GroupIdSource ids = {});

}  // namespace messenger
