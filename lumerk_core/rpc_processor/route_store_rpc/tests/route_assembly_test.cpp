// Private route assembly over a real routing table, route store and crypto
// system: the layers of a two-hop route opened with each hop's own key
// agreement and compared with byte layouts written out by hand, the choice
// between node ids and peer infos, and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lumerk_core/rpc_processor/route_store_rpc/route_assembly.h"
#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/wire_message.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::route_assembly_test {
namespace {

using namespace lumerk::testing;
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct VectorKeys {
  PublicKey public_key;
  SecretKey secret_key;
};

std::map<std::string, VectorKeys> vector_keys() {
  std::ifstream in(vectors_file("lmk0-crypto.json"));
  const auto vectors = nlohmann::json::parse(in);
  std::map<std::string, VectorKeys> out;
  for (const auto& k : vectors.at("keys"))
    out.emplace(k.at("label").get<std::string>(),
                VectorKeys{PublicKey(kCryptoKindLMK0, BarePublicKey(hex(k.at("public_hex").get<std::string>()))),
                           SecretKey(kCryptoKindLMK0, BareSecretKey(hex(k.at("secret_hex").get<std::string>())))});
  return out;
}

NodeId id_of(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(Bytes(32, fill))); }

SharedPeerInfo public_peer_info(const NodeId& id, const PublicKey& key) {
  const NodeInfo node =
      NodeInfo::create(1700000000000000, {{'E', 'N', 'V', '0'}}, {CryptoInfo::lmk0(key.value())},
                       {Capability::from_chars("ROUT")}, {ProtocolType::UDP}, AddressTypeSet::all(),
                       {{DialInfoClass::Direct, DialInfo::udp(SocketAddress::parse("192.0.2.7:5150").value())}}, {});
  return std::make_shared<const PeerInfo>(PeerInfo(RoutingDomain::PublicInternet,
                                                   NodeIdGroup::typed_group_from_value(id), node, {0, 1, 2},
                                                   {Signature(kCryptoKindLMK0, BareSignature(Bytes(64, 0x44)))}));
}

// The table's own id (32 bytes of 0x55), two hop nodes whose keys are the
// reference pairs "alice" (index 0, next to this node) and "bob" (the first
// hop), and a route keyed by "carol".
class RouteAssemblyFixture : public ::testing::Test {
 protected:
  RouteAssemblyFixture() {
    Crypto::create_registered(registry);
    crypto = registry->lookup<Crypto>();
    table.own_peer_info->public_internet = public_peer_info(own_id, keys.at("carol").public_key);
    for (const auto& [id, label] : {std::pair{hop0_id, "alice"}, std::pair{hop1_id, "bob"}}) {
      const SharedBucketEntry entry = table.add(id);
      const SharedPeerInfo info = public_peer_info(id, keys.at(label).public_key);
      entry->with_mut([&](BucketEntryInner& e) { e.update_signed_node_info(RoutingDomain::PublicInternet, info, 1); });
      hop_infos.push_back(info);
    }
    const RouteSpecDetail detail{route_secret, {hop0_id, hop1_id}};
    EXPECT_TRUE(store.add_allocated_route(
        route_id,
        RouteSetSpecDetail::create({{route_key, detail}}, DirectionSet{Direction::Inbound}, Stability::Reliable,
                                   SequenceOrderingSet{SequenceOrdering::Ordered}, false)
            .value(),
        {hop_ref(hop0_id), hop_ref(hop1_id)}));
  }
  ~RouteAssemblyFixture() override { registry->release_all(); }

  NodeRef hop_ref(const NodeId& id) const { return table.rt->lookup_node_ref(id).value().value(); }

  // Fixed nonces, 0x01… for the first layer drawn, 0x02… for the next.
  RouteAssemblyParts parts(bool fixed_nonces = true) {
    RouteAssemblyParts p{*table.rt, *crypto};
    if (fixed_nonces) p.nonces = [this] { return Nonce(Bytes(24, static_cast<uint8_t>(++nonces_drawn))); };
    return p;
  }

  // The layer opened as the hop with `label` opens it.
  Bytes open_layer(const RouteHopData& data, const std::string& label) const {
    const CryptoSystemGuard system = crypto->get(kCryptoKindLMK0).value();
    const SharedSecret secret = system->compute_dh(route_key, keys.at(label).secret_key).value();
    auto opened = system->decrypt_aead(data.blob, data.nonce, secret, std::nullopt);
    EXPECT_TRUE(opened) << label;
    return opened ? *opened : Bytes{};
  }

  std::map<std::string, VectorKeys> keys = vector_keys();
  std::shared_ptr<ComponentDirectory> registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto;
  TableFixture table;
  const NodeId own_id = id_of(0x55);
  const NodeId hop0_id = id_of(0xa1);
  const NodeId hop1_id = id_of(0xb2);
  std::vector<SharedPeerInfo> hop_infos;
  const PublicKey route_key = keys.at("carol").public_key;
  const SecretKey route_secret = keys.at("carol").secret_key;
  const RouteId route_id = route_id_for_keys({route_key}).value();
  RouteSpecStore store{"assembly-test"};
  int nonces_drawn = 0;
  Runtime runtime{1, 1};
};

