// WebSocket connections (one binary message per network message), the
// WebSocket accept handler and the outbound WebSocket connect.
#include "lumerk_core/network_manager/network/native/protocol/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include <array>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_core/network_manager/network/native/protocol/mod.h"
#include "lumerk_core/network_manager/network/native/protocol/ws_stream.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/run_on.h"
#include "lumerk_tools/split_url.h"
#include "lumerk_tools/timer.h"
#include "lumerk_tools/timeout.h"

namespace lumerk {

namespace websocket = beast::websocket;

void beast_close_socket(AsyncPeekStream& stream) {
  error_code ignored;
  stream.socket().close(ignored);
}

void teardown(beast::role_type role, AsyncPeekStream& stream, error_code& ec) {
  websocket::teardown(role, stream.socket(), ec);
}

WsStreamState::WsStreamState(AsyncPeekStream stream)
    : strand(asio::make_strand(stream.get_executor())), ws(std::move(stream)) {
  // Messages above the transport's limit are refused as they arrive, before
  // they are buffered whole.
  ws.read_message_max(kMaxMessageLen);
  // A message leaves as one frame, and a masked one (the client's) in one
  // write: the buffer it is masked into holds a whole largest message.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kMaxMessageLen);
  // The closing handshake, and the wait for the peer to end the TCP
  // connection after it, are bounded as the opening one is: a peer that
  // sends its close and then holds the socket cannot keep a reader forever.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::milliseconds(internal_config().network.connection_initial_timeout_ms);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
}

template <class T>
NetworkResult<T> network_result_from_ws_error(const error_code& ec) {
  using R = NetworkResult<T>;
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
      ec == beast::error::timeout)
    return R::no_connection(ec);
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category() ||
      ec.category() == asio::error::get_misc_category() || ec.category() == asio::error::get_netdb_category()) {
    auto r = network_result_from_io_error<T>(ec);
    if (r) return std::move(*r);
    return R::no_connection(ec);
  }
  return R::invalid_message(ec.message());
}

template NetworkResult<void> network_result_from_ws_error<void>(const error_code&);
template NetworkResult<Message> network_result_from_ws_error<Message>(const error_code&);

namespace {

// Cancels the socket's pending operations when the deadline passes.
struct Deadline {
  std::shared_ptr<bool> expired = std::make_shared<bool>(false);
  std::shared_ptr<Timer> timer;

