// A private route of the application's own: a new route set for both
// directions, never automatic, allocated under the store's allocation lock,
// tested once end to end (a loopback through itself and up to three direct
// destinations through it, all asked together), then assembled per key with
// its inner hops named by node id, exported as one blob and marked
// published. The application gets the set's id and the blob.
//
// A set the flow made and then failed with (a failed, impossible or broken
// test, a missing secret, an assembly or export error) is released before
// the flow returns, and it is never listed in the dead-route report: its
// id never reached the application. A test that failed is remembered
// against every hop of the set, as a failed loopback test is.
//
// Locks: the allocation lock is held across the allocation only; the store's
// cache lock only inside the store's look-ups, never across a wait; a hop
// entry's write lock only for its own update.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/routing_table/route_spec_store/route_allocation.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// What the application asks of its route.
struct PrivateSpec {
  // Empty: LMK0 alone (the API fills it in).
  std::vector<CryptoKind> crypto_kinds;
  // 0: the configured default (the API fills it in).
  uint64_t hop_count = 0;
  Stability stability = Stability::Reliable;
  Sequencing sequencing = Sequencing::PreferOrdered;

  // "PrivateSpec { crypto_kinds: [LMK0], hop_count: 2, stability: Reliable,
  // sequencing: PreferOrdered }"
  std::string debug_text() const;
};

// What the application gets: the route set's id and its blob.
struct CustomPrivateRoute {
  RouteId route_id;
  std::vector<uint8_t> blob;
};

// One status question of the test.
using CustomRouteStatusCall = std::function<Awaitable<RPCResult<StatusOutcome>>(Destination destination)>;
// The blob of the assembled routes.
using CustomRouteBlobExport = std::function<APIResult<std::vector<uint8_t>>(const std::vector<SharedPrivateRoute>&)>;

struct CustomRouteFlowParts {
  // The routing table, the public internet and the crypto component.
  RouteAllocationContext allocation;
  CustomRouteStatusCall status;
  // Absent: export_private_route_blob.
  CustomRouteBlobExport export_blob;
  // The core's log key for the flow's end line.
  std::string log_key;
};

// The flow. `spec` comes completed (kinds not empty and supported, hop count
// not 0). Its end writes the DEBUG line of `recorder` with the outcome and
// marks it finished. Errors: the allocation's unchanged; TryAgain "allocated
// route failed to test" / "allocated route could not be tested"; Internal "no
// best key to test allocated route"; a test question's RPC error as an API
// error; InvalidTarget "route id does not exist" when the set went before
// its export; the secret look-up's, the assembly's and the export's errors;
// InvalidTarget "route does not exist" when it went before it was marked
// published.
Awaitable<APIResult<CustomPrivateRoute>> new_custom_private_route_flow(std::shared_ptr<RouteSpecStore> store,
                                                                       CustomRouteFlowParts parts, PrivateSpec spec,
                                                                       DurationRecorder recorder);

}  // namespace lumerk