// The layout of a route hop naming `id`, with the next hop's data when given
// (its nonce 24 bytes, its blob a whole number of words).
Bytes node_id_hop_layout(const NodeId& id, const std::optional<RouteHopData>& next) {
  const Bytes id_bytes(id.value().bytes().begin(), id.value().bytes().end());
  const Bytes hop_struct = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};      // node: nodeId (tag 0)
  const Bytes node_ptr = {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};        // -> TypedKey one word on
  const Bytes key_words = cat({{0x30, 0x4b, 0x4d, 0x4c, 0x00, 0x00, 0x00, 0x00},  // kind LMK0
                               {0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00},  // value -> 32 bytes
                               id_bytes});
  if (!next)
    return cat({{0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00},  // 10 words
                {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00},  // root: RouteHop
                hop_struct,
                node_ptr,
                Bytes(8, 0x00),
                key_words});
  const Bytes nonce(next->nonce.bytes().begin(), next->nonce.bytes().end());
  EXPECT_EQ(next->blob.size(), 104u);
  return cat({{0x00, 0x00, 0x00, 0x00, 0x1d, 0x00, 0x00, 0x00},  // 29 words
              {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00},  // root: RouteHop
              hop_struct,
              node_ptr,
              {0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},  // nextHop -> RouteHopData six words on
              key_words,
              {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},  // nonce -> BareKey one word on
              {0x11, 0x00, 0x00, 0x00, 0x42, 0x03, 0x00, 0x00},  // blob -> 104 bytes four words on
              {0x01, 0x00, 0x00, 0x00, 0xc2, 0x00, 0x00, 0x00},  // BareKey value -> 24 bytes
              nonce,
              next->blob});
}

// The union tag of a route hop's node: the first data word of the root.
uint8_t node_tag(const Bytes& hop_bytes) { return hop_bytes.size() > 16 ? hop_bytes[16] : 0xff; }
constexpr uint8_t kNodeIdTag = 0;
constexpr uint8_t kPeerInfoTag = 1;

RouteHopData next_hop_data(const Bytes& hop_bytes) {
  auto data = decode_message<wire::RouteHop>(
      hop_bytes, [](wire::RouteHop::Reader r) { return decode_route_hop_data(r.getNextHop()); });
  EXPECT_TRUE(data);
  return data ? *data : RouteHopData{};
}

const RouteHop& first_hop(const SharedPrivateRoute& route) { return std::get<RouteHop>(route->hops.value); }

TEST_F(RouteAssemblyFixture, TwoHopLayersOpenWithEachHopsKeyAgreement) {
  auto assembling = assemble_private_route(store, parts(), route_key, true);
  const APIResult<SharedPrivateRoute> route = runtime.block_on(std::move(assembling));
  ASSERT_TRUE(route) << route.error().to_string();
  EXPECT_EQ((*route)->public_key, route_key);

  // The first hop ("bob") in the clear, with its whole peer info.
  const RouteHop& outer = first_hop(*route);
  EXPECT_EQ(outer.node, RouteNode::peer_info(hop_infos[1]));
  ASSERT_TRUE(outer.next_hop);
  EXPECT_EQ(outer.next_hop->nonce, Nonce(Bytes(24, 0x02)));

  // Bob's layer names alice by id and carries alice's layer.
  const Bytes bob_layer = open_layer(*outer.next_hop, "bob");
  const RouteHopData alice_data = next_hop_data(bob_layer);
  EXPECT_EQ(alice_data.nonce, Nonce(Bytes(24, 0x01)));
  EXPECT_EQ(bob_layer, node_id_hop_layout(hop0_id, alice_data));

  // Alice's layer names this node by id and ends the route.
  EXPECT_EQ(open_layer(alice_data, "alice"), node_id_hop_layout(own_id, std::nullopt));
  // Neither layer opens for the other hop.
  const CryptoSystemGuard system = crypto->get(kCryptoKindLMK0).value();
  const SharedSecret alice_secret = system->compute_dh(route_key, keys.at("alice").secret_key).value();
  EXPECT_FALSE(system->decrypt_aead(outer.next_hop->blob, outer.next_hop->nonce, alice_secret, std::nullopt));
}

