// Resolution of a target into a contact-method result, the cache of
// candidate lists, the choice by last failures and the recording of send
// outcomes, over a real address filter, real routing-table entries and a
// real routing table that answers from a double of the routing domains.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/contact_method/resolution.h"
#include "lumerk_core/network_manager/contact_method/tests/doubles.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::resolution_test {
namespace {

using testing::FakeNode;
using testing::FakeRoutingDomains;
using testing::ScopedManualClock;
using testing::test_node_id;
using testing::test_peer_info;
using testing::test_udp;

constexpr CryptoKind kOtherKind = CryptoKind::from_chars("AAAA");

struct Fixture {
  Fixture() {
    registry->register_component<NodePunishmentMarks>(std::make_shared<testing::NoPunishmentMarks>());
    address_filter = std::make_shared<AddressFilter>(registry);
  }

  // A node with one LMK0 id, known as `name`.
  std::shared_ptr<FakeNode> node(std::string name, uint8_t id = 1) {
    return std::make_shared<FakeNode>(std::move(name), NodeIdGroup::typed_group_from_value(test_node_id(id)));
  }
  // Its peer info in the domain, made at `ts`, with one UDP dial info.
  static void give_peer_info(FakeNode& n, RoutingDomain d, Timestamp ts, DialInfo di) {
    n.set_peer_info(d, test_peer_info(d, n.node_ids(), ts, {std::move(di)}));
  }

  GuardedContactMethodCache guarded() { return {mutex, cache}; }
  Result<NodeContactMethodResult, ErrorReport> resolve(const std::shared_ptr<FakeNode>& n, NodeRefFilter filter = {},
                                                       Sequencing sequencing = Sequencing::PreferUnordered) {
    return get_node_contact_method(guarded(), *table, *address_filter, n->target(filter, sequencing));
  }
  void record(const std::shared_ptr<FakeNode>& n, const NodeContactMethodResult& result, bool success) {
    record_contact_method_result(guarded(), n->target(), result, success);
  }

