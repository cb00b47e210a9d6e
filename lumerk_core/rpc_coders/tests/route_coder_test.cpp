// Private routes, safety routes, route hops and hop data on the wire: round
// trips of every hops and node variant (a peer info node checked again on
// decoding), union tags beyond the schema, and the refusals of each struct.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/private_safety_route.h"
#include "lumerk_core/rpc_coders/tests/peer_info_fixture.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk::route_coder_test {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::bytes_of;

Bytes pattern(std::size_t n, uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i);
  return out;
}

const PublicKey kRouteKey(kCryptoKindLMK0, BarePublicKey(pattern(32, 1)));
const NodeId kHopNode(kCryptoKindLMK0, BareNodeId(pattern(32, 60)));
const RouteHopData kHopData{Nonce(pattern(24, 5)), pattern(48, 9)};

class RouteCoderTest : public testing::PeerInfoFixture {
 protected:
  template <class Root, class T, class Encode, class Decode>
  void expect_round_trip(const T& value, Encode encode, Decode decode) {
    const auto bytes = encode_message<Root>([&](typename Root::Builder b) { return encode(value, b); });
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    const auto ctx = context();
    const auto decoded = decode_message<Root>(*bytes, [&](typename Root::Reader r) { return decode(ctx, r); });
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, value);
  }

  RPCResult<PrivateRoute> decode_private(const Bytes& bytes) {
    const auto ctx = context();
    return decode_message<wire::PrivateRoute>(bytes, [&](auto r) { return decode_private_route(ctx, r); });
  }
  RPCResult<SafetyRoute> decode_safety(const Bytes& bytes) {
    const auto ctx = context();
    return decode_message<wire::SafetyRoute>(bytes, [&](auto r) { return decode_safety_route(ctx, r); });
  }
  RPCResult<RouteHop> decode_hop(const Bytes& bytes) {
    const auto ctx = context();
    return decode_message<wire::RouteHop>(bytes, [&](auto r) { return decode_route_hop(ctx, r); });
  }
};

TEST_F(RouteCoderTest, EveryVariantRoundTrips) {
  const PrivateRoute node_id_hop{kRouteKey, PrivateRouteHops{RouteHop{RouteNode::node_id(kHopNode), kHopData}}};
  const PrivateRoute peer_info_hop{kRouteKey,
                                   PrivateRouteHops{RouteHop{RouteNode::peer_info(signed_peer_info()), std::nullopt}}};
  const PrivateRoute data{kRouteKey, PrivateRouteHops{RouteHopData{Nonce(Bytes{}), Bytes{1, 2, 3}}}};
  const PrivateRoute empty{kRouteKey, PrivateRouteHops{PrivateRouteHops::Empty{}}};
  for (const auto* route : {&node_id_hop, &peer_info_hop, &data, &empty}) {
    SCOPED_TRACE(route->debug_text());
    expect_round_trip<wire::PrivateRoute>(*route, encode_private_route, decode_private_route);
  }

  const SafetyRoute safety_data{kRouteKey, SafetyRouteHops{kHopData}};
  const SafetyRoute safety_private{kRouteKey, SafetyRouteHops{std::make_shared<const PrivateRoute>(peer_info_hop)}};
  for (const auto* route : {&safety_data, &safety_private}) {
    SCOPED_TRACE(route->debug_text());
    expect_round_trip<wire::SafetyRoute>(*route, encode_safety_route, decode_safety_route);
  }
}

TEST_F(RouteCoderTest, PeerInfoNodeIsCheckedAgainOnDecoding) {
  const auto peer = signed_peer_info();
  const RouteHop hop{RouteNode::peer_info(peer), std::nullopt};
  const auto bytes = encode_message<wire::RouteHop>([&](auto b) { return encode_route_hop(hop, b); });
  ASSERT_TRUE(bytes);
  routing->valid_in = RoutingDomainSet{};
  const auto refused = decode_hop(*bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RPCError::ignore("no valid crypto kinds and routing domains for peer info"));
}

// A struct of the given size written by `fill`.
template <class F>
Bytes any_struct(uint16_t data_words, uint16_t pointers, F fill) {
  capnp::MallocMessageBuilder m;
  fill(m.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers));
  return bytes_of(m);
}

void set_tag(capnp::AnyStruct::Builder b, uint16_t tag) {
  b.getDataSection()[0] = static_cast<kj::byte>(tag);
  b.getDataSection()[1] = static_cast<kj::byte>(tag >> 8);
}

