// The buddy-list window's four lists: the roster with presence, the pending
// contact requests, the block list and the groups (groups/group_list.h) are
// each one service's answer.
#pragma once

#include <vector>

namespace messenger {

struct ActionRow;

// The rows of `roster`, `groups`, `contact_requests` and `blocked_users`.
std::vector<ActionRow> list_action_rows();

}  // namespace messenger
