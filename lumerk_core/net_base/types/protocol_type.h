// Transports and the endpoints one message or connection used: the protocol
// type, its socket-level class, the peer address (transport plus socket
// address), the flow (remote peer address plus the local socket address) and
// the unique flow (a flow plus the stream connection that carried it).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_core/net_base/types/address.h"

namespace lumerk {

// The three transports; the value is the bit number in protocol sets.
enum class ProtocolType : uint8_t { UDP = 0, TCP = 1, WS = 2 };
// The socket-level transport: WS runs over TCP.
enum class LowLevelProtocolType : uint8_t { UDP = 0, TCP = 1 };

inline constexpr std::array<ProtocolType, 3> kProtocolTypes = {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS};

using ProtocolTypeSet = EnumSet<ProtocolType, 0x07>;
using LowLevelProtocolTypeSet = EnumSet<LowLevelProtocolType, 0x03>;

// The transports that deliver in order (stream transports).
inline constexpr ProtocolTypeSet kOrderedProtocols{ProtocolType::TCP, ProtocolType::WS};

constexpr bool is_ordered(ProtocolType p) { return p != ProtocolType::UDP; }
constexpr LowLevelProtocolType low_level_protocol_type(ProtocolType p) {
  return p == ProtocolType::UDP ? LowLevelProtocolType::UDP : LowLevelProtocolType::TCP;
}

// "UDP", "TCP", "WS"
std::string_view to_string(ProtocolType p);
std::string_view to_string(LowLevelProtocolType p);
// The name back to the value; nothing for any other text.
std::optional<ProtocolType> protocol_type_from_name(std::string_view name);
std::optional<AddressType> address_type_from_name(std::string_view name);

// Identifies one stream connection.
using NetworkConnectionId = uint64_t;

struct PeerAddress {
  ProtocolType protocol_type = ProtocolType::UDP;
  SocketAddress socket_address;

  AddressType address_type() const { return socket_address.address_type(); }
  // "TCP:192.0.2.7:5150"
  std::string to_string() const;
  std::string debug_text() const;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
  // Protocol type (UDP < TCP < WS), then the socket address.
  friend std::strong_ordering operator<=>(const PeerAddress&, const PeerAddress&) = default;
  std::size_t hash() const;
};

struct Flow {
  PeerAddress remote;
  std::optional<SocketAddress> local;

  ProtocolType protocol_type() const { return remote.protocol_type; }
  // The family of the remote socket address.
  AddressType address_type() const { return remote.address_type(); }
  // "10.0.0.1:5150 -> TCP:192.0.2.7:5150", or the remote alone without a
  // local address (flow_text.h has the alternate form).
  std::string to_string() const;
  // "Flow { remote: ..., local: Some(...) }"
  std::string debug_text() const;

  friend bool operator==(const Flow&, const Flow&) = default;
  // Remote, then local; an absent local address before any present one.
  friend std::strong_ordering operator<=>(const Flow&, const Flow&) = default;
  std::size_t hash() const;
};

struct UniqueFlow {
  Flow flow;
  // The stream connection the message travelled on; absent for UDP.
  std::optional<NetworkConnectionId> connection_id;

  std::string to_string() const;
  std::string debug_text() const;

  friend bool operator==(const UniqueFlow&, const UniqueFlow&) = default;
  friend std::strong_ordering operator<=>(const UniqueFlow&, const UniqueFlow&) = default;
  std::size_t hash() const;
};

}  // namespace lumerk

template <>
struct std::hash<lumerk::PeerAddress> {
  std::size_t operator()(const lumerk::PeerAddress& a) const noexcept { return a.hash(); }
};
template <>
struct std::hash<lumerk::Flow> {
  std::size_t operator()(const lumerk::Flow& a) const noexcept { return a.hash(); }
};
template <>
struct std::hash<lumerk::UniqueFlow> {
  std::size_t operator()(const lumerk::UniqueFlow& a) const noexcept { return a.hash(); }
};

LUMERK_TEXT_FORMATTER(lumerk::ProtocolType);
LUMERK_TEXT_FORMATTER(lumerk::LowLevelProtocolType);
LUMERK_TEXT_FORMATTER(lumerk::PeerAddress);
LUMERK_TEXT_FORMATTER(lumerk::Flow);
LUMERK_TEXT_FORMATTER(lumerk::UniqueFlow);
