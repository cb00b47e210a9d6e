// The public internet's two peer refreshes on a real table, with the node
// searches as a recording double: which peers each asks, the order and
// count limits, the stop in the middle of a run and the lines it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "lumerk_core/routing_table/routing_domains/public_internet/peer_refresh_searches.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"
#include "lumerk_core/routing_table/tests/selection_fixture.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::peer_refresh_test {
namespace {

using namespace lumerk::testing;

const std::vector<Capability> kRefreshCaps = {Capability::from_chars("RLAY"), Capability::from_chars("SGNL"),
                                              Capability::from_chars("ROUT"), Capability::from_chars("DIAL")};
const Capability kDhtv = Capability::from_chars("DHTV");

// Records each close-to-self question (the asked node's id) and each wide
// search; answers from the scripts, empty otherwise.
class SearchesDouble final : public PeerRefreshSearches {
 public:
  Awaitable<PeerRefreshSearchResult> find_nodes_close_to_self(CryptoKind, FilteredNodeRef node,
                                                              std::vector<Capability> capabilities,
                                                              SharedLiveNodeIds) override {
    const NodeId asked = node.node_ref().best_node_id();
    std::function<Awaitable<std::vector<NodeRef>>()> script;
    {
      std::lock_guard lock(mutex_);
      close_asked_.push_back(asked);
      close_capabilities_ = std::move(capabilities);
      if (auto it = close_scripts_.find(asked); it != close_scripts_.end()) script = it->second;
    }
    if (!script) co_return PeerRefreshSearchResult(NetworkResult<std::vector<NodeRef>>::ok({}));
    std::vector<NodeRef> found = co_await script();
    co_return PeerRefreshSearchResult(NetworkResult<std::vector<NodeRef>>::ok(std::move(found)));
  }
  Awaitable<Result<std::vector<NodeRef>, ErrorReport>> find_new_nodes_wide(CryptoKind, RoutingDomain,
                                                                           std::vector<Capability>,
                                                                           SharedLiveNodeIds) override {
    {
      std::lock_guard lock(mutex_);
      ++wide_searches_;
    }
    co_return std::vector<NodeRef>{};
  }

  void script_close(const NodeId& asked, std::function<Awaitable<std::vector<NodeRef>>()> script) {
    std::lock_guard lock(mutex_);
    close_scripts_[asked] = std::move(script);
  }
  std::vector<NodeId> close_asked() const {
    std::lock_guard lock(mutex_);
    std::vector<NodeId> out = close_asked_;
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Capability> close_capabilities() const {
    std::lock_guard lock(mutex_);
    return close_capabilities_;
  }
  int wide_searches() const {
    std::lock_guard lock(mutex_);
    return wide_searches_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<NodeId> close_asked_;                                                   // under mutex_
  std::vector<Capability> close_capabilities_;                                        // under mutex_
  std::map<NodeId, std::function<Awaitable<std::vector<NodeRef>>()>> close_scripts_;  // under mutex_
  int wide_searches_ = 0;                                                             // under mutex_
};

struct Peer {
  NodeId id;
  enum { Reliable, Unreliable, Initial, Dead } state = Reliable;
  std::vector<Capability> capabilities = kRefreshCaps;
  RoutingDomain domain = RoutingDomain::PublicInternet;
  bool steady = true;
  // Seconds before the run of the last question, if any.
  std::optional<uint64_t> questioned_ago_s = std::nullopt;
  std::optional<TimestampDuration> latency = std::nullopt;
};

// A table whose entries know the registry (the refresh's health pass
// reaches the registry through it), with a manual clock.
struct RegistryTable {
  ScopedManualClock clock;
  std::shared_ptr<RoutingTable> rt;
  explicit RegistryTable(const LumerkComponentRegistry& registry) {
    rt = RoutingTable::create(
        {std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), nullptr, BucketEntryContext::of(registry)});
    const auto own = own_id_bytes();
    rt->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own))),
                         PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own))),
                         SecretKeyGroup::typed_group_from_value(
                             SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
  }
  SharedBucketEntry add(const NodeId& id) const { return TableFixture::add_to(*rt, id); }
};