  ScopedManualClock clock;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<AddressFilter> address_filter;
  std::shared_ptr<FakeRoutingDomains> domains = std::make_shared<FakeRoutingDomains>();
  std::shared_ptr<RoutingTable> table = testing::routing_table_over(domains);
  std::mutex mutex;
  NodeContactMethodCache cache;
};

NodeRefFilter only(RoutingDomain d) { return NodeRefFilter{RoutingDomainSet{d}, DialInfoFilter::all()}; }

NodeContactMethodResult direct(DialInfo di) {
  return NodeContactMethodResult::resolved(ContactMethod::Direct{std::move(di)});
}

TEST(ContactMethodResolution, OutcomesOfTheTarget) {
  const DialInfo local_di = test_udp(192, 168, 1, 2);
  const DialInfo public_di = test_udp(203, 0, 113, 2);
  struct Case {
    const char* name;
    std::function<void(Fixture&, FakeNode&)> setup;
    NodeRefFilter filter;
    NodeContactMethodResult expected;
    HitMissStats cache_stats;
    // Whether the table was asked the domain of the entry's flow: only when
    // no admitted domain holds a peer info of it.
    bool asks_flow_domain;
    int lists_asked;
  } cases[] = {
      {"one of two node ids punished, with a flow and peer info",
       [&](Fixture& f, FakeNode& n) {
         f.give_peer_info(n, RoutingDomain::PublicInternet, 10, public_di);
         n.set_flow_domain(RoutingDomain::PublicInternet);
         f.address_filter->punish_node_id(NodeId(kOtherKind, test_node_id(1).value()), PunishmentReason::Manual);
       },
       {},
       NodeContactMethodResult::punished(),
       {0, 0},
       false,
       0},
      {"peer info in both admitted domains",
       [&](Fixture& f, FakeNode& n) {
         f.give_peer_info(n, RoutingDomain::PublicInternet, 10, public_di);
         f.give_peer_info(n, RoutingDomain::LocalNetwork, 10, local_di);
       },
       {},
       direct(local_di),
       {0, 1},
       false,
       1},
      {"peer info in both, only the public internet admitted",
       [&](Fixture& f, FakeNode& n) {
         f.give_peer_info(n, RoutingDomain::PublicInternet, 10, public_di);
         f.give_peer_info(n, RoutingDomain::LocalNetwork, 10, local_di);
       },
       only(RoutingDomain::PublicInternet),
       direct(public_di),
       {0, 1},
       false,
       1},
      {"no peer info and no flow",
       [](Fixture&, FakeNode&) {},
       {},
       NodeContactMethodResult::no_routing_domain(),
       {0, 0},
       false,
       0},
      {"a flow in the public internet, peer info only in the local network",
       [&](Fixture& f, FakeNode& n) {
         f.give_peer_info(n, RoutingDomain::LocalNetwork, 10, local_di);
         n.set_flow_domain(RoutingDomain::PublicInternet);
       },
       only(RoutingDomain::PublicInternet),
       NodeContactMethodResult::no_peer_info(),
       {0, 0},
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto n = std::make_shared<FakeNode>(
        "node-1", NodeIdGroup::typed_group_from_list({test_node_id(1), NodeId(kOtherKind, test_node_id(1).value())}));
    ASSERT_EQ(n->node_ids().size(), 2u);
    c.setup(f, *n);
    n->flow_domain_queries = 0;  // recording the flow classifies it too
    auto result = f.resolve(n, c.filter);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, c.expected) << result->debug_text();
    EXPECT_EQ(f.cache.cache_stats(), c.cache_stats);
    EXPECT_EQ(n->flow_domain_queries.load() > 0, c.asks_flow_domain);
    EXPECT_EQ(f.domains->calls.load(), c.lists_asked);
    if (c.lists_asked != 0)
      EXPECT_EQ(f.domains->last_domain(), c.filter.routing_domain_set.contains(RoutingDomain::LocalNetwork)
                                              ? RoutingDomain::LocalNetwork
                                              : RoutingDomain::PublicInternet);
  }
}

TEST(ContactMethodResolution, EmptyCandidateListIsNotCachedAndEveryRepeatMisses) {
  Fixture f;
  auto n = f.node("node-1");
  f.give_peer_info(*n, RoutingDomain::PublicInternet, 10, test_udp(203, 0, 113, 2));
  f.domains->set_candidates([](RoutingDomain, const ContactMethodRequest&) { return std::vector<ContactMethod>{}; });
  for (uint64_t i = 1; i <= 3; ++i) {
    auto result = f.resolve(n);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, NodeContactMethodResult::no_contact_method());
    EXPECT_EQ(f.cache.cache_stats(), (HitMissStats{0, i}));
  }
  EXPECT_EQ(f.domains->calls.load(), 3);
  EXPECT_EQ(f.cache.size(), 0u);
}

TEST(ContactMethodResolution, RoutingDomainGetsTheNarrowedFilterAndThePublishedFlag) {
  Fixture f;
  auto n = f.node("node-1");
  f.give_peer_info(*n, RoutingDomain::PublicInternet, 10, test_udp(203, 0, 113, 2));
  const NodeRefFilter filter{
      RoutingDomainSet::all(),
      DialInfoFilter{ProtocolTypeSet{ProtocolType::TCP, ProtocolType::WS}, AddressTypeSet::all()}};
  auto own = [&](Timestamp ts) {
    return test_peer_info(RoutingDomain::PublicInternet, FakeRoutingDomains::own_ids(), ts, {},
                          ProtocolTypeSet{ProtocolType::UDP, ProtocolType::TCP}, AddressTypeSet{AddressType::IPV4});
  };
  // What we publish decides the flag; each change is a new key, so the
  // routing domain is asked every time.
  struct Step {
    const char* name;
    std::optional<Timestamp> published;
    bool signal_allowed;
  } steps[] = {{"nothing published", std::nullopt, false},
               {"an older peer info published", 4, false},
               {"the current peer info published", 5, true}};
  f.domains->set_current(RoutingDomain::PublicInternet, own(5));
  int asked = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    f.domains->set_published(RoutingDomain::PublicInternet, s.published ? own(*s.published) : nullptr);
    ASSERT_TRUE(f.resolve(n, filter, Sequencing::EnsureOrdered).has_value());
    ASSERT_EQ(f.domains->calls.load(), ++asked);
    const ContactMethodRequest r = f.domains->last_request();
    EXPECT_EQ(r.peer_a->node_info().timestamp(), 5u);
    EXPECT_EQ(r.peer_b, n->ref->peer_info(RoutingDomain::PublicInternet));
    EXPECT_EQ(r.protocol_types, ProtocolTypeSet{ProtocolType::TCP});
    EXPECT_EQ(r.address_types, AddressTypeSet{AddressType::IPV4});
    EXPECT_EQ(r.sequencing, Sequencing::EnsureOrdered);
    EXPECT_EQ(r.signal_allowed, s.signal_allowed);
  }
}

