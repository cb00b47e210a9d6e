// A routing table of Reliable peers with public internet peer infos (each
// on its own address, optionally with a key pair of its own), this node's
// published peer info, a scripted public internet and a route store whose
// allocation events are recorded: what route allocation, selection and
// compilation run over in their tests.
#pragma once

#include <cstdio>
#include <functional>
#include <algorithm>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/route_spec_store/hop_order.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/tests/selection_fixture.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::testing::allocation {

constexpr Capability kRout = Capability::from_chars("ROUT");
constexpr Capability kRlay = Capability::from_chars("RLAY");
constexpr CryptoKind kKindBefore = CryptoKind::from_chars("AAAA");

inline NodeId peer_id(uint32_t n) { return seeded_id(1000 + n); }
inline NodeId other_kind_id(uint32_t n) {
  std::vector<uint8_t> b(32, static_cast<uint8_t>(n));
  return NodeId(kKindBefore, BareNodeId(b));
}
// 203.0.113.n, each its own block.
inline DialInfoDetail v4(uint32_t n) { return udp("203.0.113." + std::to_string(n) + ":5150"); }
// An IPv6 address in block 2001:db8:0:<block>00::/56.
inline DialInfoDetail v6(uint32_t block, uint32_t host) {
  char text[64];
  std::snprintf(text, sizeof(text), "[2001:db8:0:%x%02x::%x]:5150", block, host, host + 1);
  return udp(text);
}

inline SharedPeerInfo make_peer_info(std::vector<NodeId> ids, RoutingDomain domain, std::vector<DialInfoDetail> details,
                                     std::vector<RelayInfo> relays = {}, std::vector<Capability> caps = {kRout, kRlay},
                                     std::vector<CryptoInfo> crypto_infos = {}) {
  NodeInfo info = NodeInfo::create(10, {kEnv0}, std::move(crypto_infos), std::move(caps), ProtocolTypeSet::all(),
                                   AddressTypeSet::all(), std::move(details), std::move(relays));
  NodeIdGroup group;
  for (const NodeId& id : ids) group.typed_group_add(id);
  return std::make_shared<const PeerInfo>(
      domain, std::move(group), std::move(info), std::vector<uint8_t>{1},
      std::vector<Signature>{Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 1)))});
}

// The public internet as the allocation sees it, scripted.
class AllocationDomainDouble final : public RouteAllocationDomain {
 public:
  std::vector<NodeIdGroup> relay_node_ids() const override { return relays; }
  bool has_contact_method(const SharedPeerInfo& a, const SharedPeerInfo& b, Sequencing sequencing) const override {
    queries.push_back({a, b, sequencing});
    return !reach || reach(a, b, sequencing);
  }
  RelayCandidateTest relay_candidate_test() const override {
    return [this](const BucketEntrySnapshot& e) { return !relay_ok || relay_ok(e); };
  }

  struct Query {
    SharedPeerInfo a, b;
    Sequencing sequencing;
  };
  std::vector<NodeIdGroup> relays;
  std::function<bool(const SharedPeerInfo&, const SharedPeerInfo&, Sequencing)> reach;
  std::function<bool(const BucketEntrySnapshot&)> relay_ok;
  mutable std::vector<Query> queries;
};

struct PeerSpec {
  uint32_t n = 0;
  std::vector<DialInfoDetail> details;
  std::vector<RelayInfo> relays = {};
  std::vector<Capability> caps = {kRout, kRlay};
  std::optional<TimestampDuration> latency = 10'000;
  bool local_network = false;
  std::vector<NodeId> more_ids = {};
};

// Every task's result, in the tasks' order.
template <class T>
Awaitable<std::vector<T>> join_all(std::vector<MustJoinHandle<T>>& tasks) {
  std::vector<T> out;
  for (auto& t : tasks) {
    auto joining = t.join();
    out.push_back(co_await std::move(joining));
  }
  co_return out;
}

// A routing table of Reliable peers with public internet peer infos, our
// own published peer info, and a store whose events are recorded.
struct AllocationFixture {
  TableFixture table;
  std::shared_ptr<AllocationDomainDouble> domain = std::make_shared<AllocationDomainDouble>();
  // The crypto component in a directory of its own (its key agreement
  // cache lives there).
  std::shared_ptr<ComponentDirectory> crypto_registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(crypto_registry);
  std::mutex events_mutex;
  std::vector<RouteAllocationEvent> events;
  std::optional<std::string> refuse_event;
  std::shared_ptr<RouteSpecStore> store = make_store({});
  std::size_t max_hops = 4;
  Runtime rt{2, 2};
  std::map<NodeId, uint32_t> number_of;
  // With it, every peer added gets a key pair of its own, listed in its
  // peer info.
  bool keyed_peers = false;
  std::map<uint32_t, KeyPair> peer_keys;

