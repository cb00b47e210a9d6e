// The handler of one bound UDP socket: messages of up to 65,507 bytes cut
// into fragments of at most 1,272 bytes on the way out and reassembled on
// the way in, and the low-TTL hole punch. Copies share the socket, the
// assembly state, the TTL cell and the stop source. The hole punch's TTL
// travels with its one datagram (as control data), never on the socket, so
// the socket's own TTL always stays the default.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"
#include "lumerk_tools/assembly_buffer.h"
#include "lumerk_tools/async_mutex.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

inline constexpr uint32_t kHolePunchTtl = 3;

class RawUdpProtocolHandler {
 public:
  // Reads the socket's TTL (hop limit for IPv6) as the default; a socket
  // without one is a broken invariant.
  RawUdpProtocolHandler(RegistryHandle registry, asio::ip::udp::socket socket, bool is_ipv6);

  // Waits for the next whole message, copied into the first bytes of `data`
  // (at least 65,507 bytes long), and the flow it came on. Datagrams from
  // punished senders, malformed fragments and oversized messages are dropped
  // and reading goes on.
  Awaitable<IoResult<std::pair<std::size_t, Flow>>> recv_message(std::span<uint8_t> data) const;

  // Sends one message to `remote_addr` as fragments (an empty message as one
  // empty datagram) and returns the flow it left on.
  Awaitable<IoResult<NetworkResult<Flow>>> send_message(Message data, SocketAddress remote_addr) const;

  // One empty datagram sent with a TTL (IPv6: hop limit) of `ttl`; other
  // datagrams on the socket, concurrent ones included, keep the default.
  Awaitable<IoResult<NetworkResult<Flow>>> send_hole_punch(SocketAddress remote_addr, uint32_t ttl) const;

  // Fires the stop token of every copy; stopping twice does nothing.
  void stop() const;
  StopToken stop_token() const { return stop_token_; }
  uint32_t default_ttl() const { return default_ttl_; }
  bool is_ipv6() const { return is_ipv6_; }
  IoResult<SocketAddress> local_address() const;

  struct Shared;

 private:
  Awaitable<IoResult<std::pair<std::size_t, Flow>>> recv_on_strand(std::span<uint8_t> data) const;

  RegistryHandle registry_;
  std::shared_ptr<Shared> shared_;
  StopToken stop_token_;
  uint32_t default_ttl_ = 0;
  bool is_ipv6_ = false;
};

// The socket's unicast TTL (IP_TTL or IPV6_UNICAST_HOPS).
IoResult<uint32_t> get_socket_ttl(int fd, bool is_ipv6);
// Sends one empty datagram to `remote` with `ttl` as the datagram's own
// IP_TTL or IPV6_HOPLIMIT control data; the bytes sent.
IoResult<std::size_t> send_empty_datagram_with_ttl(int fd, bool is_ipv6, const asio::ip::udp::endpoint& remote,
                                                   uint32_t ttl);

}  // namespace lumerk
