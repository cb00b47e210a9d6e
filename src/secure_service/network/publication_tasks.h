// The publication runs that the sign-in and the sign-out start: the
// background publication of a newly signed-in identity, and the offline
// record this device leaves in its own rendezvous record when it signs out
// or quits (publish_offline_rendezvous_record, of the network service:
// stop_network.h).
//
// Neither fails its caller: the background run writes its failure to
// standard error, the offline record's failures are dropped. Locks: none of
// their own; the service state's cells are taken alone and briefly, the
// vault is read on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumerk_tools/asio.h"
#include "src/lumerk_service/network_service.h"
#include "src/lumerk_service/stop_network.h"  // the offline record the sign-out leaves
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kBackgroundPublicationPending =
    "[Secure] background identity rendezvous publication pending: ";

// After a sign-in or sign-up, with the route blob the service held when the
// task was started (none without a route): one run of
// publish_identity_directory. A failure: kBackgroundPublicationPending and
// its text on standard error, and false (true otherwise).
lumerk::Awaitable<bool> publish_identity_task(std::shared_ptr<MessengerServiceState> state,
                                              std::optional<std::vector<uint8_t>> route_blob, NetworkService service);

}  // namespace messenger
