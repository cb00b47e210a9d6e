// The owner's pushes of a published group manifest, and its processing of
// members' requests to leave. A notice is one "group_manifest" event (the
// record key and the manifest) sent, with one wire id, to every member the
// manifest lists but the signed-in user; each member's outcome goes to the
// bootstrap queue, whose retry pass sends the notice again to queued
// members it missed. A partial delivery is never an error.
//
// Both run on the runtime, members served one after another; database
// steps go to the blocking pool, each on a connection of its own. No lock
// is held across an await; the context cell is locked alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/groups/manifest_record.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kNotActiveGroupOwner = "This device is not the active owner of that group.";
inline constexpr std::string_view kOwnerCannotLeave = "Owner cannot leave its own group through a member request.";

// Sends the notice of `published` to each other member of its manifest, in
// the manifest's order, and records each outcome in the bootstrap queue
// (the recording's own result ignored). Members not reached are named on
// one "[Secure] group manifest partial delivery: " line ("name: error"
// joined by "; "). Fails only with the context's text or "Could not encode
// group manifest notice: " and the cause.
lumerk::Awaitable<lumerk::Result<void, std::string>> send_group_manifest_notices(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, PublishedGroupManifest published);

// The owner's processing of a member's request to leave: on the group's
// active owner device, for a member other than the owner, marks the member
// inactive, drops its bootstrap rows, raises the revision (each committed
// at once, on one connection), publishes the manifest and sends its
// notices. A member that was not active changes nothing. Started detached
// with no result: the first failure ends it with one "[Secure] group leave
// processing failed: " line and keeps what had been committed.
lumerk::Awaitable<void> group_leave_task(std::shared_ptr<MessengerServiceState> state, NetworkService service,
                                         int64_t group_id, int64_t member_user_id);

}  // namespace messenger
