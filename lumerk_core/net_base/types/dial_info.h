// How a node can be reached: a dial info (UDP, TCP or WS with a socket
// address; WS also the dial URL without "ws://"), its reachability class, and
// the two together as a dial info detail. Ordered with stream transports
// first (TCP, WS, UDP), then by socket address (and WS request text): the
// preference order. The natural order (class, then UDP < TCP < WS) is a
// named comparator below.
//
// Dial infos made here always hold a canonical socket address. Values read
// from stored or received forms (from_variant) are taken as they stand.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

struct DialInfoUDP {
  SocketAddress socket_address;
  friend bool operator==(const DialInfoUDP&, const DialInfoUDP&) = default;
};
struct DialInfoTCP {
  SocketAddress socket_address;
  friend bool operator==(const DialInfoTCP&, const DialInfoTCP&) = default;
};
struct DialInfoWS {
  SocketAddress socket_address;
  // The dial URL without its "ws://": host, optional ":" port, then the path.
  std::string request;
  friend bool operator==(const DialInfoWS&, const DialInfoWS&) = default;
};

class DialInfo {
 public:
  using Variant = std::variant<DialInfoUDP, DialInfoTCP, DialInfoWS>;

  static DialInfo udp(const SocketAddress& sa) { return DialInfo(DialInfoUDP{sa.to_canonical()}); }
  static DialInfo tcp(const SocketAddress& sa) { return DialInfo(DialInfoTCP{sa.to_canonical()}); }
  // A WS dial info for `url` reached at `sa`. The URL must be "ws://..." (the
  // scheme in any letter case), its port (80 when absent) must be sa's port
  // and an IP host must be sa's address (same family and bytes). Failures
  // are ParseError values.
  static APIResult<DialInfo> try_ws(const SocketAddress& sa, std::string url);
  // A value as read from a stored or received form, unchecked.
  static DialInfo from_variant(Variant v) { return DialInfo(std::move(v)); }

  // The UDP dial info on 0.0.0.0:0.
  DialInfo() : v_(DialInfoUDP{}) {}

  ProtocolType protocol_type() const { return static_cast<ProtocolType>(v_.index()); }
  AddressType address_type() const { return socket_address().address_type(); }
  const SocketAddress& socket_address() const;
  const Address& address() const { return socket_address().address; }
  uint16_t port() const { return socket_address().port; }
  // The request text of a WS dial info; nullptr for the others.
  const std::string* request() const;
  const Variant& variant() const { return v_; }

  bool is_udp() const { return protocol_type() == ProtocolType::UDP; }
  bool is_tcp() const { return protocol_type() == ProtocolType::TCP; }
  bool is_ws() const { return protocol_type() == ProtocolType::WS; }

  // The same dial info on another socket address (made canonical); a WS
  // request text is kept as it is.
  DialInfo with_socket_address(const SocketAddress& sa) const;
  PeerAddress peer_address() const { return {protocol_type(), socket_address()}; }

  // "udp|192.0.2.7:5150", "tcp|192.0.2.7:5150", "ws|192.0.2.7:5150/ws", or
  // for a WS URL whose host is a name (or another address):
  // "ws|192.0.2.7|host.example:5150/ws".
  std::string to_string() const;
  // The URL it stands for: "udp://192.0.2.7:5150", "ws://" + request.
  std::string to_url() const;
  std::string debug_text() const;

  friend bool operator==(const DialInfo&, const DialInfo&) = default;
  friend std::strong_ordering operator<=>(const DialInfo& a, const DialInfo& b);
  std::size_t hash() const;