struct RefreshFixture {
  mutable log::ScopedCapture capture;
  LumerkComponentRegistry registry = LumerkComponentRegistry::create(domain_test_options());
  RegistryTable table{registry};
  std::shared_ptr<RoutingDomainControllers> controllers;
  Runtime rt{2};
  std::shared_ptr<SearchesDouble> searches = std::make_shared<SearchesDouble>();

  RefreshFixture() {
    registry.register_component([&](const LumerkComponentRegistry& r) {
      return std::make_shared<ComponentSlot<RoutingTable>>(r, table.rt, "RoutingTable");
    });
    registry.component_directory()->register_component<PeerRefreshSearches>(searches);
    RoutingDomainControllerHooks hooks;
    hooks.compute_relay_requirements = [](const RoutingDomainDetail& d) {
      auto none = std::make_shared<RelayRequirements>();
      none->routing_domain = d.routing_domain();
      return SharedRelayRequirements(std::move(none));
    };
    controllers = RoutingDomainControllers::create(registry, std::move(hooks));
    auto make = controllers->make_controller();
    make(RoutingDomain::PublicInternet);
    make(RoutingDomain::LocalNetwork);
  }
  void clear_log() { capture->clear(); }

  PublicInternetRoutingDomainController& pi() const { return *controllers->public_internet_controller(); }

  // An id at XOR distance `distance` (in byte 31) from the own id.
  NodeId near_own(uint8_t distance, uint8_t byte30 = 0) const {
    const NodeId own = table.rt->node_id(kCryptoKindLMK0);
    std::vector<uint8_t> b(own.bytes().begin(), own.bytes().end());
    b[30] ^= byte30;
    b[31] ^= distance;
    return NodeId(kCryptoKindLMK0, BareNodeId(b));
  }

  // The peers in their states at the clock's time after the call.
  void make(const std::vector<Peer>& peers) {
    const TransportKey udp_key{ProtocolType::UDP, AddressType::IPV4};
    const Timestamp start = raw_timestamp();
    std::vector<SharedBucketEntry> entries;
    for (const Peer& p : peers) {
      SharedBucketEntry e = table.add(p.id);
      e->with_mut([&](BucketEntryInner& in) {
        in.update_signed_node_info(p.domain, sample_peer_info(in.node_ids(), p.domain, p.capabilities), start);
        if (p.state == Peer::Reliable) in.answer_received(start, start + 1, 10, udp_key);
        if (p.state == Peer::Dead)
          for (int i = 0; i < 3; ++i) in.send_failed(start, true, udp_key);
      });
      entries.push_back(e);
    }
    table.clock->advance_us(120'000'000);
    const Timestamp now = raw_timestamp();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const Peer& p = peers[i];
      entries[i]->with_mut([&](BucketEntryInner& in) {
        if (p.state == Peer::Unreliable) in.answer_received(now, now + 1, 10, udp_key);
        RPCStats& s = in.rpc_stats_mut();
        s.last_question_ts.reset();
        if (p.questioned_ago_s) s.last_question_ts = now - *p.questioned_ago_s * 1'000'000;
        if (p.steady && !s.first_steady_answer_ts) s.first_steady_answer_ts = now;
        if (!p.steady) s.first_steady_answer_ts.reset();
        if (p.latency) {
          LatencyStats l;
          l.average = l.tm90 = *p.latency;
          in.peer_stats_mut().latency = l;
        } else {
          in.peer_stats_mut().latency.reset();
        }
      });
    }
  }

  // The domain counts 5 DHT peers that may be live: no bootstrap needed,
  // short of the 20 for a minimum refresh.
  void short_of_peers() const {
    auto summary = std::make_shared<EntrySummary>();
    EntrySummaryDetail& detail = summary->per_crypto_kind[kCryptoKindLMK0];
    detail.maybe_live.distance_metric_capabilities = 5;
    detail.responsive.distance_metric_capabilities = 5;
    pi().detail([&](const RoutingDomainDetail& d) { d.set_entry_summary(summary); });
  }

  void run_peer_minimum_refresh(StopToken stop = {}) {
    ASSERT_TRUE(rt.block_on(pi().peer_minimum_refresh_task_routine(std::move(stop), 0, raw_timestamp())));
  }
  void run_closest_peers_refresh() {
    ASSERT_TRUE(rt.block_on(pi().closest_peers_refresh_task_routine({}, 0, raw_timestamp())));
  }
  std::vector<std::string> info_lines() const {
    std::vector<std::string> out;
    for (const auto& r : capture.sink().matching(log::Level::Info, "rtab")) out.push_back(r.message);
    return out;
  }
};

