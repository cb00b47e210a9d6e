// This device's copy of the signed-in account's groups: one local_groups row
// per group and one local_group_members row per member. The two readers
// every group operation goes through, and the per-group mute switch.
//
// A group row's flags: `deleted` (the owner deleted the group), `left_locally`
// (the account is no longer in it), `muted` (written by set_group_mute only;
// manifest acceptance never changes it). A group is active on this device
// while neither `deleted` nor `left_locally` is set; the readers return
// deleted and left groups too and leave that decision to their callers.
// Members are never deleted: `active` 0 marks a former member.
//
// Blocking (one history-database connection per call): callers on the
// runtime run these on the blocking pool. Lock order: the context cell only,
// taken alone to copy the signed-in identity.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/store/group_rows.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

struct MessengerServiceState;

inline constexpr std::string_view kGroupNotFound = "That group does not exist on this device.";

// The signed-in account's id and a history-database connection of its own,
// or the context's or the opening's text.
struct GroupAccountStep {
  int64_t account = 0;
  std::unique_ptr<Connection> connection;
};
lumerk::Result<GroupAccountStep, std::string> begin_group_step(MessengerServiceState& state);

// The signed-in account's row of the group, whatever its flags; "That group
// does not exist on this device." without one, or "Could not read local
// group state: " and the cause.
lumerk::Result<LocalGroupState, std::string> read_group_state(MessengerServiceState& state, int64_t group_id);

// The group's active members: the owner first, then by user name without
// regard to case. A group without active members (or without a row) gives
// an empty list. Fails with "Could not prepare local group member query: ",
// "Could not read local group members: " (binding) or "Could not read local
// group member: " (a row) and the cause, returning no row.
lumerk::Result<std::vector<LocalGroupMember>, std::string> read_group_members(MessengerServiceState& state,
                                                                              int64_t group_id);

// The same two readers for `account_user_id` on an open connection.
lumerk::Result<LocalGroupState, std::string> read_group_state(Connection& db, int64_t account_user_id,
                                                              int64_t group_id);
lumerk::Result<std::vector<LocalGroupMember>, std::string> read_group_members(Connection& db, int64_t account_user_id,
                                                                              int64_t group_id);

// Sets `muted` (and `updated_at`) of the group's row and answers
// {"forever": muted, "muted": muted, "mutedUntil": null}: group mutes never
// end by themselves. A group without a row changes nothing and gets the
// same answer. Fails with "Could not update local group mute: " and the
// cause.
lumerk::Result<nlohmann::json, std::string> set_group_mute(MessengerServiceState& state, int64_t group_id, bool muted);

}  // namespace messenger
