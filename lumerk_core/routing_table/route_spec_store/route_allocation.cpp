// Route allocation: the argument checks, the candidate query over the
// routing table's entries (filter, latency cull, ranking), the hop-order
// search, one route key pair per crypto kind, and the new route set's
// registration and announcement.
#include "lumerk_core/routing_table/route_spec_store/route_allocation.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/route_spec_store/hop_order.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {
namespace {

constexpr std::string_view kRouteAllocationLog = "rtab";
constexpr Capability kRouteAllocationRouteCapability = Capability::from_chars("ROUT");
// Whole addresses: a peer shares an address with us, not just a block.
constexpr std::size_t kRouteAllocationSameAddressPrefix = 128;

std::size_t route_allocation_ip6_prefix() { return internal_config().network.max_connections_per_ip6_prefix_size; }

bool route_allocation_holds_any(const std::vector<NodeId>& ids, const std::vector<NodeId>& wanted) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const NodeId& id) { return std::find(wanted.begin(), wanted.end(), id) != wanted.end(); });
}
bool route_allocation_holds_any(const NodeIdGroup& ids, const std::vector<NodeId>& wanted) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const NodeId& id) { return std::find(wanted.begin(), wanted.end(), id) != wanted.end(); });
}

// The candidate's peer info in the public internet; its absence is a
// broken invariant (the filter keeps such entries out).
const PeerInfo& route_allocation_public_info(const get_nodes::Snapshot& entry) {
  const get_nodes::Snapshot present = unwrap_or_log(entry ? std::optional(entry) : std::nullopt);
  const SharedPeerInfo info = get_nodes::snapshot_peer_info(*present, RoutingDomain::PublicInternet);
  return *unwrap_or_log(info ? std::optional(info) : std::nullopt);
}

std::string route_allocation_key_list(const std::vector<PublicKey>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    out += keys[i].to_string();
  }
  return out + "]";
}

// Present values first, smaller first; two absent ones are equal.
template <class T>
int route_allocation_present_first(const std::optional<T>& a, const std::optional<T>& b) {
  if (a && b) return *a < *b ? -1 : (*b < *a ? 1 : 0);
  if (a.has_value() == b.has_value()) return 0;
  return a ? -1 : 1;
}

std::optional<TimestampDuration> route_allocation_tm90(const BucketEntrySnapshot& entry) {
  if (!entry.peer_stats.latency) return std::nullopt;
  return entry.peer_stats.latency->tm90;
}

// The ranking keys of one candidate, computed once per allocation.
struct RouteAllocationRank {
  bool failed_recently = false;
  uint64_t used = 0;
  bool shares_block = false;
  bool reliable = false;
  std::optional<Timestamp> first_steady_answer_ts;
  Timestamp time_added = 0;
  std::optional<TimestampDuration> tm90;
};

}  // namespace

