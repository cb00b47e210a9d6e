// The addressing types as the transports meet them: conversions between the
// runtime's socket endpoints and socket addresses, flows and their texts.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// The canonical socket address of an endpoint (an IPv4-mapped IPv6 address
// becomes IPv4).
inline SocketAddress to_socket_address(const asio::ip::tcp::endpoint& ep) { return SocketAddress::from_endpoint(ep); }
inline SocketAddress to_socket_address(const asio::ip::udp::endpoint& ep) { return SocketAddress::from_endpoint(ep); }
// The endpoint of a socket address (IPv6 with flow information and scope 0).
inline asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& sa) { return sa.to_tcp_endpoint(); }
inline asio::ip::udp::endpoint to_udp_endpoint(const SocketAddress& sa) { return sa.to_udp_endpoint(); }

inline const Address& address_of(const SocketAddress& sa) { return sa.address; }
inline AddressType address_type_of(const SocketAddress& sa) { return sa.address_type(); }
inline SocketAddress canonical(const SocketAddress& sa) { return sa.to_canonical(); }
inline std::string address_text(const SocketAddress& sa) { return sa.to_string(); }
inline std::string protocol_type_text(ProtocolType p) { return std::string(to_string(p)); }

inline Flow make_flow(ProtocolType protocol, const SocketAddress& remote, const SocketAddress& local) {
  return Flow{PeerAddress{protocol, remote}, local};
}
inline const SocketAddress& remote_socket_address(const Flow& flow) { return flow.remote.socket_address; }
inline std::string debug_text_of(const Flow& flow) { return flow.debug_text(); }
inline std::string peer_address_debug_text(ProtocolType protocol, const SocketAddress& sa) {
  return PeerAddress{protocol, sa}.debug_text();
}
inline UniqueFlow make_unique_flow(Flow flow) { return UniqueFlow{std::move(flow), std::nullopt}; }

inline ProtocolType dial_info_protocol(const DialInfo& d) { return d.protocol_type(); }
inline const SocketAddress& dial_info_socket_address(const DialInfo& d) { return d.socket_address(); }
inline std::string dial_info_request(const DialInfo& d) { return d.request() ? *d.request() : std::string(); }

}  // namespace lumerk
