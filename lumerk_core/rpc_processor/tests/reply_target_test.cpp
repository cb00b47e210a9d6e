// Reply targets of questions against a route store double that records
// what it is asked.
#include <gtest/gtest.h>

#include "lumerk_core/rpc_processor/routes/reply_target.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::reply_target_test {
namespace {

using namespace lumerk::testing;

constexpr auto kPublic = RoutingDomain::PublicInternet;

struct RouteRequest {
  CryptoKind kind;
  SafetySpec spec;
  DirectionSet directions;
  std::vector<NodeId> avoid;
  bool lengthen_forbidden;
};

class ReplyRouteStore final : public RouteStoreDouble {
 public:
  std::optional<RouteId> get_route_id_for_key(const PublicKey& key) const override {
    ++calls;
    auto it = route_ids.find(key);
    if (it == route_ids.end()) return std::nullopt;
    return it->second;
  }
  bool private_route_knows_own_node_info(const PublicKey& key, const SharedPeerInfo& own) const override {
    ++calls;
    return knows_own.contains(key) && own != nullptr;
  }
  Awaitable<APIResult<RouteForSafetySpec>> get_route_for_safety_spec(CryptoKind kind, SafetySpec spec,
                                                                     DirectionSet directions, std::vector<NodeId> avoid,
                                                                     bool lengthen_forbidden) override {
    ++calls;
    requests.push_back({kind, spec, directions, avoid, lengthen_forbidden});
    if (spec.hop_count == 0)
      co_return err(LumerkAPIError::invalid_argument("safety route hop count is zero", "hop_count", 0));
    if (route_failure) co_return err(*route_failure);
    co_return RouteForSafetySpec{PublicKeyGroup::typed_group_from_value(key_of(0x61)), route_id_of(0x61)};
  }
  Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route(PublicKey key,
                                                                  std::optional<bool> optimize) override {
    ++calls;
    assembled.push_back(key);
    EXPECT_FALSE(optimize.has_value());
    if (assembly_failure) co_return err(*assembly_failure);
    co_return private_route_of(key.value().bytes()[0], PrivateRouteHops{PrivateRouteHops::Empty{}});
  }

  mutable int calls = 0;
  std::map<PublicKey, RouteId> route_ids;
  std::set<PublicKey> knows_own;
  std::optional<LumerkAPIError> route_failure;
  std::optional<LumerkAPIError> assembly_failure;
  std::vector<RouteRequest> requests;
  std::vector<PublicKey> assembled;
};

struct ReplyWorld {
  SendPathTable t;
  std::shared_ptr<ReplyRouteStore> store = std::make_shared<ReplyRouteStore>();

  RPCNetworkResult<RespondTo> ask(const Destination& d) {
    Runtime rt(1);
    return rt.block_on(destination_respond_to(t.rt, store, d));
  }
};

SafetySpec spec(uint64_t hops, std::optional<RouteId> preferred = std::nullopt) {
  return SafetySpec{std::move(preferred), hops, Stability::LowLatency, Sequencing::EnsureOrdered};
}
SharedPrivateRoute route_with_first_hop(uint8_t key_fill, RouteNode node) {
  return private_route_of(key_fill, PrivateRouteHops{RouteHop{std::move(node), std::nullopt}});
}
const PrivateRoute& reply_route(const RPCNetworkResult<RespondTo>& r) {
  return *std::get<SharedPrivateRoute>(r.value().value().value);
}

TEST(ReplyTargetTest, SenderWithoutAnyStoreCall) {
  ReplyWorld w;
  const NodeRef n = w.t.node(0x80);
  for (const Destination& d :
       {Destination::direct(FilteredNodeRef(n), SafetySelection::unsafe(Sequencing::EnsureOrdered)),
        Destination::dial_info(DialInfo::udp(sa("192.0.2.1:5150")), n)}) {
    auto r = w.ask(d);
    ASSERT_TRUE(r && r->is_value());
    EXPECT_TRUE(r->value().is_sender());
  }
  EXPECT_EQ(w.store->calls, 0);
}

TEST(ReplyTargetTest, DestinationRoutesWithoutAFirstHop) {
  ReplyWorld w;
  w.t.own->public_internet = SendPathTable::peer_info(kPublic, {node_id(0x55)}, 10);
  const std::vector<SharedPrivateRoute> routes = {
      private_route_of(0x31, PrivateRouteHops{RouteHopData{}}),
      private_route_of(0x31, PrivateRouteHops{PrivateRouteHops::Empty{}}),
      // A peer info first hop without an id of the route's kind.
      route_with_first_hop(0x31, RouteNode::peer_info(SendPathTable::peer_info(kPublic, {}, 5))),
  };
  for (const SharedPrivateRoute& route : routes)
    for (const SafetySelection& s : {SafetySelection::unsafe(), SafetySelection::safe(spec(2))}) {
      auto r = w.ask(Destination::private_route(route, s));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), RPCError::internal("destination private route must have first hop"));
    }
  EXPECT_EQ(w.store->calls, 0);
}