std::vector<NodeId> sorted(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(PeerMinimumRefresh, EachCandidateTestDecidesWhetherThePeerIsAsked) {
  RefreshFixture f;
  f.short_of_peers();
  struct Case {
    const char* what;
    Peer peer;
    bool asked;
  };
  std::vector<Case> cases = {
      {"reliable with the four capabilities", {seeded_id(1)}, true},
      {"unreliable", {seeded_id(2), Peer::Unreliable}, true},
      {"initial, answering steadily", {seeded_id(3), Peer::Initial}, true},
      {"dead", {seeded_id(4), Peer::Dead}, false},
      {"without DIAL", {seeded_id(5), Peer::Reliable, {kRefreshCaps[0], kRefreshCaps[1], kRefreshCaps[2]}}, false},
      {"without RLAY", {seeded_id(6), Peer::Reliable, {kRefreshCaps[1], kRefreshCaps[2], kRefreshCaps[3]}}, false},
      {"peer info only in the local network",
       {seeded_id(7), Peer::Reliable, kRefreshCaps, RoutingDomain::LocalNetwork},
       false},
      {"questioned 59 s ago",
       {seeded_id(8), Peer::Reliable, kRefreshCaps, RoutingDomain::PublicInternet, true, 59},
       false},
      {"questioned 60 s ago",
       {seeded_id(9), Peer::Reliable, kRefreshCaps, RoutingDomain::PublicInternet, true, 60},
       true},
      {"no steady answer", {seeded_id(10), Peer::Reliable, kRefreshCaps, RoutingDomain::PublicInternet, false}, false},
  };
  std::vector<Peer> peers;
  std::vector<NodeId> expected;
  for (const Case& c : cases) {
    peers.push_back(c.peer);
    if (c.asked) expected.push_back(c.peer.id);
  }
  f.make(peers);
  f.run_peer_minimum_refresh();
  const std::vector<NodeId> asked = f.searches->close_asked();
  for (const Case& c : cases) EXPECT_EQ(std::binary_search(asked.begin(), asked.end(), c.peer.id), c.asked) << c.what;
  EXPECT_EQ(asked, sorted(expected));
  EXPECT_EQ(f.searches->close_capabilities(), kRefreshCaps);
  EXPECT_EQ(f.searches->wide_searches(), static_cast<int>(expected.size()));
  EXPECT_TRUE(f.info_lines().empty());  // nothing new found
}

TEST(PeerMinimumRefresh, OfMoreThanTwentyTheBestByStateThenLatencyAreAsked) {
  RefreshFixture f;
  f.short_of_peers();
  std::vector<Peer> peers;
  std::vector<NodeId> expected;
  // 12 Reliable (two without statistics), all asked.
  for (uint32_t i = 0; i < 12; ++i) {
    peers.push_back({seeded_id(100 + i), Peer::Reliable});
    if (i >= 2) peers.back().latency = 1000 * (i + 1);
    expected.push_back(peers.back().id);
  }
  // 10 Unreliable: the 8 asked are those with statistics, fastest first;
  // the slowest one and the one without statistics are not.
  for (uint32_t i = 0; i < 10; ++i) {
    peers.push_back({seeded_id(200 + i), Peer::Unreliable});
    if (i < 9) peers.back().latency = 500 * (i + 1);
    if (i < 8) expected.push_back(peers.back().id);
  }
  // 3 Initial, none asked.
  for (uint32_t i = 0; i < 3; ++i) peers.push_back({seeded_id(300 + i), Peer::Initial});
  f.make(peers);
  f.run_peer_minimum_refresh();
  EXPECT_EQ(f.searches->close_asked(), sorted(expected));
}

TEST(PeerMinimumRefresh, NoKindShortOfPeersAsksNothing) {
  RefreshFixture f;
  f.make({{seeded_id(1)}});
  f.run_peer_minimum_refresh();  // the summary counts nothing: a bootstrap is due, not a refresh
  EXPECT_TRUE(f.searches->close_asked().empty());
  EXPECT_EQ(f.searches->wide_searches(), 0);
}

TEST(PeerMinimumRefresh, AStopMidRunReportsOnlyWhatCompletedOperationsFound) {
  RefreshFixture f;
  f.short_of_peers();
  const NodeId fast = seeded_id(1), slow = seeded_id(2);
  f.make({{fast}, {slow}});
  // The fast peer names two nodes new to the table; the slow one never
  // answers, and its question fires the run's stop.
  f.searches->script_close(fast, [&f]() -> Awaitable<std::vector<NodeRef>> {
    std::vector<NodeRef> found;
    for (uint32_t seed : {50u, 51u}) found.emplace_back(f.table.rt->weak(), f.table.add(seeded_id(seed)));
    co_return found;
  });
  StopSource stop;
  StopSource never;
  f.searches->script_close(slow, [&stop, &never]() -> Awaitable<std::vector<NodeRef>> {
    stop.fire();
    co_await never.token().wait();
    co_return std::vector<NodeRef>{};
  });
  f.clear_log();
  f.run_peer_minimum_refresh(stop.token());
  EXPECT_EQ(f.searches->close_asked(), sorted({fast, slow}));
  EXPECT_EQ(f.info_lines(),
            std::vector<std::string>{"Peer minimum refresh found 2 new close nodes and 0 new wide nodes for LMK0"});
}

TEST(ClosestPeersRefresh, TheFiveClosestSteadyDhtPeersAreAsked) {
  RefreshFixture f;
  // The closest two do not pass: one answers but not steadily, one lacks
  // DHTV; then seven that pass, of which the five closest are asked.
  std::vector<Peer> peers = {
      {f.near_own(1), Peer::Reliable, {kDhtv}, RoutingDomain::PublicInternet, false},
      {f.near_own(2), Peer::Reliable, kRefreshCaps},
  };
  std::vector<NodeId> expected;
  for (uint8_t d = 3; d < 10; ++d) {
    peers.push_back({f.near_own(d), Peer::Reliable, {kDhtv}});
    if (d < 8) expected.push_back(peers.back().id);
  }
  f.make(peers);
  f.run_closest_peers_refresh();
  EXPECT_EQ(f.searches->close_asked(), sorted(expected));
  EXPECT_EQ(f.searches->close_capabilities(), std::vector<Capability>{kDhtv});
  EXPECT_EQ(f.searches->wide_searches(), 0);
}

TEST(ClosestPeersRefresh, FewerThanFivePassingAreAllThatIsAsked) {
  RefreshFixture f;
  f.make({{f.near_own(1), Peer::Reliable, {kDhtv}, RoutingDomain::PublicInternet, false},
          {f.near_own(2), Peer::Unreliable, {kDhtv}},
          {f.near_own(3), Peer::Reliable, {kDhtv}, RoutingDomain::LocalNetwork},
          {f.near_own(4), Peer::Reliable, {kDhtv}}});
  f.run_closest_peers_refresh();
  EXPECT_EQ(f.searches->close_asked(), sorted({f.near_own(2), f.near_own(4)}));
}

}  // namespace
}  // namespace lumerk::peer_refresh_test
