// Node infos and relay infos on the wire: the hand-made vector, every
// refusal with its exact text, the drop rules inside lists, the set lists
// and round trips.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/address_coder.h"
#include "lumerk_core/rpc_coders/dial_info_coder.h"
#include "lumerk_core/rpc_coders/node_info_coder.h"
#include "lumerk_core/rpc_coders/tests/node_info_vector.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk::node_info_coder_test {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::bytes_of;

Bytes pattern_key(uint8_t seed) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

const SocketAddress kV4{Address::ipv4({192, 0, 2, 1}), 5150};
const SocketAddress kV6{*Address::parse("2001:db8::7"), 5151};

DialInfoDetail make_detail(DialInfoClass c, const SocketAddress& sa = kV4) { return {c, DialInfo::udp(sa)}; }

RelayInfo sample_relay(RelayKind kind = RelayKind::Outbound) {
  return RelayInfo::create(77, {NodeId(kCryptoKindLMK0, BareNodeId(pattern_key(40)))},
                           ProtocolTypeSet{ProtocolType::TCP}, AddressTypeSet{AddressType::IPV6},
                           {make_detail(DialInfoClass::Mapped, kV6)}, kind);
}

NodeInfo sample_node_info() {
  return NodeInfo::create(123456789, {EnvelopeVersion{'E', 'N', 'V', '0'}},
                          {CryptoInfo::lmk0(BarePublicKey(pattern_key(1)))}, {Capability::from_chars("ROUT")},
                          ProtocolTypeSet::all(), AddressTypeSet::all(),
                          {make_detail(DialInfoClass::Direct), make_detail(DialInfoClass::FullConeNAT, kV6)},
                          {sample_relay(RelayKind::Inbound), sample_relay()});
}

template <class B>
void clear_pointer(B b, unsigned index) {
  testing::as_any_struct(b).getPointerSection()[index].clear();
}

template <class Root, class Value, class Encode>
Bytes encoded_then(const Value& value, Encode encode, const std::function<void(typename Root::Builder)>& mutate) {
  capnp::MallocMessageBuilder m;
  auto root = m.initRoot<Root>();
  if (!encode(value, root)) throw std::runtime_error("encoding failed");
  if (mutate) mutate(root);
  return bytes_of(m);
}

Bytes node_info_then(const std::function<void(wire::NodeInfo::Builder)>& mutate) {
  return encoded_then<wire::NodeInfo>(sample_node_info(), encode_node_info, mutate);
}

RPCResult<NodeInfo> decode_node(const Bytes& bytes) { return decode_message<wire::NodeInfo>(bytes, decode_node_info); }

void fill_u32(capnp::List<uint32_t>::Builder list, uint32_t value) {
  for (unsigned i = 0; i < list.size(); ++i) list.set(i, value);
}

void set_lmk0(wire::CryptoInfo::Builder b, uint8_t seed) {
  b.setKind(crypto_kind_to_wire(kCryptoKindLMK0));
  const Bytes key = pattern_key(seed);
  b.getDetail().initAs<wire::CryptoInfoLMK0>().setPublicKey(data_of(key));
}

TEST(NodeInfoCoder, HandMadeVectorDecodesAndEncodesBack) {
  const Bytes key = pattern_key(0xa0);
  const Bytes bytes = testing::node_info_vector_bytes(key);
  const auto decoded = decode_node(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, testing::node_info_vector_value(key));
  const auto encoded =
      encode_message<wire::NodeInfo>([&](wire::NodeInfo::Builder b) { return encode_node_info(*decoded, b); });
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  EXPECT_EQ(*encoded, bytes);
}

TEST(NodeInfoCoder, RoundTripWithRelaysKeepsEveryField) {
  const NodeInfo info = sample_node_info();
  const auto decoded = decode_node(node_info_then(nullptr));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, info);
  ASSERT_EQ(decoded->relay_info_list().size(), 2u);
  EXPECT_EQ(decoded->relay_info_list()[0].relay_kind(), RelayKind::Inbound);
  EXPECT_EQ(decoded->relay_info_list()[1].relay_kind(), RelayKind::Outbound);
}