TEST_F(RouteCoderTest, RefusalsCarryTheirKindAndText) {
  const auto with_key = [](capnp::AnyStruct::Builder b) {
    encode_typed_key(kRouteKey, b.getPointerSection()[0].initAs<wire::TypedKey>());
  };
  struct Row {
    const char* name;
    std::function<RPCResult<void>()> decode;
    RPCError expected;
  };
  const auto fails = [](auto result) -> RPCResult<void> {
    if (result) return {};
    return err(result.error());
  };
  const std::vector<Row> rows = {
      {"private route tag 3",
       [&] {
         return fails(decode_private(any_struct(1, 2, [&](auto b) {
           with_key(b);
           set_tag(b, 3);
         })));
       },
       RPCError::ignore("not in schema")},
      {"private route without public key",
       [&] { return fails(decode_private(any_struct(1, 2, [&](auto b) { set_tag(b, 3); }))); },
       RPCError::ignore("missing public_key")},
      {"first hop without pointer 1",
       [&] { return fails(decode_private(any_struct(1, 1, [&](auto b) { with_key(b); }))); },
       RPCError::ignore("missing value")},
      {"safety route tag 2",
       [&] {
         return fails(decode_safety(any_struct(1, 2, [&](auto b) {
           with_key(b);
           set_tag(b, 2);
         })));
       },
       RPCError::ignore("not in schema")},
      {"route hop tag 2", [&] { return fails(decode_hop(any_struct(1, 2, [&](auto b) { set_tag(b, 2); }))); },
       RPCError::ignore("not in schema")},
      {"hop data without nonce",
       [&] {
         return fails(decode_safety(any_struct(1, 2, [&](auto b) {
           with_key(b);
           b.getPointerSection()[1].template initAs<wire::RouteHopData>().setBlob(data_of(Bytes{1}));
         })));
       },
       RPCError::ignore("missing nonce")},
      {"hop data without blob",
       [&] {
         return fails(decode_safety(any_struct(1, 2, [&](auto b) {
           with_key(b);
           b.getPointerSection()[1].template initAs<wire::RouteHopData>().initNonce().setValue(data_of(Bytes{1}));
         })));
       },
       RPCError::ignore("missing blob")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = row.decode();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.expected);
  }
}

TEST_F(RouteCoderTest, EdgesOfTheHopsAndNextHop) {
  // Tag 2 is Empty whatever pointer 1 holds.
  const auto empty = decode_private(any_struct(1, 2, [&](capnp::AnyStruct::Builder b) {
    encode_typed_key(kRouteKey, b.getPointerSection()[0].initAs<wire::TypedKey>());
    set_tag(b, 2);
    b.getPointerSection()[1].setAs<capnp::Text>("anything");
  }));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(std::holds_alternative<PrivateRouteHops::Empty>(empty->hops.value));

  // A safety route without a data section is a Data safety route.
  const auto safety = decode_safety(any_struct(0, 2, [&](capnp::AnyStruct::Builder b) {
    encode_typed_key(kRouteKey, b.getPointerSection()[0].initAs<wire::TypedKey>());
    encode_route_hop_data(kHopData, b.getPointerSection()[1].initAs<wire::RouteHopData>());
  }));
  ASSERT_TRUE(safety) << safety.error().to_string();
  EXPECT_EQ(safety->hops, SafetyRouteHops{kHopData});

  const auto node_id = [](capnp::AnyStruct::Builder b) {
    encode_typed_key(kHopNode, b.getPointerSection()[0].initAs<wire::TypedKey>());
  };
  // One pointer: no next hop.
  const auto last = decode_hop(any_struct(1, 1, node_id));
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(*last, (RouteHop{RouteNode::node_id(kHopNode), std::nullopt}));

  // A list where the next hop's struct belongs.
  const auto bad_next = decode_hop(any_struct(1, 2, [&](capnp::AnyStruct::Builder b) {
    node_id(b);
    b.getPointerSection()[1].initAs<capnp::List<uint32_t>>(2);
  }));
  ASSERT_FALSE(bad_next);
  EXPECT_EQ(bad_next.error().kind(), RPCErrorKind::Protocol);
  const std::string prefix = "invalid next hop in route hop: ";
  EXPECT_EQ(bad_next.error().message().substr(0, prefix.size()), prefix) << bad_next.error().message();
  EXPECT_GT(bad_next.error().message().size(), prefix.size());
}

}  // namespace
}  // namespace lumerk::route_coder_test
