// Signal infos: round trips of both variants with a real signed peer info,
// the receipt bounds, the hole punch's dial info against the peer info's
// own, and the refusals of the decoder.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/dial_info_coder.h"
#include "lumerk_core/rpc_coders/signal_info.h"
#include "lumerk_core/rpc_coders/tests/peer_info_fixture.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk::signal_info_test {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::bytes_of;

// The one dial info of the vector node info.
const DialInfo kPeerDialInfo = DialInfo::udp(SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150});

class SignalInfoTest : public testing::PeerInfoFixture {
 protected:
  RPCResult<SignalInfo> decode(const Bytes& bytes) const {
    const auto ctx = context();
    return decode_message<wire::SignalInfo>(bytes,
                                            [&](wire::SignalInfo::Reader r) { return decode_signal_info(ctx, r); });
  }
  Bytes encode(const SignalInfo& info) const {
    auto bytes =
        encode_message<wire::SignalInfo>([&](wire::SignalInfo::Builder b) { return encode_signal_info(info, b); });
    if (!bytes) throw std::runtime_error(bytes.error().to_string());
    return *bytes;
  }
  SignalInfo hole_punch(std::size_t receipt, std::optional<DialInfo> dial_info = kPeerDialInfo) const {
    return SignalInfo{SignalInfo::HolePunch{Bytes(receipt, 0x5a), signed_peer_info(), std::move(dial_info)}};
  }
  SignalInfo reverse_connect(std::size_t receipt) const {
    return SignalInfo{SignalInfo::ReverseConnect{Bytes(receipt, 0x5a), signed_peer_info()}};
  }
};

TEST_F(SignalInfoTest, BothVariantsRoundTrip) {
  for (const SignalInfo& info : {reverse_connect(200), hole_punch(130), hole_punch(1380, std::nullopt)}) {
    SCOPED_TRACE(info.debug_text());
    const auto decoded = decode(encode(info));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, info);
  }
}

TEST_F(SignalInfoTest, ReceiptBounds) {
  const std::vector<std::pair<std::size_t, const char*>> rows = {
      {129, "receipt too short"}, {130, nullptr}, {1380, nullptr}, {1381, "receipt too long"}};
  for (const auto& [size, text] : rows) {
    SCOPED_TRACE(size);
    const auto punch = validate_signal_info(hole_punch(size));
    const auto reverse = validate_signal_info(reverse_connect(size));
    if (!text) {
      EXPECT_TRUE(punch);
      EXPECT_TRUE(reverse);
      continue;
    }
    ASSERT_FALSE(punch);
    EXPECT_EQ(punch.error(), RPCError::protocol(std::string("SignalInfo HolePunch ") + text));
    ASSERT_FALSE(reverse);
    EXPECT_EQ(reverse.error(), RPCError::protocol(std::string("SignalInfo ReverseConnect ") + text));
  }
}

TEST_F(SignalInfoTest, HolePunchTargetsOnlyTheSendersOwnDialInfo) {
  EXPECT_TRUE(validate_signal_info(hole_punch(200, std::nullopt)));
  const std::vector<DialInfo> foreign = {
      DialInfo::udp(SocketAddress{Address::ipv4({192, 0, 2, 1}), 5151}),
      DialInfo::tcp(SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}),
      DialInfo::udp(SocketAddress{Address::ipv4({198, 51, 100, 1}), 5150}),
  };
  for (const auto& d : foreign) {
    SCOPED_TRACE(d.to_string());
    const auto refused = validate_signal_info(hole_punch(200, d));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RPCError::protocol("Dial info not found in peer info"));
  }

  // A WS dial info must carry the peer's own request too.
  const SocketAddress ws_address{Address::ipv4({192, 0, 2, 1}), 8080};
  const auto ws = DialInfo::try_ws(ws_address, "ws://192.0.2.1:8080/lumerk");
  const auto other_request = DialInfo::try_ws(ws_address, "ws://192.0.2.1:8080/other");
  ASSERT_TRUE(ws && other_request);
  const NodeInfo ws_node = NodeInfo::create(1, {}, {}, {}, {}, {}, {DialInfoDetail{DialInfoClass::Direct, *ws}}, {});
  const auto ws_peer = std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup{}, ws_node, Bytes{},
                                                        std::vector<Signature>{});
  EXPECT_TRUE(validate_signal_info(SignalInfo{SignalInfo::HolePunch{Bytes(200, 1), ws_peer, *ws}}));
  EXPECT_EQ(validate_signal_info(SignalInfo{SignalInfo::HolePunch{Bytes(200, 1), ws_peer, *other_request}}).error(),
            RPCError::protocol("Dial info not found in peer info"));
}

TEST_F(SignalInfoTest, DecoderRefusals) {
  const auto tagged = [](uint16_t tag) {
    capnp::MallocMessageBuilder m;
    auto root = m.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 1);
    root.getDataSection()[0] = static_cast<kj::byte>(tag);
    return bytes_of(m);
  };
  const auto punch_with = [&](const std::function<void(wire::SignalInfoHolePunch::Builder)>& mutate) {
    capnp::MallocMessageBuilder m;
    auto root = m.initRoot<wire::SignalInfo>();
    if (!encode_signal_info(hole_punch(200), root)) throw std::runtime_error("encoding failed");
    mutate(root.getHolePunch());
    return bytes_of(m);
  };
  const std::vector<std::tuple<const char*, Bytes, RPCError>> rows = {
      {"tag 2", tagged(2), RPCError::ignore("not in schema")},
      {"null member", tagged(0), RPCError::ignore("missing receipt")},
      {"no peer info", punch_with([](auto b) { testing::as_any_struct(b).getPointerSection()[1].clear(); }),
       RPCError::ignore("missing peer_info")},
      {"dial info its decoder refuses", punch_with([](auto b) { b.getDialInfo().setProtocolType(fourcc("pXYZ")); }),
       RPCError::ignore("unknown protocol type")},
      {"peer info its decoder refuses",
       punch_with([](auto b) { testing::as_any_struct(b.getPeerInfo()).getPointerSection()[1].clear(); }),
       RPCError::ignore("missing signatures")},
  };
  for (const auto& [name, bytes, expected] : rows) {
    SCOPED_TRACE(name);
    const auto decoded = decode(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), expected);
  }

  // Two pointers: a hole punch without dial info.
  const auto short_punch = decode(punch_with([](auto b) { testing::as_any_struct(b).getPointerSection()[2].clear(); }));
  ASSERT_TRUE(short_punch) << short_punch.error().to_string();
  EXPECT_EQ(std::get<SignalInfo::HolePunch>(short_punch->value).opt_dial_info, std::nullopt);

  // A receipt of 10 bytes decodes; validation refuses it.
  const auto small = decode(encode(hole_punch(10)));
  ASSERT_TRUE(small) << small.error().to_string();
  EXPECT_EQ(validate_signal_info(*small).error(), RPCError::protocol("SignalInfo HolePunch receipt too short"));
}

}  // namespace
}  // namespace lumerk::signal_info_test