TEST(NodeInfoCoder, RefusalsCarryTheirKindAndText) {
  using B = wire::NodeInfo::Builder;
  struct Row {
    const char* name;
    std::function<void(B)> mutate;
    RPCErrorKind kind;
    std::string text;
  };
  const auto ignore = RPCErrorKind::Ignore;
  const std::vector<Row> rows = {
      {"no envelope_support", [](B b) { clear_pointer(b, 0); }, ignore, "missing envelope_support"},
      {"empty envelope_support", [](B b) { b.initEnvelopeSupport(0); }, ignore, "es_reader length < 1"},
      {"17 envelope versions", [](B b) { fill_u32(b.initEnvelopeSupport(17), kEnvelopeVersionCodeENV0); }, ignore,
       "es_reader length > MAX_ENVELOPE_VERSIONS"},
      {"ENV0 twice", [](B b) { fill_u32(b.initEnvelopeSupport(2), kEnvelopeVersionCodeENV0); }, RPCErrorKind::Protocol,
       "duplicate envelope versions"},
      {"envelope_support as a struct list",
       [](B b) { testing::as_any_struct(b).getPointerSection()[0].initAsListOfAnyStruct(1, 0, 2); }, ignore,
       "es_reader length < 1"},
      {"no crypto_info_list", [](B b) { clear_pointer(b, 1); }, ignore, "missing crypto_info_list"},
      {"empty crypto_info_list", [](B b) { b.initCryptoInfoList(0); }, ignore, "cs_reader length < 1"},
      {"4 crypto infos, refused before any is read",
       [](B b) {
         auto list = b.initCryptoInfoList(4);
         for (unsigned i = 0; i < 4; ++i) set_lmk0(list[i], 1);
       },
       ignore, "cs_reader length > MAX_CRYPTO_KINDS"},
      {"LMK0 twice",
       [](B b) {
         auto list = b.initCryptoInfoList(2);
         set_lmk0(list[0], 1);
         set_lmk0(list[1], 2);
       },
       RPCErrorKind::Protocol, "duplicate crypto kind"},
      {"no capabilities", [](B b) { clear_pointer(b, 2); }, ignore, "missing capabilities"},
      {"65 capabilities", [](B b) { fill_u32(b.initCapabilities(65), fourcc("ROUT")); }, ignore,
       "cap_reader length > MAX_CAPABILITIES"},
      {"no outbound_protocols", [](B b) { clear_pointer(b, 3); }, ignore, "missing outbound_protocols"},
      {"no address_types", [](B b) { clear_pointer(b, 4); }, ignore, "missing address_types"},
      {"no dial_info_detail_list", [](B b) { clear_pointer(b, 5); }, ignore, "missing dial_info_detail_list"},
      {"no relay_info_list", [](B b) { clear_pointer(b, 6); }, ignore, "missing relay_info_list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode_node(node_info_then(row.mutate));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), RPCError(row.kind, row.text));
  }
}

TEST(NodeInfoCoder, RootWithFivePointersMissesTheDialInfoList) {
  Bytes bytes = node_info_then(nullptr);
  // The root pointer's pointer count (bytes 6..7 of word 0, after the 8
  // framing bytes): 7 becomes 5, the objects behind stay where they are.
  ASSERT_EQ(bytes[14], 7);
  bytes[14] = 5;
  const auto decoded = decode_node(bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), RPCError::ignore("missing dial_info_detail_list"));
}

