// The WebSocket stream of a connection: Beast's WebSocket over the peekable
// stream, so that bytes the accept logic peeked are read again by the
// handshake. Every step runs on the connection's strand.
#pragma once

#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"

namespace lumerk {

namespace beast = boost::beast;

// Closing a WebSocket over the peekable stream closes its socket.
void beast_close_socket(AsyncPeekStream& stream);
void teardown(beast::role_type role, AsyncPeekStream& stream, error_code& ec);
template <class Handler>
void async_teardown(beast::role_type role, AsyncPeekStream& stream, Handler&& handler) {
  beast::websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
}

struct WsStreamState {
  explicit WsStreamState(AsyncPeekStream stream);

  asio::strand<Executor> strand;
  beast::websocket::stream<AsyncPeekStream> ws;
  // The one receive at a time reads each message into this buffer, kept
  // from message to message.
  beast::flat_buffer read_buffer;
};

// The outcome a WebSocket error stands for (never an I/O error).
template <class T = void>
NetworkResult<T> network_result_from_ws_error(const error_code& ec);

// Runs `op` on the stream's strand, bounded by `timeout_ms`: when the time
// passes first, the socket's pending operations are cancelled and the result
// is nothing.
template <class T>
Awaitable<std::optional<T>> with_deadline(std::shared_ptr<WsStreamState> state, uint32_t timeout_ms, Awaitable<T> op);

// The server handshake over an accepted stream; the error when it fails or
// does not finish within `timeout_ms` (then asio::error::timed_out).
Awaitable<IoResult<std::shared_ptr<WsStreamState>>> ws_server_handshake(AsyncPeekStream stream, uint32_t timeout_ms);
// The client handshake for "ws://" + `request` over a connected stream.
Awaitable<Result<std::shared_ptr<WsStreamState>, NetworkResult<>>> ws_client_handshake(AsyncPeekStream stream,
                                                                                       std::string request,
                                                                                       uint32_t timeout_ms);

}  // namespace lumerk
