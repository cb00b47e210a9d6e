// Route allocation: the request, what the allocation asks of the public
// internet routing domain, and the steps of the candidate query (filter,
// latency cull, comparator) that the allocation and its tests share. The
// allocation itself is RouteSpecStore::allocate_route (route_allocation.cpp);
// the order of the hops is the hop-order search's (hop_order.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/net_base/types/sequencing.h"
#include "lumerk_core/routing_table/node_refs/get_nodes.h"
#include "lumerk_core/net_base/routes/direction.h"
#include "lumerk_core/net_base/routes/safety_spec.h"

namespace lumerk {

class Crypto;
class RoutingTable;
class RouteSpecStoreCache;

// The longest route whose directions hold Inbound: a private route carries
// at most three hop signatures beside its first hop.
inline constexpr std::size_t kMaxInboundRouteHopCount = 4;

struct RouteAllocationRequest {
  // One route key pair per kind; must not be empty.
  std::vector<CryptoKind> crypto_kinds;
  Stability stability = Stability::Reliable;
  Sequencing sequencing = Sequencing::PreferUnordered;
  std::size_t hop_count = 1;
  DirectionSet directions;
  // Never a hop, nor a relay of a hop.
  std::vector<NodeId> avoid_nodes;
  // The system, not the application, asked for the route.
  bool automatic = false;
};

// The new route set's public keys (one per kind, in key order) and its id.
struct AllocatedRoute {
  std::vector<PublicKey> keys;
  RouteId id;
};

// What the allocation reads of the public internet routing domain. Every
// call takes the domain's own locks briefly; none reaches back into the
// route store.
class RouteAllocationDomain {
 public:
  virtual ~RouteAllocationDomain() = default;
  // The node ids of this node's current relays there.
  virtual std::vector<NodeIdGroup> relay_node_ids() const = 0;
  // Whether peer A reaches peer B by some contact method, with every
  // protocol type and address type allowed and signalling allowed.
  virtual bool has_contact_method(const SharedPeerInfo& a, const SharedPeerInfo& b, Sequencing sequencing) const = 0;
  // The relay-candidate test with the domain's relay-selection parameters
  // as they are now: responsive, only in the public internet, long-lived
  // protected connections, relaying, not relayed through this node, our
  // envelope versions, a direct dial info we reach with a steady transport,
  // and no address block of ours.
  using RelayCandidateTest = std::function<bool(const BucketEntrySnapshot& entry)>;
  virtual RelayCandidateTest relay_candidate_test() const = 0;
};

// What an allocation works with beside its request.
struct RouteAllocationContext {
  std::shared_ptr<const RoutingTable> routing_table;
  std::shared_ptr<const RouteAllocationDomain> domain;
  // Makes the route keys (LMK0).
  std::shared_ptr<const Crypto> crypto;
  std::size_t max_route_hop_count = internal_config().network.rpc.max_route_hop_count;
  // The hop-order search's random start of its relaxed levels; absent:
  // the toolkit's.
  std::function<uint32_t()> draw;
};

namespace route_allocation {

// The part of `n` filtered candidates the latency cull removes: the whole
// part of n × (1 − 0.8) in single precision.
std::size_t latency_cull_count(std::size_t n);

// Removes the slowest candidates (those without latency figures first) so
// that max(n − latency_cull_count(n), hop_count) remain, in their order.
void latency_cull(std::vector<get_nodes::Snapshot>& candidates, std::size_t hop_count);

// The allocation's candidate filter: peers at least Unreliable that are not
// our relays, carry an id of every requested kind and none to avoid, have a
// public internet peer info and no local network one that can carry the
// sequencing, route ("ROUT"), share no address with us and have no relay
// to avoid.
struct CandidateFilterInputs {
  SharedPeerInfo own_peer_info;
  std::vector<NodeIdGroup> own_relays;
  std::vector<CryptoKind> crypto_kinds;
  std::vector<NodeId> avoid_nodes;
  Sequencing sequencing = Sequencing::PreferUnordered;
};
get_nodes::EntryFilter candidate_filter(CandidateFilterInputs inputs);

// Ascending: no route through the peer failed its test in the last
// kRouteHopFailureMemoryUs before `cur_ts` (such a peer ranks after every
// other, yet stays a candidate), fewer allocated sets of this hop count
// using the peer, sharing no address block with us or our relays, Reliable
// before Unreliable, then by stability (Reliable: earliest steady answer,
// else earliest added; LowLatency: lowest tm90 latency, those without
// last).
using CandidateCompare = std::function<bool(const get_nodes::Snapshot& a, const get_nodes::Snapshot& b)>;
CandidateCompare candidate_compare(const RouteSpecStoreCache& cache, SharedPeerInfo own_peer_info, Stability stability,
                                   std::size_t hop_count, Timestamp cur_ts);

}  // namespace route_allocation

}  // namespace lumerk
