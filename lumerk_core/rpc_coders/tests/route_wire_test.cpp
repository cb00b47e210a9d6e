// The route layer's wire helpers: the hop plaintexts against byte layouts
// written out by hand, the refusals of a safety layer, taking a first hop
// off, the stubs and the route's text form.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_core/rpc_coders/tests/fuzz_decode_context.h"

namespace lumerk::route_wire_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

NodeId id_of(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(Bytes(32, fill))); }
PublicKey key_of(uint8_t fill) { return PublicKey(kCryptoKindLMK0, BarePublicKey(Bytes(32, fill))); }

// A route hop naming its node by id, without a next hop, in the stream
// framing of one segment of 10 words.
Bytes node_id_hop_bytes(uint8_t fill) {
  return cat({
      {0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00},  // one segment, 10 words
      {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00},  // root: RouteHop, 1 data word, 2 pointers
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // node: nodeId (tag 0)
      {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00},  // node -> TypedKey one word on
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // nextHop: none
      {0x30, 0x4b, 0x4d, 0x4c, 0x00, 0x00, 0x00, 0x00},  // kind LMK0
      {0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00},  // value -> 32 bytes
      Bytes(32, fill),
  });
}

// A private route whose hops are used up: its key and hops Empty (tag 2).
Bytes empty_private_route_bytes(uint8_t fill) {
  return cat({
      {0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00},  // one segment, 10 words
      {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00},  // root: PrivateRoute, 1 data word, 2 pointers
      {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // hops: empty (tag 2)
      {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00},  // publicKey -> TypedKey one word on
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // hops member: void
      {0x30, 0x4b, 0x4d, 0x4c, 0x00, 0x00, 0x00, 0x00},  // kind LMK0
      {0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00},  // value -> 32 bytes
      Bytes(32, fill),
  });
}

const OperationDecodeContext& context() { return testing::fuzz_decode_context(); }

TEST(RouteWire, HopPlaintextsHaveTheirByteLayouts) {
  const RouteHop hop{RouteNode::node_id(id_of(0x5a)), std::nullopt};
  const PrivateRoute used_up{key_of(0x6b), PrivateRouteHops{PrivateRouteHops::Empty{}}};

  // A private-route layer carries no tag; the buffer has room for the
  // cipher's tag.
  const auto private_layer = private_hop_plaintext(hop);
  ASSERT_TRUE(private_layer) << private_layer.error().to_string();
  EXPECT_EQ(*private_layer, node_id_hop_bytes(0x5a));
  EXPECT_GE(private_layer->capacity(), private_layer->size() + kRouteLayerAeadOverhead);
  const auto read_private = read_private_hop_plaintext(context(), *private_layer);
  ASSERT_TRUE(read_private);
  EXPECT_EQ(*read_private, hop);

  // A safety layer ends in its tag: 0 for the next hop, 1 for the
  // destination's route.
  const auto next = safety_hop_plaintext(hop);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, cat({node_id_hop_bytes(0x5a), {0x00}}));
  const auto destination = safety_hop_plaintext(used_up);
  ASSERT_TRUE(destination);
  EXPECT_EQ(*destination, cat({empty_private_route_bytes(0x6b), {0x01}}));

  const auto read_next = read_safety_hop_plaintext(context(), *next);
  ASSERT_TRUE(read_next) << read_next.error();
  EXPECT_EQ(std::get<RouteHop>(*read_next), hop);
  const auto read_destination = read_safety_hop_plaintext(context(), *destination);
  ASSERT_TRUE(read_destination) << read_destination.error();
  EXPECT_EQ(std::get<PrivateRoute>(*read_destination), used_up);
}

// Layers are built one after another on the same thread, small and large
// (past a first segment of 1024 words too): each reads back as it was, and
// the small layer keeps its bytes whatever was built before it.
TEST(RouteWire, LayersBuiltInTurnKeepTheirBytes) {
  const RouteHop small{RouteNode::node_id(id_of(0x5a)), std::nullopt};
  for (const std::size_t blob_size : {200u, 6000u, 12000u}) {
    const RouteHop large{RouteNode::node_id(id_of(0x3c)), RouteHopData{Nonce(Bytes(24, 0x07)), Bytes(blob_size, 0xe1)}};
    const auto large_layer = private_hop_plaintext(large);
    ASSERT_TRUE(large_layer) << blob_size << ": " << large_layer.error().to_string();
    const auto read_large = read_private_hop_plaintext(context(), *large_layer);
    ASSERT_TRUE(read_large) << blob_size;
    EXPECT_EQ(*read_large, large) << blob_size;
    const auto tagged = safety_hop_plaintext(large);
    ASSERT_TRUE(tagged) << blob_size;
    EXPECT_EQ(*tagged, cat({*large_layer, {0x00}})) << blob_size;

    const auto small_layer = private_hop_plaintext(small);
    ASSERT_TRUE(small_layer) << blob_size;
    EXPECT_EQ(*small_layer, node_id_hop_bytes(0x5a)) << "after a layer with a blob of " << blob_size;
  }
}

