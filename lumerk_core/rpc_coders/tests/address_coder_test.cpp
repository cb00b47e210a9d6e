// Typed keys, addresses, socket addresses and dial info on the wire: every
// refusal with its exact text, canonical addresses, and round trips.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/address_coder.h"
#include "lumerk_core/rpc_coders/dial_info_coder.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk::address_coder_test {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::bytes_of;

template <class Root, class F>
Bytes build(F fill) {
  capnp::MallocMessageBuilder m;
  fill(m.initRoot<Root>());
  return bytes_of(m);
}

// A root struct of any size (to cut a data section short).
template <class F>
Bytes build_any(uint16_t data_words, uint16_t pointers, F fill) {
  capnp::MallocMessageBuilder m;
  fill(m.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers));
  return bytes_of(m);
}

const Address kV4 = Address::ipv4({192, 0, 2, 1});
const Address kV6 = *Address::parse("2001:db8::7");
const Address kMapped = *Address::parse("::ffff:192.0.2.1");

void fill_socket(wire::SocketAddress::Builder b, const Address& a, uint16_t port) {
  encode_address(a, b.initAddress());
  b.setPort(port);
}

// A dial info written field by field, so that any code and address can go
// on the wire.
void fill_dial_info(wire::DialInfo::Builder b, uint32_t code, const Address& a, uint16_t port,
                    const char* request = nullptr) {
  b.setProtocolType(code);
  if (code == fourcc("p_WS")) {
    auto ws = b.getDetail().initAs<wire::DialInfoWS>();
    fill_socket(ws.initSocketAddress(), a, port);
    if (request) ws.setRequest(request);
  } else {
    fill_socket(b.getDetail().initAs<wire::DialInfoUDP>().initSocketAddress(), a, port);
  }
}

template <class Root, class D>
std::function<RPCResult<void>(const Bytes&)> decoder(D decode) {
  return [decode](const Bytes& bytes) -> RPCResult<void> {
    auto r = decode_message<Root>(bytes, decode);
    if (!r) return err(std::move(r.error()));
    return {};
  };
}

const auto kDecodeAddress = decoder<wire::Address>(decode_address);
const auto kDecodeSocket = decoder<wire::SocketAddress>(decode_socket_address);
const auto kDecodeSender = decoder<wire::SenderInfo>(decode_sender_info);
const auto kDecodeDialInfo = decoder<wire::DialInfo>(decode_dial_info);
const auto kDecodeDetail = decoder<wire::DialInfoDetail>(decode_dial_info_detail);
const auto kDecodeKey = decoder<wire::TypedKey>(decode_typed_key<PublicKey>);
const auto kDecodeBareKey = decoder<wire::BareKey>(decode_bare_key<Nonce>);