namespace route_allocation {

std::size_t latency_cull_count(std::size_t n) {
  const float fraction = 1.0f - 0.8f;
  const float cull = static_cast<float>(n) * fraction;
  return static_cast<std::size_t>(cull);
}

void latency_cull(std::vector<get_nodes::Snapshot>& candidates, std::size_t hop_count) {
  const std::size_t n = candidates.size();
  const std::size_t keep = std::max(n - latency_cull_count(n), hop_count);
  if (keep >= n) return;
  std::vector<std::size_t> by_latency(n);
  for (std::size_t i = 0; i < n; ++i) by_latency[i] = i;
  std::sort(by_latency.begin(), by_latency.end(), [&](std::size_t a, std::size_t b) {
    return route_allocation_present_first(route_allocation_tm90(*candidates[a]),
                                          route_allocation_tm90(*candidates[b])) < 0;
  });
  std::vector<bool> removed(n, false);
  for (std::size_t i = keep; i < n; ++i) removed[by_latency[i]] = true;
  std::vector<get_nodes::Snapshot> kept;
  kept.reserve(keep);
  for (std::size_t i = 0; i < n; ++i)
    if (!removed[i]) kept.push_back(std::move(candidates[i]));
  candidates = std::move(kept);
}

get_nodes::EntryFilter candidate_filter(CandidateFilterInputs inputs) {
  auto in = std::make_shared<const CandidateFilterInputs>(std::move(inputs));
  return [in](const get_nodes::Snapshot& entry, Timestamp) {
    if (!entry) return false;
    if (entry->state_reason.state() < BucketEntryState::Unreliable) return false;
    for (const NodeIdGroup& relay : in->own_relays)
      if (std::any_of(relay.begin(), relay.end(), [&](const NodeId& id) {
            return std::find(entry->node_ids.begin(), entry->node_ids.end(), id) != entry->node_ids.end();
          }))
        return false;
    const std::size_t kinds =
        static_cast<std::size_t>(std::count_if(entry->node_ids.begin(), entry->node_ids.end(), [&](const NodeId& id) {
          return std::find(in->crypto_kinds.begin(), in->crypto_kinds.end(), id.kind()) != in->crypto_kinds.end();
        }));
    if (kinds != in->crypto_kinds.size()) return false;
    if (route_allocation_holds_any(entry->node_ids, in->avoid_nodes)) return false;
    if (get_nodes::snapshot_peer_info(*entry, RoutingDomain::LocalNetwork)) return false;
    const SharedPeerInfo info = get_nodes::snapshot_peer_info(*entry, RoutingDomain::PublicInternet);
    if (!info) return false;
    const NodeInfo& node = info->node_info();
    if (!node.has_dial_info_for_sequencing(in->sequencing)) return false;
    if (!node.has_capability(kRouteAllocationRouteCapability)) return false;
    if (in->own_peer_info && in->own_peer_info->node_info().ip_blocks_overlap(node, kRouteAllocationSameAddressPrefix))
      return false;
    for (const RelayInfo& relay : node.relay_info_list())
      if (route_allocation_holds_any(relay.node_ids(), in->avoid_nodes)) return false;
    return true;
  };
}

CandidateCompare candidate_compare(const RouteSpecStoreCache& cache, SharedPeerInfo own_peer_info, Stability stability,
                                   std::size_t hop_count, Timestamp cur_ts) {
  // How many allocated sets of this hop count use each node, counted once.
  auto used = std::make_shared<std::unordered_map<NodeId, uint64_t>>();
  for (const RouteId& id : cache.allocated_route_ids()) {
    const SharedAllocatedRouteInfo info = cache.allocated_route_info(id);
    if (!info || info->hop_node_ids.size() != hop_count) continue;
    for (const std::vector<NodeId>& hop : info->hop_node_ids)
      for (const NodeId& node : hop) (*used)[node] += 1;
  }
  auto ranks = std::make_shared<std::unordered_map<const BucketEntrySnapshot*, RouteAllocationRank>>();
  const std::size_t prefix = route_allocation_ip6_prefix();
  // The comparator lives no longer than the cache read lock its caller
  // holds.
  const RouteHopFailures* failures = &cache.hop_failures();
  auto rank_of = [ranks, used, failures, cur_ts, own = std::move(own_peer_info),
                  prefix](const get_nodes::Snapshot& entry) -> const RouteAllocationRank& {
    auto [it, fresh] = ranks->try_emplace(entry.get());
    if (fresh) {
      const PeerInfo& info = route_allocation_public_info(entry);
      RouteAllocationRank& r = it->second;
      r.failed_recently = failures->failed_recently(entry->node_ids, cur_ts);
      for (const NodeId& id : entry->node_ids)
        if (auto u = used->find(id); u != used->end()) r.used += u->second;
      r.shares_block = own && own->node_info().shares_ip_block(info.node_info(), prefix);
      r.reliable = entry->state_reason.state() == BucketEntryState::Reliable;
      r.first_steady_answer_ts = entry->rpc_stats.first_steady_answer_ts;
      r.time_added = entry->time_added;
      r.tm90 = route_allocation_tm90(*entry);
    }
    return it->second;
  };
  return [rank_of, stability](const get_nodes::Snapshot& a, const get_nodes::Snapshot& b) {
    const RouteAllocationRank& ra = rank_of(a);
    const RouteAllocationRank& rb = rank_of(b);
    if (ra.failed_recently != rb.failed_recently) return !ra.failed_recently;
    if (ra.used != rb.used) return ra.used < rb.used;
    if (ra.shares_block != rb.shares_block) return !ra.shares_block;
    if (ra.reliable != rb.reliable) return ra.reliable;
    if (stability == Stability::Reliable) {
      if (const int c = route_allocation_present_first(ra.first_steady_answer_ts, rb.first_steady_answer_ts); c != 0)
        return c < 0;
      if (!ra.first_steady_answer_ts && !rb.first_steady_answer_ts) return ra.time_added < rb.time_added;
      return false;
    }
    return route_allocation_present_first(ra.tm90, rb.tm90) < 0;
  };
}

}  // namespace route_allocation

