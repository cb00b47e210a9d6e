// Wire bytes written by hand from the layout of each struct (framing, then
// one segment: the root pointer, then the objects in the order the encoder
// allocates them), decoded to their values and encoded back byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/address_coder.h"
#include "lumerk_core/rpc_coders/dial_info_coder.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk::wire_vectors_test {
namespace {

using testing::hex;

const SocketAddress kV4{Address::ipv4({192, 0, 2, 1}), 5150};

template <class Root, class T, class Decode, class Encode>
void expect_round_trip(const std::string& name, const std::vector<uint8_t>& bytes, const T& value, Decode decode,
                       Encode encode) {
  SCOPED_TRACE(name);
  const auto decoded = decode_message<Root>(bytes, decode);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, value);
  const auto encoded = encode_message<Root>([&](typename Root::Builder b) { return encode(value, b); });
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  EXPECT_EQ(*encoded, bytes);
}

TEST(WireVectors, TypedKeys) {
  const auto encode = [](const PublicKey& k, wire::TypedKey::Builder b) -> RPCResult<void> {
    encode_typed_key(k, b);
    return {};
  };
  std::vector<uint8_t> value32(32);
  for (std::size_t i = 0; i < value32.size(); ++i) value32[i] = static_cast<uint8_t>(i);

  expect_round_trip<wire::TypedKey>("LMK0 with 32 bytes",
                                    hex("00000000 07000000"
                                        "00000000 01000100"  // root: struct, 1 data word, 1 pointer
                                        "304B4D4C 00000000"  // kind "LMK0", bytes in reverse order
                                        "01000000 02010000"  // value: byte list of 32
                                        "00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f"),
                                    PublicKey(kCryptoKindLMK0, BarePublicKey(value32)), decode_typed_key<PublicKey>,
                                    encode);
  expect_round_trip<wire::TypedKey>(
      "ABCD",
      hex("00000000 04000000"
          "00000000 01000100"
          "44434241 00000000"  // "ABCD"
          "01000000 1a000000"  // byte list of 3
          "010203 0000000000"),
      PublicKey(CryptoKind::from_chars("ABCD"), BarePublicKey(std::vector<uint8_t>{1, 2, 3})),
      decode_typed_key<PublicKey>, encode);
}

TEST(WireVectors, SocketAddresses) {
  const auto encode = [](const SocketAddress& sa, wire::SocketAddress::Builder b) -> RPCResult<void> {
    encode_socket_address(sa, b);
    return {};
  };
  expect_round_trip<wire::SocketAddress>("IPv6",
                                         hex("00000000 07000000"
                                             "00000000 01000100"    // root SocketAddress (1, 1)
                                             "1e140000 00000000"    // port 5150
                                             "00000000 01000100"    // Address (1, 1)
                                             "36567069 00000000"    // "ipV6"
                                             "00000000 02000000"    // AddressIPV6 (2, 0)
                                             "b80d0120 00000000"    // 2001:0db8 | 0
                                             "00000000 01000000"),  // 0 | ::1
                                         SocketAddress{*Address::parse("2001:db8::1"), 5150}, decode_socket_address,
                                         encode);
}

TEST(WireVectors, DialInfos) {
  expect_round_trip<wire::DialInfo>("UDP 192.0.2.1:5150",
                                    hex("00000000 09000000"
                                        "00000000 01000100"    // root DialInfo (1, 1)
                                        "50445570 00000000"    // "pUDP"
                                        "00000000 00000100"    // DialInfoUDP (0, 1)
                                        "00000000 01000100"    // SocketAddress (1, 1)
                                        "1e140000 00000000"    // port 5150
                                        "00000000 01000100"    // Address (1, 1)
                                        "34567069 00000000"    // "ipV4"
                                        "00000000 01000000"    // AddressIPV4 (1, 0)
                                        "010200c0 00000000"),  // 192.0.2.1
                                    DialInfo::udp(kV4), decode_dial_info, encode_dial_info);

  auto ws = DialInfo::try_ws({Address::ipv4({192, 0, 2, 1}), 80}, "ws://192.0.2.1/x");
  ASSERT_TRUE(ws);
  expect_round_trip<wire::DialInfo>(
      "WS ws://192.0.2.1/x",
      hex("00000000 0d000000"
          "00000000 01000100"  // root DialInfo (1, 1)
          "53575f70 00000000"  // "p_WS"
          "00000000 00000200"  // DialInfoWS (0, 2)
          "04000000 01000100"  // socket address, one word on
          "15000000 8a000000"  // request: byte list of 17, five words on
          "50000000 00000000"  // port 80
          "00000000 01000100"
          "34567069 00000000"
          "00000000 01000000"
          "010200c0 00000000"
          "77733a2f 2f313932 2e302e32 2e312f78 00000000 00000000"),  // "ws://192.0.2.1/x\0"
      *ws, decode_dial_info, encode_dial_info);
}

TEST(WireVectors, DialInfoDetail) {
  expect_round_trip<wire::DialInfoDetail>("dicM TCP 192.0.2.1:5150",
                                          hex("00000000 0b000000"
                                              "00000000 01000100"  // root DialInfoDetail (1, 1)
                                              "4d636964 00000000"  // "dicM"
                                              "00000000 01000100"  // DialInfo (1, 1)
                                              "50435470 00000000"  // "pTCP"
                                              "00000000 00000100"  // DialInfoTCP (0, 1)
                                              "00000000 01000100"
                                              "1e140000 00000000"
                                              "00000000 01000100"
                                              "34567069 00000000"
                                              "00000000 01000000"
                                              "010200c0 00000000"),
                                          DialInfoDetail{DialInfoClass::Mapped, DialInfo::tcp(kV4)},
                                          decode_dial_info_detail, encode_dial_info_detail);
}

TEST(WireVectors, FramingIsOneSegmentWithItsWordCount) {
  // Small, and large enough to spill out of the 1024-word first segment.
  for (const std::size_t length : {std::size_t{3}, std::size_t{20000}}) {
    const auto bytes = encode_message<wire::TypedKey>([&](wire::TypedKey::Builder b) -> RPCResult<void> {
      encode_typed_key(PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(length, 7))), b);
      return {};
    });
    ASSERT_TRUE(bytes);
    ASSERT_GE(bytes->size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->begin() + 4), hex("00000000"));
    const uint32_t words = (*bytes)[4] | (*bytes)[5] << 8 | (*bytes)[6] << 16 | (*bytes)[7] << 24;
    EXPECT_EQ(uint64_t{words} * 8, bytes->size() - 8) << length;
    // root pointer + data word + value pointer + the value's words
    EXPECT_EQ(words, 3 + (length + 7) / 8) << length;
  }
}

}  // namespace
}  // namespace lumerk::wire_vectors_test
