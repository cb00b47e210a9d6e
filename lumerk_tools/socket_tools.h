// Socket makers with the transport layer's options, host probes (IPv4/IPv6
// availability, the outbound address of each family) and listen-address
// parsing.
//
// Options: every IPv6 socket is IPv6-only (never dual-stack); UDP sockets and
// bound TCP sockets reuse addresses; TCP sockets have no delay and linger on
// with 0 s, so a plain close resets the connection and drops unsent data.
// Paths that must deliver their last bytes close with shutdown_and_flush.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

// An owned socket descriptor that is not registered with the runtime; closed
// with the object.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& o) noexcept;
  ~RawSocket();

  int native_handle() const { return fd_; }
  // Gives up ownership.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A UDP socket bound to `addr` with address reuse, registered on `ex`. No
// socket (and no error) when the bind fails.
IoResult<std::optional<asio::ip::udp::socket>> new_udp_socket(const Executor& ex, const asio::ip::udp::endpoint& addr);
// The same, but first checks that nobody else holds `addr` (a bind without
// address reuse); no socket when somebody does.
IoResult<std::optional<asio::ip::udp::socket>> new_bound_udp_socket(const Executor& ex,
                                                                    const asio::ip::udp::endpoint& addr);

// An unbound TCP socket of the family (linger on 0 s, no delay, IPv6-only).
IoResult<RawSocket> new_default_tcp_socket(const asio::ip::tcp& family);
// The same with address reuse, bound to `addr`; no socket when the bind fails.
IoResult<std::optional<RawSocket>> new_bound_tcp_socket(const asio::ip::tcp::endpoint& addr);
// A listener on `addr` with a backlog of 128, registered on `ex`. No listener
// when somebody else holds `addr` or listen is refused.
IoResult<std::optional<asio::ip::tcp::acceptor>> new_tcp_listener_socket(const Executor& ex,
                                                                         const asio::ip::tcp::endpoint& addr);
// Linger on with `linger_seconds`, or off when absent.
IoResult<void> accepted_socket_set_option(asio::ip::tcp::socket& stream, std::optional<uint16_t> linger_seconds);

// Graceful end of a TCP connection whatever its linger option: switches
// linger off, shuts the send side down (the peer sees the end after every
// byte written), drains what the peer still sends until it closes or
// `timeout_ms` passes, then closes. The error, if any, of the shut-down.
Awaitable<error_code> shutdown_and_flush(asio::ip::tcp::socket& stream, uint32_t timeout_ms);

// Whether a UDP socket binds to 127.0.0.1 (or [::1]); probed once per process.
bool ipv4_available();
bool ipv6_available();

// The local address the system would use towards the internet, found by
// connecting a UDP socket (nothing is sent); nothing without such a route.
std::optional<asio::ip::address_v4> outbound_ipv4_address();
std::optional<asio::ip::address_v6> outbound_ipv6_address();

// [0.0.0.0, ::] with IPv6, else [0.0.0.0].
std::vector<asio::ip::address> unspecified_listen_address();

// ":port" or "port": the port on every unspecified address; otherwise host and
// port (":0" added when the text has no ":"), names resolved on the blocking
// pool. The error is its text.
Awaitable<Result<std::vector<asio::ip::udp::endpoint>, std::string>> parse_listen_address(std::string text);

}  // namespace lumerk
