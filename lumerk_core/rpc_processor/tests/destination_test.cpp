// Destinations over a real routing table: equality and hashing, debug
// forms, and the queries of each kind.
#include <gtest/gtest.h>

#include <unordered_set>

#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/routes/destination_target.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::destination_test {
namespace {

using namespace lumerk::testing;

constexpr auto kLocal = RoutingDomain::LocalNetwork;
constexpr auto kPublic = RoutingDomain::PublicInternet;

NodeRefFilter only(RoutingDomain d) { return NodeRefFilter{RoutingDomainSet{d}, {}}; }

SafetySpec spec(uint64_t hops) {
  return SafetySpec{std::nullopt, hops, Stability::LowLatency, Sequencing::PreferOrdered};
}

PrivateRouteHops first_hop(uint8_t fill) {
  return PrivateRouteHops{RouteHop{RouteNode::node_id(node_id(fill)), std::nullopt}};
}

TEST(DestinationTest, EqualityAndHashAreFieldByFieldWithinAKind) {
  SendPathTable t;
  const NodeRef a = t.node(0x80);
  const NodeRef b = t.node(0x40);
  const DialInfo udp_di = DialInfo::udp(sa("192.0.2.1:5150"));
  const auto unsafe = SafetySelection::unsafe();
  struct Row {
    const char* what;
    Destination x;
    Destination y;
    bool equal;
  };
  const std::vector<Row> rows = {
      {"same entry, other reference", Destination::direct(FilteredNodeRef(a)),
       Destination::direct(FilteredNodeRef(NodeRef(a))), true},
      {"same entry, other sequencing", Destination::direct(FilteredNodeRef(a, {}, Sequencing::PreferUnordered)),
       Destination::direct(FilteredNodeRef(a, {}, Sequencing::EnsureOrdered)), false},
      {"same entry, other filter", Destination::direct(FilteredNodeRef(a)),
       Destination::direct(FilteredNodeRef(a, only(kLocal))), false},
      {"other entry", Destination::direct(FilteredNodeRef(a)), Destination::direct(FilteredNodeRef(b)), false},
      {"other safety selection", Destination::direct(FilteredNodeRef(a), SafetySelection::safe(spec(2))),
       Destination::direct(FilteredNodeRef(a), SafetySelection::safe(spec(3))), false},
      {"dial info and node", Destination::dial_info(udp_di, a), Destination::dial_info(udp_di, a), true},
      {"other dial info", Destination::dial_info(udp_di, a),
       Destination::dial_info(DialInfo::tcp(sa("192.0.2.1:5150")), a), false},
      {"one route key, other hops", Destination::private_route(private_route_of(0x31, first_hop(1)), unsafe),
       Destination::private_route(private_route_of(0x31, PrivateRouteHops{PrivateRouteHops::Empty{}}), unsafe), true},
      {"other route key", Destination::private_route(private_route_of(0x31, first_hop(1)), unsafe),
       Destination::private_route(private_route_of(0x32, first_hop(1)), unsafe), false},
      {"other kind", Destination::direct(FilteredNodeRef(a)), Destination::dial_info(udp_di, a), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.x == r.y, r.equal) << r.what;
    if (r.equal) {
      EXPECT_EQ(std::hash<Destination>{}(r.x), std::hash<Destination>{}(r.y)) << r.what;
    }
  }
  // They key a hash set.
  std::unordered_set<Destination> set;
  for (const Row& r : rows) {
    set.insert(r.x);
    set.insert(r.y);
  }
  EXPECT_EQ(set.size(), 10u);
}

TEST(DestinationTest, DebugFormsNameTheKindAndItsFieldsInOrder) {
  SendPathTable t;
  const NodeRef a = t.node(0x80);
  const std::string id = a.to_string();
  EXPECT_EQ(Destination::direct(FilteredNodeRef(a, only(kPublic), Sequencing::EnsureOrdered)).debug_text(),
            "Direct { node: FilteredNodeRef { node_ref: " + id + ", filter: " + only(kPublic).debug_text() +
                ", sequencing: EnsureOrdered }, safety_selection: Unsafe(PreferUnordered) }");
  const DialInfo di = DialInfo::udp(sa("192.0.2.1:5150"));
  EXPECT_EQ(Destination::dial_info(di, a).debug_text(),
            "DialInfo { dial_info: " + di.debug_text() + ", node: " + id + " }");
  const SharedPrivateRoute route = private_route_of(0x31, first_hop(1));
  EXPECT_EQ(Destination::private_route(route, SafetySelection::safe(spec(2))).debug_text(),
            "PrivateRoute { private_route: " + route->debug_text() + ", safety_selection: Safe(" +
                spec(2).debug_text() + ") }");
}

TEST(DestinationTest, NodeQueriesFollowTheBestRoutingDomain) {
  SendPathTable t;
  const NodeRef both = t.node(0x80);
  t.give_peer_info(both, kLocal);
  t.give_peer_info(both, kPublic);
  const NodeRef public_only = t.node(0x40);
  t.give_peer_info(public_only, kPublic);
  const NodeRef nothing = t.node(0x20);
  const NodeRef keyless = t.node(0x10);
  keyless.operate_mut(
      [](BucketEntryInner& e) { e.update_signed_node_info(kPublic, SendPathTable::peer_info(kPublic, {}, 5), 1); });
  const NodeRef by_flow = t.node(0x08);
  by_flow.set_last_flow(SendPathTable::flow(ProtocolType::UDP, "10.0.0.9:5150"), raw_timestamp());

  auto key_of_node = [](const NodeRef& n) {
    return PublicKey(kCryptoKindLMK0, BarePublicKey(n.best_node_id().value().bytes()));
  };
  auto domain = [&](const Destination& d) { return d.get_unsafe_routing_info(*t.rt).value().opt_routing_domain; };

  const Destination local_first = Destination::direct(FilteredNodeRef(both));
  EXPECT_EQ(domain(local_first), kLocal);
  EXPECT_EQ(local_first.get_target_public_key().value(), key_of_node(both));
  EXPECT_EQ(domain(Destination::direct(FilteredNodeRef(both, only(kPublic)))), kPublic);
  EXPECT_EQ(domain(Destination::direct(FilteredNodeRef(public_only, only(kLocal)))), std::nullopt);
  EXPECT_EQ(domain(Destination::direct(FilteredNodeRef(by_flow))), kLocal);
  EXPECT_EQ(local_first.get_target_node_ids().value(), both.node_ids());
  EXPECT_EQ(get_target(local_first, *std::make_shared<RouteStoreDouble>()).value(), Target{both.best_node_id()});

  EXPECT_EQ(Destination::direct(FilteredNodeRef(nothing)).get_target_public_key().error(),
            RPCError::internal("no reachable routing domain"));
  EXPECT_EQ(Destination::direct(FilteredNodeRef(keyless)).get_target_public_key().error(),
            RPCError::internal("no public key in routing domain"));
  EXPECT_EQ(Destination::direct(FilteredNodeRef(public_only, only(kLocal))).get_target_public_key().error(),
            RPCError::internal("no reachable routing domain"));

  // Behind a safety route: no unsafe routing, the key all the same.
  const Destination safe = Destination::direct(FilteredNodeRef(both), SafetySelection::safe(spec(2)));
  EXPECT_FALSE(safe.get_unsafe_routing_info(*t.rt).has_value());
  EXPECT_EQ(safe.get_target_public_key().value(), key_of_node(both));
  EXPECT_EQ(safe.get_safety_selection(), SafetySelection::safe(spec(2)));

  // A dial info takes its address's domain, whatever the node's peer info.
  const Destination relay = Destination::dial_info(DialInfo::udp(sa("10.0.0.7:5150")), public_only);
  EXPECT_EQ(domain(relay), kLocal);
  EXPECT_TRUE(relay.get_unsafe_routing_info(*t.rt)->opt_node->same_entry(public_only));
  EXPECT_EQ(relay.get_safety_selection(), SafetySelection::unsafe(Sequencing::PreferUnordered));
  EXPECT_EQ(relay.get_target_public_key().value(), key_of_node(public_only));
  EXPECT_EQ(get_target(relay, *std::make_shared<RouteStoreDouble>()).value(), Target{public_only.best_node_id()});
}

TEST(DestinationTest, PrivateRouteQueriesAndTheImport) {
  SendPathTable t;
  RouteStoreDouble store;
  const SharedPrivateRoute route = private_route_of(0x31, first_hop(1));
  const Destination unsafe = Destination::private_route(route, SafetySelection::unsafe(Sequencing::EnsureOrdered));
  const std::optional<UnsafeRoutingInfo> info = unsafe.get_unsafe_routing_info(*t.rt);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->opt_node.has_value());
  EXPECT_EQ(info->opt_routing_domain, kPublic);
  EXPECT_FALSE(unsafe.get_target_node_ids().has_value());
  EXPECT_EQ(unsafe.get_target_public_key().value(), key_of(0x31));
  EXPECT_FALSE(Destination::private_route(route, SafetySelection::safe(spec(2))).get_unsafe_routing_info(*t.rt));