Awaitable<APIResult<AllocatedRoute>> RouteSpecStore::allocate_route(RouteAllocationContext context,
                                                                    RouteAllocationRequest request) {
  // 1. The arguments.
  if (request.hop_count == 0)
    co_return err(LumerkAPIError::invalid_argument("Not allocating route less than one hop in length", "hop_count",
                                                   request.hop_count));
  if (request.hop_count > context.max_route_hop_count ||
      (request.directions.contains(Direction::Inbound) && request.hop_count > kMaxInboundRouteHopCount))
    co_return err(LumerkAPIError::invalid_argument("Not allocating route longer than max route hop count", "hop_count",
                                                   request.hop_count));
  if (request.crypto_kinds.empty())
    co_return err(LumerkAPIError::missing_argument("No crypto kinds provided", "crypto_kinds"));
  std::sort(request.crypto_kinds.begin(), request.crypto_kinds.end());

  // 2. This node's published peer info and the live entries.
  const Timestamp cur_ts = raw_timestamp();
  const RoutingTable& table =
      *unwrap_or_log(context.routing_table ? std::optional(context.routing_table) : std::nullopt);
  const RouteAllocationDomain& domain = *unwrap_or_log(context.domain ? std::optional(context.domain) : std::nullopt);
  const SharedPeerInfo own_peer_info = table.own_peer_info(RoutingDomain::PublicInternet);
  if (!own_peer_info)
    co_return err(
        LumerkAPIError::try_again("unable to allocate route until we have a valid PublicInternet network class"));
  const auto entries = table.get_entries_with_min_state(cur_ts, BucketEntryState::Unreliable);
  get_nodes::EntryFilters filters;
  filters.push_back(route_allocation::candidate_filter(
      {own_peer_info, domain.relay_node_ids(), request.crypto_kinds, request.avoid_nodes, request.sequencing}));

  // 3 to 5. Candidates and the hop order, under the cache's read lock.
  std::vector<NodeRef> hop_node_refs;
  std::vector<std::vector<NodeId>> hop_ids_by_kind(request.crypto_kinds.size());
  SequenceOrderingSet orderings;
  {
    std::shared_lock cache_lock(cache_mutex_);
    const std::size_t hop_count = request.hop_count;
    std::vector<get_nodes::Snapshot> candidates = get_nodes::find_peers_with_sort_and_filter(
        *entries, filters,
        [hop_count](std::vector<get_nodes::Snapshot>& kept) { route_allocation::latency_cull(kept, hop_count); },
        route_allocation::candidate_compare(*cache_, own_peer_info, request.stability, hop_count, cur_ts),
        std::numeric_limits<std::size_t>::max());
    if (candidates.size() < hop_count) {
      core_log(log::Level::Debug, kRouteAllocationLog, log_key_, [&] {
        return "not enough nodes to construct route at this time: (" + std::to_string(candidates.size()) + "/" +
               std::to_string(hop_count) + ")";
      });
      co_return err(LumerkAPIError::try_again("not enough nodes to construct route at this time"));
    }
    HopOrderInputs search{&candidates,
                          hop_count,
                          request.directions,
                          request.sequencing,
                          request.crypto_kinds.front(),
                          own_peer_info,
                          cache_.get(),
                          &domain,
                          route_allocation_ip6_prefix(),
                          context.draw};
    std::optional<HopOrder> found = find_hop_order(search);
    if (!found) co_return err(LumerkAPIError::try_again("unable to find any route at this time"));
    orderings = found->orderings;
    for (std::size_t h : found->hops) {
      hop_node_refs.push_back(candidates[h]->node_ref);
      for (std::size_t k = 0; k < request.crypto_kinds.size(); ++k)
        hop_ids_by_kind[k].push_back(unwrap_or_log(candidates[h]->node_ids.typed_group_get(request.crypto_kinds[k])));
    }
  }

  // 6. One key pair per kind, made on the crypto pool.
  const Crypto& crypto = *unwrap_or_log(context.crypto ? std::optional(context.crypto) : std::nullopt);
  RouteSpecDetailMap route_set;
  for (std::size_t k = 0; k < request.crypto_kinds.size(); ++k) {
    const CryptoKind kind = request.crypto_kinds[k];
    std::optional<CryptoSystemGuard> system = kind == kCryptoKindLMK0 ? crypto.get(kind) : std::nullopt;
    if (!system)
      co_return err(LumerkAPIError::invalid_argument("no crypto system for crypto kind", "crypto_kinds", kind));
    auto generating = system->async_op([](const CryptoSystem& cs) { return cs.generate_keypair(); });
    KeyPair pair = co_await std::move(generating);
    route_set.insert_or_assign(key_pair_public(pair), RouteSpecDetail{key_pair_secret(pair), hop_ids_by_kind[k]});
  }
  if (route_set.empty()) co_return err(LumerkAPIError::generic("no route set available for crypto kinds provided"));

  // 7. The detail, its id, and the record.
  APIResult<RouteSetSpecDetail> detail = RouteSetSpecDetail::create(std::move(route_set), request.directions,
                                                                    request.stability, orderings, request.automatic);
  if (!detail) co_return err(std::move(detail.error()));
  std::vector<PublicKey> keys = detail->public_keys();
  APIResult<RouteId> id = route_id_for_keys(keys);
  if (!id) co_return err(std::move(id.error()));
  core_log(log::Level::Debug, kRouteAllocationLog, log_key_, [&] {
    return "Allocated route: id=" + id->to_string() + "\n    " + detail->debug_text() +
           "\n    keys=" + route_allocation_key_list(keys);
  });
  APIResult<void> added = add_allocated_route(*id, std::move(*detail), std::move(hop_node_refs));
  if (!added) co_return err(std::move(added.error()));
  co_return AllocatedRoute{std::move(keys), std::move(*id)};
}

}  // namespace lumerk