TEST(AddressCoders, EveryRefusalWithItsText) {
  const RPCError unspecified = RPCError::protocol("dial info with unspecified (0.0.0.0 or ::) address not allowed");
  const std::string port_mismatch =
      "invalid WS dial info: " +
      LumerkAPIError::parse_error("socket address port doesn't match url port", "ws://192.0.2.1/x").to_string();
  struct Row {
    std::string name;
    Bytes bytes;
    std::function<RPCResult<void>(const Bytes&)> decode;
    RPCError expected;
  };
  const Row rows[] = {
      {"address without data", build_any(0, 1, [](auto) {}), kDecodeAddress, RPCError::ignore("unknown address type")},
      {"address with an unlisted code", build<wire::Address>([](auto b) { b.setAddressType(fourcc("ipV5")); }),
       kDecodeAddress, RPCError::ignore("unknown address type")},
      {"address code in reading order", build<wire::Address>([](auto b) { b.setAddressType(0x34567069); }),
       kDecodeAddress, RPCError::ignore("unknown address type")},
      {"socket address without address", build<wire::SocketAddress>([](auto b) { b.setPort(1); }), kDecodeSocket,
       RPCError::ignore("missing address")},
      {"sender info without socket address", build<wire::SenderInfo>([](auto) {}), kDecodeSender,
       RPCError::ignore("missing socket_address")},
      {"dial info without detail", build<wire::DialInfo>([](auto b) { b.setProtocolType(fourcc("pUDP")); }),
       kDecodeDialInfo, RPCError::ignore("missing socket_address")},
      {"dial info detail without socket address", build<wire::DialInfo>([](auto b) {
         b.setProtocolType(fourcc("pTCP"));
         b.getDetail().template initAs<wire::DialInfoTCP>();
       }),
       kDecodeDialInfo, RPCError::ignore("missing socket_address")},
      {"dial info without data", build_any(0, 1, [](auto) {}), kDecodeDialInfo,
       RPCError::ignore("unknown protocol type")},
      {"dial info code in reading order (70 55 44 50)",
       build<wire::DialInfo>([](auto b) { fill_dial_info(b, 0x50445570, kV4, 5150); }), kDecodeDialInfo,
       RPCError::ignore("unknown protocol type")},
      {"secure WebSocket has no code",
       build<wire::DialInfo>([](auto b) { fill_dial_info(b, fourcc("pWSS"), kV4, 5150); }), kDecodeDialInfo,
       RPCError::ignore("unknown protocol type")},
      {"WS without request", build<wire::DialInfo>([](auto b) { fill_dial_info(b, fourcc("p_WS"), kV4, 80); }),
       kDecodeDialInfo, RPCError::ignore("missing request")},
      {"WS request not UTF-8",
       build<wire::DialInfo>([](auto b) { fill_dial_info(b, fourcc("p_WS"), kV4, 80, "ws://\xff/x"); }),
       kDecodeDialInfo,
       RPCError::protocol("invalid WS request string: invalid utf-8 sequence of 1 bytes from index 5")},
      {"WS port differs from the URL's",
       build<wire::DialInfo>([](auto b) { fill_dial_info(b, fourcc("p_WS"), kV4, 8080, "ws://192.0.2.1/x"); }),
       kDecodeDialInfo, RPCError::protocol(port_mismatch)},
      {"UDP on 0.0.0.0", build<wire::DialInfo>([](auto b) { fill_dial_info(b, fourcc("pUDP"), Address(), 5150); }),
       kDecodeDialInfo, unspecified},
      {"TCP on ::", build<wire::DialInfo>([](auto b) { fill_dial_info(b, fourcc("pTCP"), *Address::parse("::"), 0); }),
       kDecodeDialInfo, unspecified},
      {"UDP on ::ffff:0.0.0.0",
       build<wire::DialInfo>([](auto b) { fill_dial_info(b, fourcc("pUDP"), *Address::parse("::ffff:0.0.0.0"), 1); }),
       kDecodeDialInfo, unspecified},
      {"ipV4 code without address struct", build<wire::DialInfo>([](auto b) {
         b.setProtocolType(fourcc("pUDP"));
         auto sa = b.getDetail().template initAs<wire::DialInfoUDP>().initSocketAddress();
         sa.initAddress().setAddressType(fourcc("ipV4"));
         sa.setPort(5150);
       }),
       kDecodeDialInfo, unspecified},
      {"WS on 0.0.0.0 before its request is looked at",
       build<wire::DialInfo>([](auto b) { fill_dial_info(b, fourcc("p_WS"), Address(), 80); }), kDecodeDialInfo,
       unspecified},
      {"dial info detail without dial info", build<wire::DialInfoDetail>([](auto b) { b.setClass(fourcc("dicD")); }),
       kDecodeDetail, RPCError::ignore("missing dial_info")},
      {"dial info detail without data",
       build_any(0, 1,
                 [](capnp::AnyStruct::Builder s) {
                   fill_dial_info(s.getPointerSection()[0].initAs<wire::DialInfo>(), fourcc("pUDP"), kV4, 5150);
                 }),
       kDecodeDetail, RPCError::ignore("unsupported dial info class")},
      {"dial info detail with an unlisted class", build<wire::DialInfoDetail>([](auto b) {
         b.setClass(fourcc("dicX"));
         fill_dial_info(b.initDialInfo(), fourcc("pUDP"), kV4, 5150);
       }),
       kDecodeDetail, RPCError::ignore("unsupported dial info class")},
      {"dial info detail reports its dial info first", build<wire::DialInfoDetail>([](auto b) {
         b.setClass(fourcc("dicX"));
         fill_dial_info(b.initDialInfo(), fourcc("pUDP"), Address(), 5150);
       }),
       kDecodeDetail, unspecified},
      {"typed key without value", build<wire::TypedKey>([](auto b) { b.setKind(fourcc("LMK0")); }), kDecodeKey,
       RPCError::ignore("missing value")},
      {"bare key without value", build<wire::BareKey>([](auto) {}), kDecodeBareKey, RPCError::ignore("missing value")},
  };
  for (const auto& row : rows) {
    const auto r = row.decode(row.bytes);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.expected) << row.name << ": " << r.error().to_string();
  }
}

