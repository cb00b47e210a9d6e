// Short builders of dial infos, details and records for the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/net_base/peers/node_info.h"

namespace lumerk::testing {

inline constexpr EnvelopeVersion kEnv0 = {'E', 'N', 'V', '0'};

inline SocketAddress sa(std::string_view text) { return SocketAddress::parse(text).value(); }

inline DialInfoDetail udp(std::string_view socket, DialInfoClass c = DialInfoClass::Direct) {
  return {c, DialInfo::udp(sa(socket))};
}
inline DialInfoDetail tcp(std::string_view socket, DialInfoClass c = DialInfoClass::Direct) {
  return {c, DialInfo::tcp(sa(socket))};
}
// `url` defaults to "ws://" + the socket address + "/ws".
inline DialInfoDetail ws(std::string_view socket, std::string url = {}, DialInfoClass c = DialInfoClass::Direct) {
  if (url.empty()) url = "ws://" + std::string(socket) + "/ws";
  return {c, DialInfo::try_ws(sa(socket), std::move(url)).value()};
}

inline NodeId node_id(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }

inline RelayInfo relay(std::vector<DialInfoDetail> details, std::vector<NodeId> ids = {node_id(0x77)}, Timestamp ts = 5,
                       RelayKind kind = RelayKind::Inbound) {
  return RelayInfo::create(ts, std::move(ids), ProtocolTypeSet::all(), AddressTypeSet::all(), std::move(details), kind);
}

inline NodeInfo node(std::vector<DialInfoDetail> details, std::vector<RelayInfo> relays = {}, Timestamp ts = 10) {
  return NodeInfo::create(ts, {kEnv0}, {}, {}, ProtocolTypeSet::all(), AddressTypeSet::all(), std::move(details),
                          std::move(relays));
}

// The text forms of a detail list, in order.
inline std::vector<std::string> texts(const std::vector<DialInfoDetail>& details) {
  std::vector<std::string> out;
  for (const auto& d : details) out.push_back(d.to_string());
  return out;
}

}  // namespace lumerk::testing