 private:
  explicit DialInfo(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// The rank that orders dial infos by protocol: TCP 0, WS 1, UDP 2.
constexpr uint8_t dial_info_sort_rank(ProtocolType p) {
  switch (p) {
    case ProtocolType::TCP: return 0;
    case ProtocolType::WS: return 1;
    case ProtocolType::UDP: return 2;
  }
  return 2;
}

enum class DialInfoClass : uint8_t {
  Direct = 0,
  Mapped = 1,
  FullConeNAT = 2,
  Blocked = 3,
  AddressRestrictedNAT = 4,
  PortRestrictedNAT = 5,
};

inline constexpr std::array<DialInfoClass, 6> kDialInfoClasses = {DialInfoClass::Direct,
                                                                  DialInfoClass::Mapped,
                                                                  DialInfoClass::FullConeNAT,
                                                                  DialInfoClass::Blocked,
                                                                  DialInfoClass::AddressRestrictedNAT,
                                                                  DialInfoClass::PortRestrictedNAT};

std::string_view to_string(DialInfoClass c);
std::optional<DialInfoClass> dial_info_class_from_name(std::string_view name);

// Direct, Mapped and FullConeNAT: anyone can reach the address without help.
constexpr bool is_directly_reachable(DialInfoClass c) {
  return c == DialInfoClass::Direct || c == DialInfoClass::Mapped || c == DialInfoClass::FullConeNAT;
}

struct DialInfoDetail {
  DialInfoClass class_ = DialInfoClass::Direct;
  DialInfo dial_info;

  // "Direct:udp|192.0.2.7:5150"
  std::string to_string() const;
  std::string debug_text() const;

  friend bool operator==(const DialInfoDetail&, const DialInfoDetail&) = default;
  // The dial info, then the class.
  friend std::strong_ordering operator<=>(const DialInfoDetail& a, const DialInfoDetail& b);
  std::size_t hash() const;
};

// The natural order of dial infos, which keeps the stored lists of node
// information sorted (unlike operator<=>, the preference order): protocol
// (UDP < TCP < WS), then the address (IPv6 before IPv4, then its bytes),
// the port, and for WS the request text.
std::strong_ordering dial_info_natural_order(const DialInfo& a, const DialInfo& b);
// Class (in DialInfoClass order) first, then the natural order of the dial infos.
std::strong_ordering dial_info_detail_natural_order(const DialInfoDetail& a, const DialInfoDetail& b);
struct DialInfoDetailNaturalLess {
  bool operator()(const DialInfoDetail& a, const DialInfoDetail& b) const {
    return dial_info_detail_natural_order(a, b) < 0;
  }
};

// The resolver the URL parser uses for a host name: the socket addresses of
// "host:port" in the resolver's order, or nothing when resolution fails.
using HostResolver = std::function<std::optional<std::vector<SocketAddress>>(std::string_view host_port)>;
// The platform's blocking resolver (getaddrinfo).
std::optional<std::vector<SocketAddress>> resolve_host_port_blocking(std::string_view host_port);

// The dial infos a URL stands for: udp://host:port, tcp://host:port or
// ws://host[:port]/path (port 80 when absent). A host name is resolved (one
// dial info per address, in the resolver's order; none is an empty list).
// Blocks while a host name is resolved: on the runtime, use the awaitable form.
APIResult<std::vector<DialInfo>> parse_dial_info_url(std::string_view url);
APIResult<std::vector<DialInfo>> parse_dial_info_url(std::string_view url, const HostResolver& resolver);
// The same on the runtime: a host name is resolved on the blocking pool.
Awaitable<APIResult<std::vector<DialInfo>>> parse_dial_info_url_async(std::string url);

}  // namespace lumerk

template <>
struct std::hash<lumerk::DialInfo> {
  std::size_t operator()(const lumerk::DialInfo& d) const noexcept { return d.hash(); }
};
template <>
struct std::hash<lumerk::DialInfoDetail> {
  std::size_t operator()(const lumerk::DialInfoDetail& d) const noexcept { return d.hash(); }
};

LUMERK_TEXT_FORMATTER(lumerk::DialInfo);
LUMERK_TEXT_FORMATTER(lumerk::DialInfoDetail);
LUMERK_TEXT_FORMATTER(lumerk::DialInfoClass);