TEST(ReplyTargetTest, UnsafeStubRoutes) {
  ReplyWorld w;
  const SharedPrivateRoute dest = route_with_first_hop(0x31, RouteNode::node_id(node_id(0x09)));
  const Destination d = Destination::private_route(dest, SafetySelection::unsafe());
  auto before = w.ask(d);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before->service_unavailable_text(), "Own node info must be published to use private route");

  w.t.own->public_internet = SendPathTable::peer_info(kPublic, {node_id(0x55)}, 10);
  // Not yet seen: the whole peer info; the key is our own, not a route's.
  auto r = w.ask(d);
  const PrivateRoute& stub = reply_route(r);
  EXPECT_EQ(stub.public_key, w.t.rt->public_key(kCryptoKindLMK0));
  const RouteHop& hop = std::get<RouteHop>(stub.hops.value);
  EXPECT_FALSE(hop.next_hop.has_value());
  EXPECT_EQ(std::get<SharedPeerInfo>(hop.node.value), w.t.own->public_internet);
  // Seen: our node id.
  w.store->knows_own.insert(key_of(0x31));
  const auto again = w.ask(d);
  const RouteHop& known = std::get<RouteHop>(reply_route(again).hops.value);
  EXPECT_EQ(std::get<NodeId>(known.node.value), w.t.rt->node_id(kCryptoKindLMK0));
  EXPECT_TRUE(w.store->requests.empty());
  EXPECT_TRUE(w.store->assembled.empty());
}

TEST(ReplyTargetTest, SafeRepliesAskTheStore) {
  ReplyWorld w;
  const NodeRef n = w.t.node(0x80);
  // Direct: all the target's ids avoided, lengthening allowed.
  auto direct = w.ask(Destination::direct(FilteredNodeRef(n), SafetySelection::safe(spec(1))));
  EXPECT_EQ(reply_route(direct).public_key, key_of(0x61));
  ASSERT_EQ(w.store->requests.size(), 1u);
  EXPECT_EQ(w.store->requests[0].kind, kCryptoKindLMK0);
  EXPECT_EQ(w.store->requests[0].spec, spec(1));
  EXPECT_EQ(w.store->requests[0].directions, DirectionSet{Direction::Inbound});
  EXPECT_EQ(w.store->requests[0].avoid, (std::vector<NodeId>{n.best_node_id()}));
  EXPECT_FALSE(w.store->requests[0].lengthen_forbidden);

  // Private route: only its first hop avoided, no lengthening.
  const SharedPrivateRoute dest =
      route_with_first_hop(0x31, RouteNode::peer_info(SendPathTable::peer_info(kPublic, {node_id(0x0A)}, 5)));
  auto routed = w.ask(Destination::private_route(dest, SafetySelection::safe(spec(2, route_id_of(0x77)))));
  EXPECT_EQ(reply_route(routed).public_key, key_of(0x61));
  ASSERT_EQ(w.store->requests.size(), 2u);
  EXPECT_EQ(w.store->requests[1].avoid, (std::vector<NodeId>{node_id(0x0A)}));
  EXPECT_TRUE(w.store->requests[1].lengthen_forbidden);

  // The same route when it is the preferred one: no route asked for, even
  // with a hop count the store would refuse.
  w.store->route_ids.insert_or_assign(key_of(0x31), route_id_of(0x77));
  auto same = w.ask(Destination::private_route(dest, SafetySelection::safe(spec(0, route_id_of(0x77)))));
  EXPECT_EQ(reply_route(same).public_key, key_of(0x31));
  EXPECT_EQ(w.store->requests.size(), 2u);
  EXPECT_EQ(w.store->assembled, (std::vector<PublicKey>{key_of(0x61), key_of(0x61), key_of(0x31)}));
}

TEST(ReplyTargetTest, StoreOutcomesAreMapped) {
  struct Row {
    const char* what;
    uint64_t hop_count;
    std::optional<LumerkAPIError> route_failure;
    std::optional<LumerkAPIError> assembly_failure;
    std::optional<RPCError> error;
    bool timeout;
  };
  const LumerkAPIError zero = LumerkAPIError::invalid_argument("safety route hop count is zero", "hop_count", 0);
  const std::vector<Row> rows = {
      {"hop count 0", 0, std::nullopt, std::nullopt, RPCError::internal(zero.to_string()), false},
      {"selection timeout", 2, LumerkAPIError::timeout(), std::nullopt, std::nullopt, true},
      {"selection try again", 2, LumerkAPIError::try_again("not enough nodes to construct route at this time"),
       std::nullopt, RPCError::try_again("not enough nodes to construct route at this time"), false},
      {"assembly try again", 2, std::nullopt,
       LumerkAPIError::try_again("unable to assemble route until we have published peerinfo"),
       RPCError::try_again("unable to assemble route until we have published peerinfo"), false},
      {"assembly other", 2, std::nullopt, LumerkAPIError::invalid_target("route key does not exist"),
       RPCError::internal(LumerkAPIError::invalid_target("route key does not exist").to_string()), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ReplyWorld w;
    w.store->route_failure = r.route_failure;
    w.store->assembly_failure = r.assembly_failure;
    auto got = w.ask(Destination::direct(FilteredNodeRef(w.t.node(0x80)), SafetySelection::safe(spec(r.hop_count))));
    if (r.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *r.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->is_timeout(), r.timeout);
    }
    if (r.route_failure || r.hop_count == 0) {
      EXPECT_TRUE(w.store->assembled.empty());
    }
  }
}

}  // namespace
}  // namespace lumerk::reply_target_test