TEST(AddressCoders, ReaderErrorsAreProtocolWithTheLibraryText) {
  struct Row {
    std::string name;
    Bytes bytes;
    std::function<RPCResult<void>(const Bytes&)> decode;
  };
  const Row rows[] = {
      {"address pointer to a list", build<wire::Address>([](auto b) {
         b.setAddressType(fourcc("ipV4"));
         b.getAddress().template initAs<capnp::List<uint32_t>>(2);
       }),
       kDecodeAddress},
      {"dial info detail pointer to a list", build<wire::DialInfo>([](auto b) {
         b.setProtocolType(fourcc("pTCP"));
         b.getDetail().template initAs<capnp::List<uint32_t>>(2);
       }),
       kDecodeDialInfo},
      {"typed key value is a struct",
       build_any(1, 1,
                 [](capnp::AnyStruct::Builder s) { s.getPointerSection()[0].initAs<wire::AddressIPV4>().setAddr(1); }),
       kDecodeKey},
  };
  for (const auto& row : rows) {
    const auto r = row.decode(row.bytes);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind(), RPCErrorKind::Protocol) << row.name;
    EXPECT_FALSE(r.error().message().empty()) << row.name;
  }
}

TEST(AddressCoders, CanonicalAndSpecifiedAddresses) {
  // ::ffff:192.0.2.1 becomes 192.0.2.1 with the same port.
  const auto mapped = decode_message<wire::DialInfo>(
      build<wire::DialInfo>([](auto b) { fill_dial_info(b, fourcc("pUDP"), kMapped, 5150); }), decode_dial_info);
  ASSERT_TRUE(mapped) << mapped.error().to_string();
  EXPECT_EQ(*mapped, DialInfo::udp({kV4, 5150}));
  EXPECT_TRUE(mapped->address().is_ipv4());

  // IPv4-compatible addresses stay IPv6.
  const Address compatible = *Address::parse("::192.0.2.1");
  const auto kept = decode_message<wire::DialInfo>(
      build<wire::DialInfo>([&](auto b) { fill_dial_info(b, fourcc("pTCP"), compatible, 1); }), decode_dial_info);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->address(), compatible);

  // 0.0.0.1 on port 0 is a specified address.
  const auto low = decode_message<wire::DialInfo>(build<wire::DialInfo>([](auto b) {
                                                    fill_dial_info(b, fourcc("pUDP"), Address::ipv4({0, 0, 0, 1}), 0);
                                                  }),
                                                  decode_dial_info);
  ASSERT_TRUE(low) << low.error().to_string();
  EXPECT_EQ(low->socket_address(), (SocketAddress{Address::ipv4({0, 0, 0, 1}), 0}));

  // The sender info keeps an address the dial info refuses.
  const auto sender = decode_message<wire::SenderInfo>(build<wire::SenderInfo>([](auto b) {
                                                         auto sa = b.initSocketAddress();
                                                         sa.initAddress().setAddressType(fourcc("ipV4"));
                                                         sa.setPort(9);
                                                       }),
                                                       decode_sender_info);
  ASSERT_TRUE(sender);
  EXPECT_EQ(*sender, (SocketAddress{Address(), 9}));
}

