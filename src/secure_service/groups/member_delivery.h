// The hand-over of one group event to one member: the member's routes
// looked up by its key, the event sealed for that key and handed to each
// route. The group's control steps (bootstrap, manifest notices, the
// owner's answers) and the conversations' sends go through it. Writes
// nothing; what is stored per member belongs to the callers. No lock is
// held across an await.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kGroupMemberUnreachable = "Group member is not currently reachable over Lumerk.";

// Seals `event` for the member's key and hands it to each of the member's
// routes. Fails with the key text's, the route lookup's, "Group member is
// not currently reachable over Lumerk.", the sealing's or the hand-off's
// text (the lookup's with its kind). Writes nothing.
lumerk::Awaitable<lumerk::Result<void, RouteFailure>> deliver_to_group_member(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, std::string member_public_key,
    int64_t member_user_id, SecureEvent event);

}  // namespace messenger