TEST(NodeInfoCoder, UnknownContentIsSkippedAndTheRestDecodes) {
  using B = wire::NodeInfo::Builder;
  struct Row {
    const char* name;
    std::function<void(B)> mutate;
    std::function<void(const NodeInfo&)> check;
  };
  const std::vector<Row> rows = {
      {"one unknown envelope version", [](B b) { fill_u32(b.initEnvelopeSupport(1), fourcc("ENV9")); },
       [](const NodeInfo& n) { EXPECT_TRUE(n.envelope_support().empty()); }},
      {"two unknown crypto kinds and LMK0",
       [](B b) {
         auto list = b.initCryptoInfoList(3);
         list[0].setKind(fourcc("ABCD"));
         set_lmk0(list[1], 9);
         list[2].setKind(fourcc("WXYZ"));
       },
       [](const NodeInfo& n) {
         EXPECT_EQ(n.crypto_info_list(), std::vector{CryptoInfo::lmk0(BarePublicKey(pattern_key(9)))});
       }},
      {"crypto info without a kind code",
       [](B b) { testing::as_any_struct(b).getPointerSection()[1].initAsListOfAnyStruct(0, 1, 1); },
       [](const NodeInfo& n) { EXPECT_TRUE(n.crypto_info_list().empty()); }},
      {"LMK0 without a detail", [](B b) { b.initCryptoInfoList(1)[0].setKind(crypto_kind_to_wire(kCryptoKindLMK0)); },
       [](const NodeInfo& n) {
         EXPECT_EQ(n.crypto_info_list(), std::vector{CryptoInfo::lmk0(BarePublicKey(Bytes{}))});
       }},
      {"64 capabilities with repeats", [](B b) { fill_u32(b.initCapabilities(64), fourcc("ROUT")); },
       [](const NodeInfo& n) { EXPECT_EQ(n.capabilities().size(), 64u); }},
      {"no capability", [](B b) { b.initCapabilities(0); },
       [](const NodeInfo& n) { EXPECT_TRUE(n.capabilities().empty()); }},
      {"capabilities as a struct list",
       [](B b) { testing::as_any_struct(b).getPointerSection()[2].initAsListOfAnyStruct(1, 0, 3); },
       [](const NodeInfo& n) { EXPECT_TRUE(n.capabilities().empty()); }},
      {"pTCP, an unknown protocol, pTCP",
       [](B b) {
         auto list = b.initOutboundProtocols(3);
         list.set(0, fourcc("pTCP"));
         list.set(1, fourcc("pXYZ"));
         list.set(2, fourcc("pTCP"));
       },
       [](const NodeInfo& n) { EXPECT_EQ(n.outbound_protocols(), ProtocolTypeSet{ProtocolType::TCP}); }},
      {"address types in any order",
       [](B b) {
         auto list = b.initAddressTypes(2);
         list.set(0, fourcc("ipV4"));
         list.set(1, fourcc("ipV6"));
       },
       [](const NodeInfo& n) { EXPECT_EQ(n.address_types(), AddressTypeSet::all()); }},
      {"a dial info detail of class dicX", [](B b) { b.getDialInfoDetailList()[0].setClass(fourcc("dicX")); },
       [](const NodeInfo& n) {
         EXPECT_EQ(n.dial_info_detail_list(), std::vector{make_detail(DialInfoClass::FullConeNAT, kV6)});
       }},
      {"a relay with relay kind 0", [](B b) { b.getRelayInfoList()[0].setRelayKind(0); },
       [](const NodeInfo& n) { EXPECT_EQ(n.relay_info_list(), std::vector{sample_relay()}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode_node(node_info_then(row.mutate));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    row.check(*decoded);
  }
}

TEST(NodeInfoCoder, SetListsAreWrittenInMemberOrder) {
  EXPECT_EQ(protocol_type_set_codes(ProtocolTypeSet{ProtocolType::TCP}), std::vector<uint32_t>{fourcc("pTCP")});
  EXPECT_EQ(protocol_type_set_codes(ProtocolTypeSet::all()),
            (std::vector<uint32_t>{fourcc("pUDP"), fourcc("pTCP"), fourcc("p_WS")}));
  EXPECT_EQ(address_type_set_codes(AddressTypeSet{AddressType::IPV4, AddressType::IPV6}),
            (std::vector<uint32_t>{fourcc("ipV6"), fourcc("ipV4")}));
  EXPECT_TRUE(protocol_type_set_codes(ProtocolTypeSet{}).empty());

  // What the decoder made of pTCP, pXYZ, pTCP goes back as one entry.
  const std::vector<uint32_t> read = {fourcc("pTCP"), fourcc("pXYZ"), fourcc("pTCP")};
  EXPECT_EQ(protocol_type_set_codes(protocol_type_set_from_codes(read)), std::vector<uint32_t>{fourcc("pTCP")});
}

RPCResult<RelayInfo> decode_relay(const std::function<void(wire::RelayInfo::Builder)>& mutate,
                                  const RelayInfo& relay = sample_relay()) {
  // A relay info is encoded inside its node info.
  NodeInfo holder = NodeInfo::create(1, {}, {}, {}, {}, {}, {}, {relay});
  capnp::MallocMessageBuilder m;
  auto root = m.initRoot<wire::NodeInfo>();
  if (!encode_node_info(holder, root)) throw std::runtime_error("encoding failed");
  capnp::MallocMessageBuilder copy;
  copy.setRoot(root.getRelayInfoList()[0].asReader());
  if (mutate) mutate(copy.getRoot<wire::RelayInfo>());
  return decode_message<wire::RelayInfo>(bytes_of(copy), decode_relay_info);
}

TEST(NodeInfoCoder, RelayInfoRefusals) {
  using B = wire::RelayInfo::Builder;
  const std::vector<std::tuple<const char*, std::function<void(B)>, std::string>> rows = {
      {"no node_ids", [](B b) { clear_pointer(b, 0); }, "missing node_ids"},
      {"empty node_ids", [](B b) { b.initNodeIds(0); }, "no node ids for relay"},
      {"node ids without values", [](B b) { b.initNodeIds(2); }, "no node ids for relay"},
      {"no outbound_protocols", [](B b) { clear_pointer(b, 1); }, "missing outbound_protocols"},
      {"no address_types", [](B b) { clear_pointer(b, 2); }, "missing address_types"},
      {"no dial_info_detail_list", [](B b) { clear_pointer(b, 3); }, "missing dial_info_detail_list"},
      {"unknown relay kind", [](B b) { b.setRelayKind(fourcc("rkXX")); }, "unsupported relay kind"},
  };
  for (const auto& [name, mutate, text] : rows) {
    SCOPED_TRACE(name);
    const auto decoded = decode_relay(mutate);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), RPCError::ignore(text));
  }

  // A data section of one word has no relay kind: it reads as 0.
  capnp::MallocMessageBuilder m;
  auto short_relay = m.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 4);
  short_relay.getPointerSection()[0].initAs<capnp::List<wire::TypedKey>>(1)[0].setValue(data_of(pattern_key(3)));
  for (unsigned i = 1; i < 4; ++i) short_relay.getPointerSection()[i].initAs<capnp::List<uint32_t>>(0);
  const auto decoded = decode_message<wire::RelayInfo>(bytes_of(m), decode_relay_info);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), RPCError::ignore("unsupported relay kind"));
}