TEST(AddressCoders, ShortAddressStructsReadAsZero) {
  // An AddressIPV6 with a one-word data section: bytes 8..15 are zero.
  capnp::MallocMessageBuilder m;
  auto address = m.initRoot<wire::Address>();
  address.setAddressType(fourcc("ipV6"));
  auto v6 = address.getAddress().initAsAnyStruct(1, 0);
  auto data = v6.getDataSection();
  const uint8_t first[8] = {0xb8, 0x0d, 0x01, 0x20, 0x78, 0x56, 0x34, 0x12};  // 0x20010db8, 0x12345678
  std::copy(std::begin(first), std::end(first), data.begin());
  const auto decoded = decode_message<wire::Address>(bytes_of(m), decode_address);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, *Address::parse("2001:db8:1234:5678::"));
}

TEST(AddressCoders, TypedKeys) {
  // No data section: kind 0; values of any length.
  for (const std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    const auto bytes = build_any(0, 1, [&](capnp::AnyStruct::Builder s) {
      s.getPointerSection()[0].initAs<capnp::Data>(static_cast<unsigned>(length));
    });
    const auto key = decode_message<wire::TypedKey>(bytes, decode_typed_key<PublicKey>);
    ASSERT_TRUE(key) << length;
    EXPECT_EQ(key->kind(), CryptoKind());
    EXPECT_EQ(key->bytes().size(), length);
  }
  EXPECT_EQ(crypto_kind_to_wire(kCryptoKindLMK0), 0x4C4D4B30u);
  EXPECT_EQ(crypto_kind_from_wire(0x4C4D4B30u), kCryptoKindLMK0);

  // Two keys of one kind: the second stays; keys of other kinds stay too,
  // and an entry without a value is dropped.
  const auto list_bytes = build_any(0, 1, [](capnp::AnyStruct::Builder s) {
    auto list = s.getPointerSection()[0].initAs<capnp::List<wire::TypedKey>>(4);
    encode_typed_key(Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>{1})), list[0]);
    encode_typed_key(Signature(CryptoKind::from_chars("XYZ1"), BareSignature(std::vector<uint8_t>{2})), list[1]);
    list[2].setKind(fourcc("LMK0"));
    encode_typed_key(Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>{3})), list[3]);
  });
  const auto group = decode_message<capnp::AnyStruct>(list_bytes, [](capnp::AnyStruct::Reader s) {
    return decode_typed_key_group<Signature>(s.getPointerSection()[0].getAs<capnp::List<wire::TypedKey>>());
  });
  ASSERT_TRUE(group) << group.error().to_string();
  ASSERT_EQ(group->size(), 2u);
  EXPECT_EQ(group->typed_group_get(kCryptoKindLMK0)->value(), BareSignature(std::vector<uint8_t>{3}));
  EXPECT_TRUE(group->typed_group_contains_kind(CryptoKind::from_chars("XYZ1")));
}

TEST(AddressCoders, EveryDialInfoRoundTrips) {
  std::vector<DialInfoDetail> details;
  for (const auto& address : {kV4, kV6}) {
    const SocketAddress sa{address, 5150};
    const std::string host = address.is_ipv4() ? address.to_string() : "[" + address.to_string() + "]";
    auto ws = DialInfo::try_ws(sa, "ws://" + host + ":5150/ws");
    ASSERT_TRUE(ws) << ws.error().to_string();
    auto named = DialInfo::try_ws(sa, "ws://node.example:5150/");
    ASSERT_TRUE(named);
    for (const auto& dial_info : {DialInfo::udp(sa), DialInfo::tcp(sa), *ws, *named})
      for (const auto& [class_, code] : kDialInfoClassCodes) details.push_back({class_, dial_info});
  }
  for (const auto& detail : details) {
    const auto bytes = encode_message<wire::DialInfoDetail>(
        [&](wire::DialInfoDetail::Builder b) { return encode_dial_info_detail(detail, b); });
    ASSERT_TRUE(bytes);
    const auto back = decode_message<wire::DialInfoDetail>(*bytes, decode_dial_info_detail);
    ASSERT_TRUE(back) << detail.to_string() << ": " << back.error().to_string();
    EXPECT_EQ(*back, detail);
  }
}

}  // namespace
}  // namespace lumerk::address_coder_test