TEST(NodeContactMethodCacheTest, MissThenHitThenMissWhenEitherSidePublishes) {
  Fixture f;
  auto n = f.node("node-1");
  const DialInfo di = test_udp(203, 0, 113, 2);
  f.give_peer_info(*n, RoutingDomain::PublicInternet, 10, di);
  struct Step {
    const char* name;
    std::function<void()> change;
    HitMissStats after;
  } steps[] = {
      {"first resolution", [] {}, {0, 1}},
      {"nothing changed", [] {}, {1, 1}},
      {"the target publishes a new peer info",
       [&] { f.give_peer_info(*n, RoutingDomain::PublicInternet, 11, di); },
       {1, 2}},
      {"nothing changed again", [] {}, {2, 2}},
      {"we publish our peer info",
       [&] {
         f.domains->set_published(RoutingDomain::PublicInternet,
                                  f.domains->current_peer_info(RoutingDomain::PublicInternet));
       },
       {2, 3}},
      {"our current peer info changes",
       [&] {
         f.domains->set_current(RoutingDomain::PublicInternet,
                                test_peer_info(RoutingDomain::PublicInternet, FakeRoutingDomains::own_ids(), 2));
       },
       {2, 4}},
      {"a new sequencing is another key", [] {}, {2, 5}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    steps[i].change();
    auto result = f.resolve(n, {}, i + 1 == std::size(steps) ? Sequencing::PreferOrdered : Sequencing::PreferUnordered);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, direct(di));
    EXPECT_EQ(f.cache.cache_stats(), steps[i].after);
    EXPECT_EQ(static_cast<uint64_t>(f.domains->calls.load()), steps[i].after.miss) << "every miss asks, no hit does";
  }
}

TEST(NodeContactMethodCacheTest, BeyondCapacityTheLeastRecentlyUsedGoesNotOneJustHit) {
  NodeContactMethodCache cache;
  auto key = [](Timestamp ts) {
    return NodeContactMethodCacheKey{
        NodeIdGroup::typed_group_from_value(test_node_id(1)), 1, std::nullopt, ts, {}, Sequencing::PreferUnordered};
  };
  const std::vector<ContactMethod> list = {ContactMethod::Existing{}};
  for (Timestamp ts = 0; ts < NodeContactMethodCache::kCapacity; ++ts) cache.insert(key(ts), list);
  ASSERT_EQ(cache.size(), NodeContactMethodCache::kCapacity);
  ASSERT_NE(cache.lookup(key(0)), nullptr);  // the oldest entry, just hit

  cache.insert(key(NodeContactMethodCache::kCapacity), list);  // the 1025th key
  EXPECT_EQ(cache.size(), NodeContactMethodCache::kCapacity);
  EXPECT_TRUE(cache.contains(key(0)));
  EXPECT_FALSE(cache.contains(key(1))) << "the least recently used";
  EXPECT_TRUE(cache.contains(key(2)));
  EXPECT_TRUE(cache.contains(key(NodeContactMethodCache::kCapacity)));
  EXPECT_EQ(cache.cache_stats(), (HitMissStats{1, 0}));
}