  EXPECT_EQ(get_target(unsafe, store).value(), Target{route_id_of(0x31)});
  EXPECT_EQ(store.imported.size(), 1u);
  const Destination no_first_hop = Destination::private_route(
      private_route_of(0x32, PrivateRouteHops{PrivateRouteHops::Empty{}}), SafetySelection::unsafe());
  EXPECT_EQ(get_target(no_first_hop, store).error(),
            LumerkAPIError::invalid_target("private route must have first hop").to_string());
  EXPECT_EQ(store.imported.size(), 1u);
  // The stand-in of the core holds no route.
  NoRouteStore none;
  EXPECT_EQ(get_target(unsafe, none).error(), LumerkAPIError::try_again("routes are not available yet").to_string());
}

TEST(DestinationTest, NoRoutingDomainWarnings) {
  log::ScopedCapture logs;
  SendPathTable t;
  const NodeRef n = t.node(0x80);
  EXPECT_FALSE(Destination::direct(FilteredNodeRef(n)).get_unsafe_routing_info(*t.rt)->opt_routing_domain);
  const DialInfo nowhere = DialInfo::tcp(sa("198.51.100.1:5150"));
  const auto relay = Destination::dial_info(nowhere, n).get_unsafe_routing_info(*t.rt);
  EXPECT_TRUE(relay->opt_node.has_value());
  EXPECT_FALSE(relay->opt_routing_domain.has_value());
  const auto warnings = logs->matching(log::Level::Warn, "rpc");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "No routing domain for node: node=" + n.to_string());
  EXPECT_EQ(warnings[1].message, "No routing domain for relay " + nowhere.to_string() + " for node=" + n.to_string());
  EXPECT_NE(warnings[0].field("__LUMERK_LOG_KEY"), nullptr);
}

TEST(DestinationTest, ClosenessOrdersByDistanceToTheTarget) {
  const std::vector<uint8_t> target(32, 0x00);
  std::vector<uint8_t> near(32, 0x00), far(32, 0x00), kin(32, 0x00);
  near[31] = 0x01;
  far[0] = 0x01;
  kin[31] = 0x01;
  EXPECT_EQ(node_closeness_order(target, near, far), std::weak_ordering::less);
  EXPECT_EQ(node_closeness_order(target, far, near), std::weak_ordering::greater);
  EXPECT_EQ(node_closeness_order(target, near, kin), std::weak_ordering::equivalent);
  // The distance is the exclusive or, not the difference.
  std::vector<uint8_t> t2(32, 0xF0), a(32, 0xF0), b(32, 0xF0);
  a[0] = 0x0F;  // distance 0xFF...
  b[0] = 0xE0;  // distance 0x10...
  EXPECT_EQ(node_closeness_order(t2, a, b), std::weak_ordering::greater);
}

}  // namespace
}  // namespace lumerk::destination_test