  // A store with these hop counts whose events land in `events`.
  std::shared_ptr<RouteSpecStore> make_store(RouteHopCounts hop_counts) {
    RouteSpecStoreOutlets outlets;
    outlets.post_allocation_event = [this](RouteAllocationEvent e) -> std::optional<std::string> {
      std::lock_guard lock(events_mutex);
      events.push_back(std::move(e));
      return refuse_event;
    };
    return std::make_shared<RouteSpecStore>("test-key", std::move(outlets), hop_counts);
  }
  std::size_t allocations() {
    std::lock_guard lock(events_mutex);
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                  [](const RouteAllocationEvent& e) { return !e.allocated.empty(); }));
  }

  ~AllocationFixture() { crypto_registry->release_all(); }
  AllocationFixture() {
    table.own_peer_info->public_internet = make_peer_info({NodeId(kCryptoKindLMK0, BareNodeId(own_id_bytes()))},
                                                          RoutingDomain::PublicInternet,
                                                          {udp("198.51.100.1:5150"), v6(0xff, 1)});
  }

  void add(const std::vector<PeerSpec>& specs) {
    const Timestamp start = raw_timestamp();
    const TransportKey key{ProtocolType::UDP, AddressType::IPV4};
    for (const PeerSpec& s : specs) {
      SharedBucketEntry e = table.add(peer_id(s.n));
      number_of[peer_id(s.n)] = s.n;
      e->with_mut([&](BucketEntryInner& in) {
        if (!s.more_ids.empty()) {
          std::vector<NodeId> ids = {peer_id(s.n)};
          ids.insert(ids.end(), s.more_ids.begin(), s.more_ids.end());
          (void)in.update_node_ids(ids);
        }
        std::vector<NodeId> ids(in.node_ids().begin(), in.node_ids().end());
        std::vector<CryptoInfo> crypto_infos;
        if (keyed_peers) {
          const KeyPair pair = crypto->get(kCryptoKindLMK0).value()->generate_keypair();
          crypto_infos.push_back(CryptoInfo::lmk0(key_pair_public(pair).value()));
          peer_keys.insert_or_assign(s.n, pair);
        }
        in.update_signed_node_info(
            RoutingDomain::PublicInternet,
            make_peer_info(ids, RoutingDomain::PublicInternet, s.details, s.relays, s.caps, std::move(crypto_infos)),
            start);
        if (s.local_network)
          in.update_signed_node_info(RoutingDomain::LocalNetwork,
                                     make_peer_info(ids, RoutingDomain::LocalNetwork, {udp("192.168.1.9:5150")}),
                                     start);
        in.answer_received(start, start + 1, 10, key);
      });
      latencies[peer_id(s.n)] = s.latency;
    }
    table.clock->advance_us(120'000'000);
    for (const PeerSpec& s : specs) {
      NodeRef ref = table.rt->lookup_node_ref(peer_id(s.n)).value().value();
      ref.operate_mut([&](BucketEntryInner& in) {
        if (s.latency) {
          LatencyStats l;
          l.average = l.tm90 = *s.latency;
          in.peer_stats_mut().latency = l;
        } else {
          in.peer_stats_mut().latency.reset();
        }
      });
    }
  }
  // `count` peers 1 .. count, each on its own IPv4 address.
  void add_plain(uint32_t count) {
    std::vector<PeerSpec> specs;
    for (uint32_t n = 1; n <= count; ++n) specs.push_back({n, {v4(n)}});
    add(specs);
  }

  RouteAllocationContext context() {
    RouteAllocationContext c;
    c.routing_table = table.rt;
    c.domain = domain;
    c.crypto = crypto;
    c.max_route_hop_count = max_hops;
    c.draw = [] { return 0u; };
    return c;
  }
  static RouteAllocationRequest request(std::size_t hops,
                                        DirectionSet directions = {Direction::Inbound, Direction::Outbound}) {
    RouteAllocationRequest r;
    r.crypto_kinds = {kCryptoKindLMK0};
    r.hop_count = hops;
    r.directions = directions;
    return r;
  }
  APIResult<AllocatedRoute> allocate(RouteAllocationRequest r) {
    return rt.block_on(store->allocate_route(context(), r));
  }

  // A route set of ours over peers `hops` (index 0 next to this node),
  // registered as an allocation would register it; its key pair is kept in
  // `route_keys`.
  RouteId add_route_set(const std::vector<uint32_t>& hops, Stability stability = Stability::Reliable,
                        DirectionSet directions = {Direction::Inbound, Direction::Outbound},
                        SequenceOrderingSet orderings = {SequenceOrdering::Unordered, SequenceOrdering::Ordered}) {
    const KeyPair pair = crypto->get(kCryptoKindLMK0).value()->generate_keypair();
    std::vector<NodeId> ids;
    std::vector<NodeRef> refs;
    for (uint32_t n : hops) {
      ids.push_back(peer_id(n));
      refs.push_back(table.rt->lookup_node_ref(peer_id(n)).value().value());
    }
    const PublicKey key = key_pair_public(pair);
    const RouteId id = route_id_for_keys({key}).value();
    RouteSetSpecDetail detail = RouteSetSpecDetail::create({{key, RouteSpecDetail{key_pair_secret(pair), ids}}},
                                                           directions, stability, orderings, true)
                                    .value();
    EXPECT_TRUE(store->add_allocated_route(id, std::move(detail), std::move(refs)));
    route_keys.insert_or_assign(id, pair);
    return id;
  }
  std::map<RouteId, KeyPair> route_keys;
  // The set answered over each of its orderings at `ts`.
  void answered(const RouteId& id, Timestamp ts) {
    const SharedAllocatedRouteInfo info = store->allocated_route_info(id);
    info->stats.write([&](RouteStats& s) {
      for (SequenceOrdering o : kSequenceOrderings)
        if (info->orderings.contains(o)) s.record_test_passed(o, ts);
    });
  }

  // The peer numbers of a route's hops, first hop first.
  std::vector<uint32_t> hops_of(const RouteId& id) const {
    std::vector<uint32_t> out;
    for (const NodeRef& hop : store->allocated_route_info(id)->hop_node_refs)
      out.push_back(number_of.at(hop.node_ids().typed_group_get(kCryptoKindLMK0).value()));
    return out;
  }
  uint32_t number(const SharedPeerInfo& p) const {
    const NodeId id = p->node_ids().typed_group_get(kCryptoKindLMK0).value();
    auto it = number_of.find(id);
    return it == number_of.end() ? 0 : it->second;  // 0: this node
  }

  // Snapshots of peers `order`, in that order, for the search itself.
  std::vector<get_nodes::Snapshot> snapshots(const std::vector<uint32_t>& order) const {
    const auto entries = table.rt->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Unreliable);
    std::vector<get_nodes::Snapshot> out;
    for (uint32_t n : order)
      for (const auto& s : entries->entries)
        if (s->node_ids.typed_group_get(kCryptoKindLMK0) == peer_id(n)) out.push_back(s);
    return out;
  }
  std::optional<std::vector<uint32_t>> search(const std::vector<uint32_t>& order, std::size_t hops,
                                              DirectionSet directions = {Direction::Inbound, Direction::Outbound},
                                              SequenceOrderingSet* orderings = nullptr,
                                              Sequencing sequencing = Sequencing::PreferUnordered) {
    const std::vector<get_nodes::Snapshot> candidates = snapshots(order);
    return store->with_cache([&](const RouteSpecStoreCache& cache) -> std::optional<std::vector<uint32_t>> {
      HopOrderInputs in{&candidates,
                        hops,
                        directions,
                        sequencing,
                        kCryptoKindLMK0,
                        table.own_peer_info->public_internet,
                        &cache,
                        domain.get(),
                        56,
                        [] { return 0u; }};
      std::optional<HopOrder> found = find_hop_order(in);
      if (!found) return std::nullopt;
      if (orderings) *orderings = found->orderings;
      std::vector<uint32_t> out;
      for (std::size_t h : found->hops) out.push_back(order[h]);
      return out;
    });
  }

  std::map<NodeId, std::optional<TimestampDuration>> latencies;
};

}  // namespace lumerk::testing::allocation
