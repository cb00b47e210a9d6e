// A small, fully populated peer info for tests of its JSON form and of the
// direct bootstrap answers: one UDP IPv4 and one WS IPv6 dial info, one
// relay, fixed ids, key and signature (byte patterns, nothing signed).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumerk_core/net_base/peers/peer_info.h"

namespace lumerk::testing {

// `fill` picks the node id's bytes, so that samples of different nodes
// differ.
inline PeerInfo sample_peer_info(uint8_t fill = 0x11) {
  const auto sa = [](const char* text) { return SocketAddress::parse(text).value(); };
  const auto bytes = [](uint8_t b, std::size_t n) { return std::vector<uint8_t>(n, b); };
  const RelayInfo relay = RelayInfo::create(
      1700000000000001, {NodeId(kCryptoKindLMK0, BareNodeId(bytes(0x33, 32)))}, {ProtocolType::UDP},
      {AddressType::IPV4}, {{DialInfoClass::Direct, DialInfo::tcp(sa("198.51.100.9:5150"))}}, RelayKind::Outbound);
  const NodeInfo node = NodeInfo::create(
      1700000000123456, {{'E', 'N', 'V', '0'}}, {CryptoInfo::lmk0(BarePublicKey(bytes(0x22, 32)))},
      {Capability::from_chars("ROUT"), Capability::from_chars("SGNL")}, {ProtocolType::UDP, ProtocolType::WS},
      AddressTypeSet::all(),
      {{DialInfoClass::Direct, DialInfo::udp(sa("192.0.2.7:5150"))},
       {DialInfoClass::Mapped, DialInfo::try_ws(sa("[2001:db8::7]:5150"), "ws://[2001:db8::7]:5150/ws").value()}},
      {relay});
  return PeerInfo(RoutingDomain::PublicInternet,
                  NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(bytes(fill, 32)))), node,
                  {0, 1, 2, 254, 255}, {Signature(kCryptoKindLMK0, BareSignature(bytes(0x44, 64)))});
}

inline SharedPeerInfo shared_sample_peer_info(uint8_t fill = 0x11) {
  return std::make_shared<const PeerInfo>(sample_peer_info(fill));
}

}  // namespace lumerk::testing
