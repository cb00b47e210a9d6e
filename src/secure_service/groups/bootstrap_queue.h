// The owner's queue of members that still have to receive a group's
// manifest: one local_group_bootstrap_delivery row per (account, group,
// member). A row is pending while `delivered_at` is NULL and due when it is
// pending and `next_attempt_at` is NULL or not later than now; a failed
// notice makes it due again 30 seconds later, without any attempt limit.
// Re-queueing returns any row to pending and due with its counters cleared.
// The retry pass has no task of its own: the page heartbeat runs it.
//
// The readers and writers are blocking (one history-database connection per
// call); the pass runs on the runtime with its database steps on the
// blocking pool, each on a connection of its own closed before it sends.
// Lock order: the context cell only, taken alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// A failed notice is tried again this many seconds later.
inline constexpr int64_t kGroupBootstrapRetrySeconds = 30;
// At most this many scalar values of a failure text are kept.
inline constexpr std::size_t kGroupBootstrapErrorScalars = 300;
// At most this many due rows are served by one pass.
inline constexpr int64_t kGroupBootstrapPassRows = 20;

// Makes the member pending and due now for `required_revision`. Fails with
// the context's or the database's opening text, or "Could not queue group
// bootstrap delivery: " and the cause.
lumerk::Result<void, std::string> queue_group_bootstrap_delivery(MessengerServiceState& state, int64_t group_id,
                                                                 int64_t peer_user_id, int64_t required_revision);

// The group's members with a pending row. Fails with "Could not prepare
// pending group bootstrap query: ", "Could not read pending group bootstrap
// state: " (binding) or "Could not read pending group bootstrap member: "
// (a row) and the cause.
lumerk::Result<std::set<int64_t>, std::string> pending_group_bootstrap_members(MessengerServiceState& state,
                                                                               int64_t group_id);

// The number of the group's pending rows. Fails with "Could not count
// pending group bootstrap deliveries: " and the cause.
lumerk::Result<int64_t, std::string> count_pending_group_bootstrap(MessengerServiceState& state, int64_t group_id);

// Records one notice sent to the member: delivered ends the row (the
// attempt counted, the next attempt and the error cleared); failed counts
// the attempt, sets the next one 30 s after now and keeps the first 300
// scalar values of `error` (NULL without one). A member without a pending
// row changes nothing. Fails with "Could not inspect pending group
// bootstrap delivery: ", "Could not mark group bootstrap delivered: " or
// "Could not update group bootstrap retry state: " and the cause.
lumerk::Result<void, std::string> record_group_bootstrap_attempt(MessengerServiceState& state, int64_t group_id,
                                                                 int64_t peer_user_id, bool delivered,
                                                                 std::optional<std::string> error);
// The same at the given time (whole seconds since the epoch).
lumerk::Result<void, std::string> record_group_bootstrap_attempt_at(MessengerServiceState& state, int64_t group_id,
                                                                    int64_t peer_user_id, bool delivered,
                                                                    std::optional<std::string> error,
                                                                    int64_t now_seconds);

// One pass over at most 20 due rows, least recently updated first, the
// pairs collected before any is served. A row whose group is gone here
// ("That group does not exist on this device."), is deleted or left, is
// not owned by the account or has no published record, or whose member is
// no longer active, is deleted without sending; every other row is sent
// the current manifest's notice and its outcome recorded. A failed
// delivery is recorded and the pass goes on; any other failure (reading
// the queue, the group or the member, building or encoding the notice,
// recording the outcome) ends the pass with its text and leaves the rows
// not yet reached as they were. Without a signed-in identity it does
// nothing.
lumerk::Awaitable<lumerk::Result<void, std::string>> group_bootstrap_retry_pass(
    std::shared_ptr<MessengerServiceState> state, NetworkService service);
// The same with "now" (for the due test and the recorded outcomes) given.
lumerk::Awaitable<lumerk::Result<void, std::string>> group_bootstrap_retry_pass_at(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, int64_t now_seconds);

}  // namespace messenger
