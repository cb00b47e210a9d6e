// The one step that commits a change of a group's members once the caller
// has written it to the history database (a new group, members added, a
// member removed): the owner's manifest published (or the change undone),
// the new members' bootstraps queued, the other members told.
//
// Database steps run on the blocking pool; no lock is held across an await.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// What the change undoes when its manifest is not published.
using MembershipUndo = std::function<lumerk::Result<void, std::string>()>;

// Publishes the group's manifest; when that fails, runs `undo` and fails
// with the publication's text (the undo's when its database cannot be
// opened). Then queues a bootstrap of the new revision for each member in
// `added` (the first failure's text) and sends the manifest notices, whose
// failure does not fail the change: it is written as one line after
// `notice_line`, or dropped when that is empty.
lumerk::Awaitable<lumerk::Result<void, std::string>> commit_membership_change(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t group_id, MembershipUndo undo,
    std::vector<int64_t> added, std::string notice_line);

}  // namespace messenger