TEST(NodeInfoCoder, RelayInfoKeepsOnlyDirectlyReachableDetailsAndTheLastIdOfAKind) {
  const auto decoded = decode_relay([](wire::RelayInfo::Builder b) {
    auto ids = b.initNodeIds(2);
    ids[0].setKind(crypto_kind_to_wire(kCryptoKindLMK0));
    ids[0].setValue(data_of(pattern_key(5)));
    ids[1].setKind(crypto_kind_to_wire(kCryptoKindLMK0));
    ids[1].setValue(data_of(pattern_key(6)));
    const std::vector<DialInfoClass> classes = {DialInfoClass::Blocked,
                                                DialInfoClass::AddressRestrictedNAT,
                                                DialInfoClass::PortRestrictedNAT,
                                                DialInfoClass::Direct,
                                                DialInfoClass::Mapped,
                                                DialInfoClass::FullConeNAT};
    auto details = b.initDialInfoDetailList(static_cast<unsigned>(classes.size()));
    for (unsigned i = 0; i < classes.size(); ++i) {
      const SocketAddress sa{Address::ipv4({192, 0, 2, static_cast<uint8_t>(10 + i)}), 5150};
      if (!encode_dial_info_detail(make_detail(classes[i], sa), details[i]))
        throw std::runtime_error("encoding failed");
    }
  });
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->node_ids(), std::vector{NodeId(kCryptoKindLMK0, BareNodeId(pattern_key(6)))});
  std::vector<DialInfoClass> kept;
  for (const auto& d : decoded->dial_info_detail_list()) kept.push_back(d.class_);
  EXPECT_EQ(kept, (std::vector{DialInfoClass::Direct, DialInfoClass::Mapped, DialInfoClass::FullConeNAT}));

  const auto port_restricted =
      decode_relay([](wire::RelayInfo::Builder b) { b.getDialInfoDetailList()[0].setClass(fourcc("dicP")); });
  ASSERT_TRUE(port_restricted) << port_restricted.error().to_string();
  EXPECT_TRUE(port_restricted->dial_info_detail_list().empty());
}

}  // namespace
}  // namespace lumerk::node_info_coder_test