TEST(RouteWire, SafetyLayerRefusals) {
  const Bytes hop = node_id_hop_bytes(0x21);
  const Bytes no_root = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // one segment of no words
  Bytes bad_node_id = hop;
  bad_node_id[32] = 0x03;  // the next hop's pointer becomes a capability pointer
  const struct {
    const char* name;
    Bytes bytes;
    const char* refusal;
  } cases[] = {
      {"empty", {}, "no bytes in blob"},
      {"tag only", {0x00}, "Failed to decode RPCMessageData from blob"},
      {"tag only, private route", {0x01}, "Failed to decode RPCMessageData from blob"},
      {"partial word", cat({hop, {0xff, 0x00}}), "Failed to decode RPCMessageData from blob"},
      {"segment table beyond the bytes", cat({Bytes(hop.begin(), hop.end() - 8), {0x00}}),
       "Failed to decode RPCMessageData from blob"},
      {"tag 2", cat({hop, {0x02}}), "invalid blob tag"},
      {"tag 255", cat({hop, {0xff}}), "invalid blob tag"},
      {"no root, hop", cat({no_root, {0x00}}), "failed to get route hop reader for blob"},
      {"no root, private route", cat({no_root, {0x01}}), "failed to get private route reader for blob"},
      {"bad hop", cat({bad_node_id, {0x00}}), "failed to decode route hop"},
      {"bad private route", cat({bad_node_id, {0x01}}), "failed to decode private route"},
  };
  for (const auto& c : cases) {
    const auto read = read_safety_hop_plaintext(context(), c.bytes);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.refusal) << c.name;
  }
}

TEST(RouteWire, PopFirstHopOfEachHopsForm) {
  const RouteHopData data{Nonce(Bytes(24, 0x0c)), Bytes(40, 0xee)};
  const RouteNode node = RouteNode::node_id(id_of(0x31));

  const PrivateRoute with_next{key_of(1), PrivateRouteHops{RouteHop{node, data}}};
  const PoppedFirstHop first = pop_first_hop(with_next);
  EXPECT_EQ(first.node, node);
  EXPECT_EQ(first.route.public_key, with_next.public_key);
  EXPECT_EQ(first.route.hops, PrivateRouteHops{data});

  const PrivateRoute stub = new_private_route_stub(key_of(2), node);
  EXPECT_EQ(stub.hops, (PrivateRouteHops{RouteHop{node, std::nullopt}}));
  const PoppedFirstHop last = pop_first_hop(stub);
  EXPECT_EQ(last.node, node);
  EXPECT_EQ(last.route.hops, PrivateRouteHops{PrivateRouteHops::Empty{}});

  for (const PrivateRoute& unchanged : {first.route, last.route}) {
    const PoppedFirstHop none = pop_first_hop(unchanged);
    EXPECT_EQ(none.node, std::nullopt);
    EXPECT_EQ(none.route, unchanged);
  }

  const SafetyRoute safety = new_safety_route_stub(key_of(3), std::make_shared<const PrivateRoute>(first.route));
  EXPECT_TRUE(is_safety_route_stub(safety));
  EXPECT_FALSE(is_safety_route_stub(SafetyRoute{key_of(3), SafetyRouteHops{data}}));
}

TEST(RouteWire, TextFormOfARoute) {
  const PublicKey key = key_of(0x00);
  const std::string key_text = "LMK0:" + std::string(43, 'A');
  const std::string id_text = "LMK0:" + std::string(42, '_') + "8";
  const PrivateRoute first_hop{key, PrivateRouteHops{RouteHop{RouteNode::node_id(id_of(0xff)), std::nullopt}}};
  const PrivateRoute data{key, PrivateRouteHops{RouteHopData{Nonce(Bytes(24, 1)), Bytes(17, 2)}}};
  const PrivateRoute empty{key, PrivateRouteHops{PrivateRouteHops::Empty{}}};
  EXPECT_EQ(first_hop.display_text(), "PR(" + key_text + "+->" + id_text + ")");
  EXPECT_EQ(data.display_text(), "PR(" + key_text + "+->?)");
  EXPECT_EQ(empty.display_text(), "PR(" + key_text + "+)");
}

}  // namespace
}  // namespace lumerk::route_wire_test
