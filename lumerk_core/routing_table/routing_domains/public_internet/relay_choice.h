// What relays the public internet needs and which entries can serve: the
// relay requirements of a domain's state, the filter an entry must pass to
// relay for us, the order of candidates (fastest first), the random pick
// among the fastest, a relay's rank among the candidates, and the compiler
// that turns accepted relays into a relay compilation. Plain computations
// over copies (entry snapshots, a detail read under its lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "lumerk_core/routing_table/routing_domains/routing_domain_detail.h"
#include "lumerk_core/routing_table/routing_table_inner.h"

namespace lumerk {

// Entries that answered less than this long before their protected
// connections dropped do not relay.
inline constexpr TimestampDuration kRelayProtectedLifetimeThresholdUs = 20'000'000;
// A relay is compared with the candidates when more than this has passed
// since its last comparison.
inline constexpr TimestampDuration kRelayOptimizationIntervalUs = 10'000'000;
// A relay ranked below this is replaced.
inline constexpr float kRelayOptimizationPercentile = 66.0f;
// New relays come from the fastest 15 % of the candidates.
inline constexpr float kRelaySelectionPercentile = 85.0f;

// The transports, orderings and NAT keepalives the detail's dial info
// leaves uncovered. A detail's dial info covers its transport only when
// directly reachable and in a family without NAT; a full-cone one always
// needs its mapping kept alive.
SharedRelayRequirements compute_relay_requirements(const RoutingDomainDetail& detail);

// Whether an entry can relay for us, from our state of one run.
struct RelayCandidateFilter {
  SharedPeerInfo own_peer_info;
  uint32_t ip6_prefix_size = 0;
  ProtocolTypeSet outbound_protocols;
  AddressTypeSet address_types;

  // Under the detail's lock: our current peer info and network
  // configuration.
  static RelayCandidateFilter of(const RoutingDomainDetail& detail, uint32_t ip6_prefix_size);

  // Responsive, only in the public internet, long-lived protected
  // connections, a relaying peer that we do not relay, speaking our
  // envelope versions, with a directly reachable dial info we can use whose
  // transport answers steadily, and in no address block of ours.
  bool matches(const BucketEntrySnapshot& entry) const;
};

// Reliable before Unreliable; with latency statistics before without; then
// the lower latency tm90 first.
bool relay_candidate_before(const BucketEntrySnapshot& a, const BucketEntrySnapshot& b);

using RelayCandidates = std::vector<std::shared_ptr<const BucketEntrySnapshot>>;
// A random 32-bit draw (the toolkit's thread-local one in use).
using RelayDraw = std::function<uint32_t()>;

// One of the fastest candidates that pass the filter and hold none of the
// excluded ids: drawn among the first floor((n - 1) * (100 - percentile) /
// 100) + 1 of the n in candidate order.
std::optional<NodeRef> pick_fast_candidate(const RelayCandidates& candidates, const std::set<NodeId>& excluded,
                                           const RelayCandidateFilter& filter, float percentile,
                                           const RelayDraw& draw = {});

// Where the relay stands among the candidates that pass the filter:
// percentile 100 for the fastest.
struct RelayRank {
  float percentile = 0.0f;
  std::size_t position = 0;
  std::size_t count = 0;
};
std::optional<RelayRank> rank_relay(const NodeId& relay_id, const RelayCandidates& candidates,
                                    const RelayCandidateFilter& filter);

// Accepts relays in turn while they cover a transport still needed; every
// relay's pings keep its first dial info of each low-level protocol and
// those behind our NAT keepalives.
class RelayCompiler {
 public:
  explicit RelayCompiler(SharedRelayRequirements requirements);

  // Fills the relay's dial info details and pings; true when it covers a
  // transport no earlier relay did (it is kept), false otherwise. The
  // keepalives its pings cover count as covered either way.
  bool add_relay(RoutingDomainRelay relay);
  // None while an ordering or a keepalive is uncovered.
  std::optional<RelayCompilation> finish() const;

  bool needs_more() const { return !remaining_transports_.empty() || !remaining_keepalives_.empty(); }

 private:
  std::vector<RoutingDomainRelay> relays_;
  SharedRelayRequirements requirements_;
  std::set<ProtocolAddressType> remaining_transports_;
  std::set<OrderingAddressType> remaining_orderings_;
  std::set<LowLevelProtocolPort> remaining_keepalives_;
};

}  // namespace lumerk
