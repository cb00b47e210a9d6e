// Outbound stream connects: the TCP connect with its time-out and socket
// options, on which the framed-TCP and WebSocket connects build.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"

namespace lumerk {

// A TCP connection to `remote` (linger 0, no delay, IPv6-only; bound to
// `local_address` with address reuse when given), registered on a strand of
// the current executor. Timeout when not connected within `timeout_ms`; a
// socket error as the outcome it stands for, or as an I/O error.
Awaitable<IoResult<NetworkResult<asio::ip::tcp::socket>>> tcp_connect_with_timeout(
    std::optional<SocketAddress> local_address, SocketAddress remote, uint32_t timeout_ms);

struct ConnectedStream {
  asio::ip::tcp::socket socket;
  Flow flow;  // of `protocol`, from the canonical remote to the bound local address
};

// The same connect, with the flow it opened for `protocol`.
Awaitable<IoResult<NetworkResult<ConnectedStream>>> tcp_connect_flow(ProtocolType protocol,
                                                                     std::optional<SocketAddress> local_address,
                                                                     SocketAddress remote, uint32_t timeout_ms);

}  // namespace lumerk