TEST(ContactMethodChoice, OldestFailureWinsAndTiesGoByListOrder) {
  Fixture f;
  const ContactMethod a = ContactMethod::Direct{test_udp(192, 0, 2, 1)};
  const ContactMethod b = ContactMethod::Direct{test_udp(192, 0, 2, 2)};
  struct Case {
    const char* name;
    std::optional<Timestamp> a_failed;
    std::optional<Timestamp> b_failed;
    const ContactMethod& expected;
  } cases[] = {{"A failed at 100, B never", 100, std::nullopt, b},
               {"neither failed", std::nullopt, std::nullopt, a},
               {"A failed after B", 200, 100, b},
               {"A failed before B", 100, 200, a},
               {"both at the same time", 100, 100, a}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = f.node("node-1");
    if (c.a_failed) n->set_failure(a, *c.a_failed);
    if (c.b_failed) n->set_failure(b, *c.b_failed);
    auto chosen = choose_contact_method(n->target(), {a, b});
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, c.expected);
  }

  auto n = f.node("node-1");
  auto empty = choose_contact_method(n->target(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "no contact method found for target node ref " + n->ref->to_string());
}

TEST(ContactMethodChoice, RecordedOutcomesSteerEveryResolutionAlsoOnACacheHit) {
  Fixture f;
  auto n = f.node("node-1");
  const DialInfo di_a = test_udp(192, 0, 2, 1);
  const DialInfo di_b = test_udp(192, 0, 2, 2);
  n->set_peer_info(RoutingDomain::PublicInternet,
                   test_peer_info(RoutingDomain::PublicInternet, n->node_ids(), 10, {di_a, di_b}));

  EXPECT_EQ(f.resolve(n).value(), direct(di_a));
  f.record(n, direct(di_a), false);
  EXPECT_EQ(f.resolve(n).value(), direct(di_b));
  f.clock->advance_us(50);
  f.record(n, direct(di_b), false);  // B fails later than A
  EXPECT_EQ(f.resolve(n).value(), direct(di_a)) << "the one that failed longest ago";
  f.record(n, direct(di_a), true);
  EXPECT_EQ(f.resolve(n).value(), direct(di_a)) << "a success clears the failure";
  EXPECT_EQ(f.cache.cache_stats(), (HitMissStats{3, 1}));
}

TEST(ContactMethodRecording, KindsAreCountedAndOnlyResolvedMethodsTouchTheEntry) {
  Fixture f;
  auto n = f.node("node-1");
  const ContactMethod a = ContactMethod::Direct{test_udp(192, 0, 2, 1)};
  const NodeContactMethodResult resolved = NodeContactMethodResult::resolved(a);

  f.record(n, NodeContactMethodResult::no_peer_info(), false);
  EXPECT_EQ(f.cache.contact_method_kind_stats(),
            (std::map<NodeContactMethodKind, HitMissStats>{{NodeContactMethodKind::NoPeerInfo, {0, 1}}}));
  EXPECT_EQ(n->failure_count(), 0u);

  f.record(n, resolved, false);
  EXPECT_EQ(n->contact_method_failure_ts(a), raw_timestamp()) << "stamped with the current time";
  f.clock->advance_us(1'000);
  f.record(n, resolved, false);
  EXPECT_EQ(n->contact_method_failure_ts(a), raw_timestamp()) << "a later failure replaces the time";
  f.record(n, resolved, true);
  EXPECT_EQ(n->contact_method_failure_ts(a), std::nullopt);
  EXPECT_EQ(n->failure_count(), 0u);

  EXPECT_EQ(f.cache.debug_text(),
            "NodeContactMethodCache { cache_stats: HitMissStats { hit: 0, miss: 0 }, contact_method_kind_stats: "
            "{NoPeerInfo: HitMissStats { hit: 0, miss: 1 }, Direct: HitMissStats { hit: 1, miss: 2 }} }");
}

}  // namespace
}  // namespace lumerk::resolution_test