TEST_F(RouteAssemblyFixture, UnoptimizedLayersCarryPeerInfosAndTheStatisticsDecide) {
  auto unoptimized = assemble_private_route(store, parts(), route_key, false);
  const APIResult<SharedPrivateRoute> route = runtime.block_on(std::move(unoptimized));
  ASSERT_TRUE(route) << route.error().to_string();
  const Bytes bob_layer = open_layer(*first_hop(*route).next_hop, "bob");
  EXPECT_EQ(node_tag(bob_layer), kPeerInfoTag);
  const Bytes alice_layer = open_layer(next_hop_data(bob_layer), "alice");
  EXPECT_EQ(node_tag(alice_layer), kPeerInfoTag);
  EXPECT_FALSE(decode_message<wire::RouteHop>(alice_layer, [](wire::RouteHop::Reader r) {
                 return RPCResult<bool>(r.hasNextHop());
               }).value());

  // Left to the route set: no time in its statistics, no optimization; a
  // passed test sets one.
  const auto bob_node_tag = [&] {
    auto assembling = assemble_private_route(store, parts(), route_key, std::nullopt);
    const APIResult<SharedPrivateRoute> r = runtime.block_on(std::move(assembling));
    EXPECT_TRUE(r);
    return r ? node_tag(open_layer(*first_hop(*r).next_hop, "bob")) : uint8_t{0xff};
  };
  EXPECT_EQ(bob_node_tag(), kPeerInfoTag);
  store.allocated_route_info(route_id)->stats.write(
      [](RouteStats& s) { s.record_test_passed(SequenceOrdering::Ordered, 1'000'000); });
  EXPECT_EQ(bob_node_tag(), kNodeIdTag);
}

TEST_F(RouteAssemblyFixture, WithoutHopsTheRouteIsItsInnermostHop) {
  for (const bool optimized : {true, false}) {
    auto assembling = assemble_private_route_parts(parts(), {route_key, route_secret, {}, optimized});
    const APIResult<SharedPrivateRoute> route = runtime.block_on(std::move(assembling));
    ASSERT_TRUE(route) << route.error().to_string();
    const RouteHop& only = first_hop(*route);
    EXPECT_EQ(only.node,
              optimized ? RouteNode::node_id(own_id) : RouteNode::peer_info(table.own_peer_info->public_internet));
    EXPECT_EQ(only.next_hop, std::nullopt);
  }
  EXPECT_EQ(nonces_drawn, 0);
}

TEST_F(RouteAssemblyFixture, RandomNoncesMakeEveryAssemblyDiffer) {
  const auto assemble = [&] {
    auto assembling = assemble_private_route(store, parts(false), route_key, true);
    return runtime.block_on(std::move(assembling)).value();
  };
  const SharedPrivateRoute a = assemble();
  const SharedPrivateRoute b = assemble();
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_NE(first_hop(a).next_hop->nonce, first_hop(b).next_hop->nonce);
  EXPECT_NE(first_hop(a).next_hop->blob, first_hop(b).next_hop->blob);
  EXPECT_EQ(node_tag(open_layer(*first_hop(a).next_hop, "bob")), kNodeIdTag);
}

TEST_F(RouteAssemblyFixture, TheSetFormAssemblesEveryKey) {
  auto assembling = assemble_private_route_set(store, parts(), route_id, true);
  const auto routes = runtime.block_on(std::move(assembling));
  ASSERT_TRUE(routes) << routes.error().to_string();
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ(routes->front()->public_key, route_key);

  const RouteId unknown = route_id_for_keys({keys.at("alice").public_key}).value();
  auto missing = assemble_private_route_set(store, parts(), unknown, true);
  const auto refused = runtime.block_on(std::move(missing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), LumerkAPIError::invalid_target("route id does not exist").to_string());
}

TEST_F(RouteAssemblyFixture, Refusals) {
  const auto refusal = [&](RouteSpecStore::AssemblyInputs inputs) {
    auto assembling = assemble_private_route_parts(parts(), std::move(inputs));
    const APIResult<SharedPrivateRoute> r = runtime.block_on(std::move(assembling));
    return r ? std::string("assembled") : r.error().to_string();
  };
  const std::vector<NodeRef> hops = {hop_ref(hop0_id), hop_ref(hop1_id)};

  auto unknown = assemble_private_route(store, parts(), keys.at("alice").public_key, true);
  const APIResult<SharedPrivateRoute> r = runtime.block_on(std::move(unknown));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), LumerkAPIError::invalid_target("route key does not exist").to_string());

  const PublicKey other_kind(CryptoKind::from_chars("XXX0"), route_key.value());
  EXPECT_EQ(refusal({other_kind, route_secret, hops, true}),
            LumerkAPIError::invalid_argument("crypto not supported for route", "crypto_kind", "XXX0").to_string());

  // A hop without a PublicInternet peer info has no key: nothing is drawn.
  const NodeId bare = id_of(0xc3);
  table.add(bare);
  EXPECT_EQ(refusal({route_key, route_secret, {hop_ref(hop0_id), hop_ref(bare)}, true}),
            LumerkAPIError::invalid_argument("no hop public key for route hop", "crypto_kind", "LMK0").to_string());
  EXPECT_EQ(nonces_drawn, 0);

  // Not yet published: try again, optimized or not.
  table.own_peer_info->public_internet = nullptr;
  for (const bool optimized : {true, false})
    EXPECT_EQ(refusal({route_key, route_secret, hops, optimized}),
              LumerkAPIError::try_again("unable to assemble route until we have published peerinfo").to_string());
}

}  // namespace
}  // namespace lumerk::route_assembly_test
