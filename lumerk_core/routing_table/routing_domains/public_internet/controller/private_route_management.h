// Private route management of the public internet domain: once a second it
// releases the node's routes that died or went stale beyond the four
// fastest of their class, queues the route tests and keepalives the others
// need, tops each of the two hop-count classes up to four unpublished
// automatic routes, tests the new routes and the remote routes in recent
// use, and hands the dead routes to the application. The domain is ready
// once each class holds two routes that were answered.
//
// A run works through PrivateRouteManagementParts: the controller binds
// them to its routing table (the route store, the table's route tests and
// ping queue, the store's allocation); tests bind their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/routing_table/pings/ping_validation.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/route_spec_store/route_tests.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// The name management's keepalive checks are queued under.
inline constexpr std::string_view kRouteKeepaliveBatchName = "RouteKeepalive";

struct PrivateRouteManagementParts {
  std::shared_ptr<RouteSpecStore> store;
  // Queues the tests of these routes (own or remote) with the priority; a
  // test that cannot be built is logged and skipped. Absent: none.
  std::function<Awaitable<void>(std::vector<RouteId> routes, Timestamp cur_ts, uint64_t priority)> build_route_tests;
  // The keepalive checks of one route's due orderings; empty when it
  // cannot be tested. Absent: none.
  std::function<Awaitable<std::vector<PingValidation>>(RouteKeepaliveCandidate route, Timestamp cur_ts,
                                                       uint64_t priority)>
      build_keepalive_checks;
  // Hands a named batch to the ping validation queue. Absent: dropped.
  std::function<void(std::string_view name, std::vector<PingValidation> checks)> enqueue_ping_validations;
  // One allocation; called with the store's allocation lock held.
  std::function<Awaitable<APIResult<AllocatedRoute>>(RouteAllocationRequest request)> allocate_route;
};

// What management allocates a route of `hop_count` hops with: LMK0,
// Reliable, PreferOrdered, both directions, automatic.
RouteAllocationRequest managed_route_request(std::size_t hop_count);

// One run at `cur_ts`. A TryAgain of an allocation is logged ("Route
// allocation unavailable: ...") and the next attempt follows; another
// error stops the allocations, and the run still tests the new routes and
// the remote ones and reports the dead routes before returning it.
Awaitable<Result<void, ErrorReport>> run_private_route_management(const PrivateRouteManagementParts& parts,
                                                                  Timestamp cur_ts);

// Two answered routes in each class (in the one class when both have the
// same hop count).
bool enough_safety_routes(const RouteHopClasses& classes, const RouteClassCounts& answered);

}  // namespace lumerk
