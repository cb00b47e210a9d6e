#include "lumerk_core/net_base/types/protocol_type.h"

#include <boost/container_hash/hash.hpp>

#include "lumerk_core/net_base/types/flow_text.h"

namespace lumerk {

std::string_view to_string(ProtocolType p) {
  switch (p) {
    case ProtocolType::UDP: return "UDP";
    case ProtocolType::TCP: return "TCP";
    case ProtocolType::WS: return "WS";
  }
  return "UDP";
}

std::string_view to_string(LowLevelProtocolType p) { return p == LowLevelProtocolType::UDP ? "UDP" : "TCP"; }

std::optional<ProtocolType> protocol_type_from_name(std::string_view name) {
  for (ProtocolType p : kProtocolTypes)
    if (to_string(p) == name) return p;
  return std::nullopt;
}

std::optional<AddressType> address_type_from_name(std::string_view name) {
  for (AddressType t : kAddressTypes)
    if (to_string(t) == name) return t;
  return std::nullopt;
}

std::string PeerAddress::to_string() const {
  return std::string(lumerk::to_string(protocol_type)) + ":" + socket_address.to_string();
}

std::string PeerAddress::debug_text() const {
  return "PeerAddress { protocol_type: " + std::string(lumerk::to_string(protocol_type)) +
         ", socket_address: " + socket_address.debug_text() + " }";
}

std::size_t PeerAddress::hash() const {
  std::size_t seed = socket_address.hash();
  boost::hash_combine(seed, static_cast<uint8_t>(protocol_type));
  return seed;
}

namespace {
// Neither part has an alternate form of its own: "{:#}" of each reads as "{}".
std::string part_text(const PeerAddress& p, bool /*alternate*/) { return p.to_string(); }
std::string part_text(const SocketAddress& s, bool /*alternate*/) { return s.to_string(); }
}  // namespace

std::string flow_text(const Flow& flow, bool alternate) {
  std::string remote = part_text(flow.remote, alternate);
  return flow.local ? part_text(*flow.local, alternate) + " -> " + remote : remote;
}

std::string Flow::to_string() const { return flow_text(*this, false); }

std::string Flow::debug_text() const {
  return "Flow { remote: " + remote.debug_text() +
         ", local: " + (local ? "Some(" + local->debug_text() + ")" : std::string("None")) + " }";
}

std::size_t Flow::hash() const {
  std::size_t seed = remote.hash();
  boost::hash_combine(seed, local.has_value());
  if (local) boost::hash_combine(seed, local->hash());
  return seed;
}

std::string UniqueFlow::to_string() const {
  return flow.to_string() + " conn=" + (connection_id ? std::to_string(*connection_id) : std::string("none"));
}

std::string UniqueFlow::debug_text() const {
  return "UniqueFlow { flow: " + flow.debug_text() +
         ", connection_id: " + (connection_id ? "Some(" + std::to_string(*connection_id) + ")" : std::string("None")) +
         " }";
}

std::size_t UniqueFlow::hash() const {
  std::size_t seed = flow.hash();
  boost::hash_combine(seed, connection_id.value_or(0));
  boost::hash_combine(seed, connection_id.has_value());
  return seed;
}

}  // namespace lumerk
