// Route tests: a status question sent through one of this node's allocated
// route sets and addressed to the same set's own private route (a
// loopback), or sent to an imported remote private route, whose answer (or
// its absence) is fed back into the route's statistics. The tests are
// ping validations of kind RouteTest; the routing table builds them
// (RoutingTable::build_route_tests and friends, route_tests.cpp) and its
// ping validation processor runs them.
//
// What the tests need from above the routing table (the assembly of a
// private route, the reading of a status question's result, the online
// detector, the public internet's contact methods) comes through
// RouteTestServices, which the core registers in its component directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/sequencing.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/routing_table/pings/ping_validation.h"
#include "lumerk_core/routing_table/route_spec_store/remote_private_route.h"
#include "lumerk_core/net_base/peers/rpc_stats.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

class RoutingTable;
class RouteAllocationDomain;

// Own routes' tests start before those of remote routes.
inline constexpr uint64_t kOwnRouteTestPriority = 0;
inline constexpr uint64_t kRemoteRouteTestPriority = 10;
// The most destinations a fresh route is tested with.
inline constexpr std::size_t kRouteTestDestinationCount = 3;

// What an allocated route set is to be tested for.
struct RouteTestRequest {
  RouteId route_id;
  // One test per ordering, Unordered first.
  SequenceOrderingSet orderings;
  // Keepalives run as validations that are no tests.
  bool keepalive = false;
};

// What every loopback test of a route set needs: the set's first key, its
// private route assembled for that key, and its hop count.
struct RouteLoopback {
  PublicKey public_key;
  SharedPrivateRoute private_route;
  uint64_t hop_count = 0;
};

// The sequencing a loopback test of `ordering` leaves with: PreferUnordered
// for Unordered, EnsureOrdered for Ordered.
Sequencing loopback_sequencing(SequenceOrdering ordering);
// "uno" or "ord".
std::string_view route_test_ordering_text(SequenceOrdering ordering);

// The destination of a loopback test: the route's own private route, sent
// through the same route (preferred) with `hop_count` hops, `sequencing`
// and stability Reliable.
Destination loopback_test_destination(const RouteId& route_id, SharedPrivateRoute private_route, uint64_t hop_count,
                                      Sequencing sequencing);

// A status question's result as the route tests read it.
struct RouteTestOutcome {
  enum class Kind : uint8_t {
    // Building, routing or sending failed in the RPC layer.
    RpcError,
    // Stopped before it was sent (another network result).
    NotSent,
    Answered,
    // Sent; no answer in time.
    TimedOut,
  };
  Kind kind = Kind::RpcError;
  // The error's text (RpcError) or the network result's debug form (NotSent).
  std::string text;
  // The transport of the flow the question left on, when one was recorded.
  std::optional<TransportKey> transport;
};

// What the route tests take from the layers above the routing table.
class RouteTestServices {
 public:
  virtual ~RouteTestServices() = default;
  // The private route of one of this node's allocated route keys, with the
  // set's own choice of optimisation (the store's assembly errors).
  virtual Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route(PublicKey key) = 0;
  // The result of one status question the ping validation processor asked.
  virtual RouteTestOutcome read_status_result(const PingStatusResult& result) const = 0;
  // The online detector's view of the public internet; unknown counts as
  // online.
  virtual bool public_internet_offline() const = 0;
  // The public internet's relays and contact methods, as route allocation
  // reads them; null while the domain is not there.
  virtual std::shared_ptr<const RouteAllocationDomain> public_internet_domain() const = 0;
};

// The context of one loopback test's result handler.
struct RouteLoopbackTest {
  std::vector<NodeRef> hops;
  PublicKey public_key;
  RouteId route_id;
  SequenceOrdering ordering = SequenceOrdering::Unordered;

  // The completion that hands the result to
  // RoutingTable::process_route_loopback_result with this context; it holds
  // the table weakly (a table gone drops the result).
  static PingValidationCompletion boxed_handler(std::weak_ptr<const RoutingTable> table, RouteId route_id,
                                                PublicKey public_key, std::vector<NodeRef> hops,
                                                SequenceOrdering ordering);
};

}  // namespace lumerk