  Deadline(std::shared_ptr<WsStreamState> state, uint32_t ms) : timer(std::make_shared<Timer>(state->strand)) {
    timer->expires_after(std::chrono::milliseconds(ms));
    timer->async_wait([state, expired = expired](error_code ec) {
      if (ec) return;
      *expired = true;
      error_code ignored;
      state->ws.next_layer().socket().cancel(ignored);
    });
  }
  ~Deadline() { timer->cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

template <class T>
Awaitable<std::optional<T>> bounded_on_strand(std::shared_ptr<WsStreamState> state, uint32_t ms, Awaitable<T> op) {
  Deadline deadline(state, ms);
  T value = co_await std::move(op);
  if (*deadline.expired) co_return std::nullopt;
  co_return std::optional<T>(std::move(value));
}

}  // namespace

template <class T>
Awaitable<std::optional<T>> with_deadline(std::shared_ptr<WsStreamState> state, uint32_t timeout_ms, Awaitable<T> op) {
  auto strand = state->strand;
  co_return co_await run_on(strand, bounded_on_strand<T>(std::move(state), timeout_ms, std::move(op)));
}

namespace {

Awaitable<error_code> accept_op(std::shared_ptr<WsStreamState> state) {
  auto [ec] = co_await state->ws.async_accept(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

Awaitable<error_code> handshake_op(std::shared_ptr<WsStreamState> state, std::string host, std::string target) {
  auto [ec] = co_await state->ws.async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

Awaitable<error_code> close_op(std::shared_ptr<WsStreamState> state) {
  auto [ec] = co_await state->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Starts one operation of the WebSocket stream on its strand, as
// `start(state, handler)`, and completes with what its handler is given. The
// handler is bound to the strand, so the operation's steps run there, and so
// does the awaiting task when it resumes; when the strand is free the
// operation starts at once, with no task of its own and no hop through the
// executor's queue. A cancellation by the caller, which may come from any
// thread, reaches the operation on the strand.
template <class Start>
auto on_strand(std::shared_ptr<WsStreamState> state, Start start) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
      [](auto handler, std::shared_ptr<WsStreamState> state, Start start) {
        const auto strand = state->strand;
        auto cancel = std::make_shared<asio::cancellation_signal>();
        if (auto caller = asio::get_associated_cancellation_slot(handler); caller.is_connected()) {
          caller.assign(
              [strand, weak = std::weak_ptr<asio::cancellation_signal>(cancel)](asio::cancellation_type type) {
                asio::dispatch(strand, [weak, type] {
                  if (auto signal = weak.lock()) signal->emit(type);
                });
              });
        }
        asio::dispatch(strand, [handler = std::move(handler), state = std::move(state), start = std::move(start),
                                cancel = std::move(cancel)]() mutable {
          const Executor on_the_strand(state->strand);
          auto slot = cancel->slot();
          // The signal lives as long as the operation that may be given it.
          auto done = [handler = std::move(handler), cancel = std::move(cancel)](error_code ec, std::size_t n) mutable {
            std::move(handler)(ec, n);
          };
          start(*state, asio::bind_cancellation_slot(slot, asio::bind_executor(on_the_strand, std::move(done))));
        });
      },
      token, std::move(state), std::move(start));
}

}  // namespace

Awaitable<IoResult<std::shared_ptr<WsStreamState>>> ws_server_handshake(AsyncPeekStream stream, uint32_t timeout_ms) {
  auto state = std::make_shared<WsStreamState>(std::move(stream));
  auto accepted = accept_op(state);
  auto ec = co_await with_deadline(state, timeout_ms, std::move(accepted));
  if (!ec) co_return err(error_code(asio::error::timed_out));
  if (*ec) co_return err(*ec);
  co_return state;
}

Awaitable<Result<std::shared_ptr<WsStreamState>, NetworkResult<>>> ws_client_handshake(AsyncPeekStream stream,
                                                                                       std::string request,
                                                                                       uint32_t timeout_ms) {
  // The request text is "host[:port]/path…": the Host header and the target.
  const auto slash = request.find('/');
  std::string host = request.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : request.substr(slash);
  auto state = std::make_shared<WsStreamState>(std::move(stream));
  auto handshake = handshake_op(state, std::move(host), std::move(target));
  auto ec = co_await with_deadline(state, timeout_ms, std::move(handshake));
  if (!ec) co_return err(NetworkResult<>::timeout());
  if (*ec) co_return err(network_result_from_ws_error(*ec));
  co_return state;
}

WebsocketNetworkConnection::WebsocketNetworkConnection(RegistryHandle registry, Flow flow,
                                                       std::shared_ptr<WsStreamState> stream)
    : registry_(std::move(registry)), flow_(std::move(flow)), stream_(std::move(stream)) {}

std::string WebsocketNetworkConnection::debug_text() const {
  return fmt::format("WebsocketNetworkConnection {{ flow: {} }}", debug_text_of(flow_));
}

Awaitable<IoResult<NetworkResult<>>> WebsocketNetworkConnection::send(Message message) const {
  if (message.size() > kMaxMessageLen) co_return err(make_error_code(TransportErrc::ws_message_too_large));
  // The message stays in this frame until the write has completed.
  auto writing = on_strand(stream_, [&message](WsStreamState& s, auto handler) {
    s.ws.binary(true);
    s.ws.async_write(asio::buffer(message), std::move(handler));
  });
  auto [ec, n] = co_await std::move(writing);
  (void)n;
  if (ec) co_return network_result_from_ws_error(ec);
  co_return NetworkResult<>::ok();
}

Awaitable<IoResult<NetworkResult<Message>>> WebsocketNetworkConnection::recv() const {
  using R = NetworkResult<Message>;
  auto reading = on_strand(stream_, [](WsStreamState& s, auto handler) {
    s.read_buffer.clear();
    s.ws.async_read(s.read_buffer, std::move(handler));
  });
  auto [ec, n] = co_await std::move(reading);
  // Resumed on the strand: the buffer and the message type are the stream's
  // and this receive's alone until it returns.
  if (ec == websocket::error::message_too_big) co_return err(make_error_code(TransportErrc::ws_incoming_too_large));
  if (ec == websocket::error::closed) co_return R::no_connection(make_error_code(TransportErrc::ws_closeframe));
  if (ec == asio::error::eof) co_return R::no_connection(make_error_code(TransportErrc::ws_ended));
  if (ec) co_return network_result_from_ws_error<Message>(ec);
  if (!stream_->ws.got_binary()) co_return R::no_connection(make_error_code(TransportErrc::ws_unexpected_text));
  const auto* p = static_cast<const uint8_t*>(stream_->read_buffer.cdata().data());
  Message payload(p, p + n);
  stream_->read_buffer.clear();
  co_return R::ok(std::move(payload));
}

Awaitable<IoResult<NetworkResult<>>> WebsocketNetworkConnection::close() const {
  auto closing = close_op(stream_);
  auto ec =
      co_await with_deadline(stream_, internal_config().network.connection_initial_timeout_ms, std::move(closing));
  if (!ec) co_return NetworkResult<>::timeout();
  if (*ec) co_return network_result_from_ws_error(*ec);
  co_return NetworkResult<>::ok();
}

WebsocketProtocolHandler::WebsocketProtocolHandler(RegistryHandle registry, std::string_view path)
    : registry_(std::move(registry)),
      shared_(std::make_shared<const Shared>(
          Shared{ws_request_line_prefix(path), internal_config().network.connection_initial_timeout_ms})) {}

std::unique_ptr<ProtocolAcceptHandler> WebsocketProtocolHandler::duplicate() const {
  return std::make_unique<WebsocketProtocolHandler>(*this);
}

namespace {
constexpr std::size_t kWsPeekLen = 2048;
}  // namespace

Awaitable<IoResult<std::optional<ProtocolNetworkConnection>>> WebsocketProtocolHandler::on_accept(
    AsyncPeekStream stream, SocketAddress peer_addr, SocketAddress local_addr) const {
  log::trace("net", "WS: on_accept_async: enter");
  const std::string& prefix = shared_->request_line_prefix;
  std::vector<uint8_t> buf(kWsPeekLen, 0);

  std::size_t n = 0;
  // What the accept logic has peeked already decides without a wait when it
  // is a whole request head or cannot become one.
  if (const std::size_t buffered = std::min(stream.buffered(), kWsPeekLen); buffered > 0) {
    auto got = co_await stream.peek(std::span(buf).first(buffered));
    if (!got) co_return std::nullopt;
    n = *got;
    if (ws_request_line_rejects(std::span(buf).first(n), prefix)) co_return std::nullopt;
  }
  if (!ws_request_matches(std::span(buf).first(n), prefix)) {
    auto peeked = stream.peek(buf);
    auto got = co_await timeout(shared_->connection_initial_timeout_ms, std::move(peeked));
    if (!got || !*got) co_return std::nullopt;
    n = **got;
    if (!ws_request_matches(std::span(buf).first(n), prefix)) co_return std::nullopt;
  }

  auto ws = co_await ws_server_handshake(stream, shared_->connection_initial_timeout_ms);
  if (!ws) {
    log::debug("net", [&] { return "failed websockets handshake: " + ws.error().message(); });
    co_return std::nullopt;
  }
  Flow flow = make_flow(ProtocolType::WS, peer_addr, local_addr);
  log::trace("net", [&] { return fmt::format("Connection accepted from: {} (WS)", address_text(peer_addr)); });
  co_return ProtocolNetworkConnection::ws_accepted(
      WebsocketNetworkConnection(registry_, std::move(flow), std::move(*ws)));
}

Awaitable<IoResult<NetworkResult<ProtocolNetworkConnection>>> WebsocketProtocolHandler::connect(
    RegistryHandle registry, std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms) {
  using R = NetworkResult<ProtocolNetworkConnection>;
  if (dial_info_protocol(dial_info) != ProtocolType::WS)
    co_return err(make_error_code(TransportErrc::invalid_ws_dial_info));
  std::string request = dial_info_request(dial_info);
  const std::string url = "ws://" + request;
  if (!split_url(url)) co_return err(make_error_code(TransportErrc::invalid_ws_url));

  const SocketAddress remote = dial_info_socket_address(dial_info);
  auto connected = co_await tcp_connect_flow(ProtocolType::WS, local_address, remote, timeout_ms);
  if (!connected) co_return err(connected.error());
  if (!connected->is_value()) co_return (*connected).template failure_as<ProtocolNetworkConnection>();
  auto& [socket, flow] = connected->value();
  log::trace("net", [&f = flow] { return "ws::connect: " + debug_text_of(f); });

  auto ws = co_await ws_client_handshake(AsyncPeekStream(std::move(socket)), std::move(request), timeout_ms);
  if (!ws) co_return (ws.error()).template failure_as<ProtocolNetworkConnection>();
  co_return R::ok(ProtocolNetworkConnection::ws(WebsocketNetworkConnection(registry, std::move(flow), std::move(*ws))));
}

std::unique_ptr<ProtocolAcceptHandler> make_ws_accept_handler(RegistryHandle registry, std::string_view path) {
  return std::make_unique<WebsocketProtocolHandler>(std::move(registry), path);
}

}  // namespace lumerk
