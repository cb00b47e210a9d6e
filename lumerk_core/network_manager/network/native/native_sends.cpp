// The native network's connect and its five sends: the two unbound sends
// from a fresh socket or connection, the send on a known flow, the send to
// a dial info, and the hole punch. Every send holds the start-up lock
// shared for its whole run and counts the bytes it moves.
#include <fmt/format.h>

#include <chrono>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_core/network_manager/network/native/protocol/transport_errors.h"
#include "lumerk_core/network_manager/network/native/protocol/udp_socket_helpers.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/timeout.h"

namespace lumerk {

namespace ip = asio::ip;

namespace {

using Clock = std::chrono::steady_clock;

// The debug line of a UDP send on an existing flow that did not go out.
template <class T>
void log_not_sent(const NetworkResult<T>& r, const Flow& flow, std::size_t len) {
  if (!log::enabled(log::Level::Debug)) return;
  std::string what;
  switch (r.kind()) {
    case NetworkResultKind::Timeout: what = "Timeout"; break;
    case NetworkResultKind::ServiceUnavailable:
      what = "ServiceUnavailable(" + *r.service_unavailable_text() + ")";
      break;
    case NetworkResultKind::NoConnection: what = "No connection(" + r.io_error()->message() + ")"; break;
    case NetworkResultKind::AlreadyExists: what = "Already exists(" + r.io_error()->message() + ")"; break;
    case NetworkResultKind::InvalidMessage: what = "Invalid message(" + *r.invalid_message_text() + ")"; break;
    case NetworkResultKind::Value: return;
  }
  const SourceLocation here = SourceLocation::current();
  log::debug("net", fmt::format("{} at {}@{}:{} in NativeNetwork::send_data_to_existing_flow: data.len={}, flow={}",
                                what, here.file_name(), here.line(), here.column(), len, flow.debug_text()));
}

Message bytes_of(const SharedBytes& data) { return data ? *data : Message{}; }

// What is left of the time from now to `deadline`, in whole milliseconds
// (rounded up, so a wait never ends early); 0 once it has passed.
uint32_t remaining_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> NativeNetwork::connect(
    std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms) {
  // Punished first, then UDP refused; a WS dial info is dialled at its
  // socket address, its URL host never resolved.
  co_return co_await ProtocolNetworkConnection::connect(transports_, std::move(local_address), std::move(dial_info),
                                                        timeout_ms);
}

namespace {

// What an unbound send opened to the dial info: a fresh UDP socket, stopped
// when this ends, or a fresh stream connection. A reply is read on it.
struct UnboundChannel {
  UnboundChannel() = default;
  UnboundChannel(const UnboundChannel&) = delete;
  UnboundChannel& operator=(const UnboundChannel&) = delete;
  ~UnboundChannel() {
    if (udp) udp->stop();
  }
  std::optional<RawUdpProtocolHandler> udp;
  std::optional<ProtocolNetworkConnection> stream;
};

// The opening of both unbound sends: a punished destination is refused
// before any socket is made; otherwise a fresh socket (UDP) or connection
// (TCP, WS) is opened into `channel`, the message sent on it and counted.
Awaitable<Result<NetworkResult<void>, ErrorReport>> send_unbound(const RegistryHandle& transports,
                                                                 const DialInfo& dial_info, const SharedBytes& data,
                                                                 UnboundChannel& channel) {
  using R = NetworkResult<void>;
  auto nm = transports->network_manager();
  const SocketAddress& peer = dial_info.socket_address();
  if (nm->is_ip_addr_punished(peer.address)) co_return R::no_connection(make_error_code(TransportErrc::punished));

  if (dial_info.protocol_type() == ProtocolType::UDP) {
    auto handler = udp_socket_helper(transports, peer);
    if (!handler) co_return err(ErrorReport::from_io(handler.error(), "create socket failure"));
    channel.udp = std::move(*handler);
    auto sent = co_await channel.udp->send_message(bytes_of(data), peer);
    if (!sent) co_return err(ErrorReport::from_io(sent.error(), "send message failure"));
    if (!sent->is_value()) co_return sent->template failure_as<void>();
  } else {
    const uint32_t connect_timeout_ms = internal_config().network.connection_initial_timeout_ms;
    auto connected =
        co_await ProtocolNetworkConnection::connect(transports, std::nullopt, dial_info, connect_timeout_ms);
    if (!connected) co_return err(connected.error().with_context("connect failure"));
    if (!connected->is_value()) co_return connected->template failure_as<void>();
    channel.stream = std::move(connected->value());
    auto sent = co_await channel.stream->send(bytes_of(data));
    if (!sent) co_return err(ErrorReport::from_io(sent.error(), "send failure"));
    if (!sent->is_value()) co_return *sent;
  }
  nm->count_bytes_sent(peer.address, data ? data->size() : 0);
  co_return R::ok();
}

}  // namespace

Awaitable<Result<NetworkResult<void>, ErrorReport>> NativeNetwork::send_data_unbound_to_dial_info(DialInfo dial_info,
                                                                                                  SharedBytes data) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(not_started_error(entered.error()));
  UnboundChannel channel;
  auto sending = send_unbound(transports_, dial_info, data, channel);
  Result<NetworkResult<void>, ErrorReport> sent = co_await std::move(sending);
  // Nothing is read on this connection: dropped, it would be reset, and a
  // reset that reaches the peer before it has read the message discards
  // the message there. It ends after the message instead.
  if (channel.stream && sent && sent->is_value()) {
    auto closing = channel.stream->close_after_sending(internal_config().network.connection_initial_timeout_ms);
    (void)co_await std::move(closing);
  }
  co_return sent;
}

Awaitable<Result<NetworkResult<Message>, ErrorReport>> NativeNetwork::send_recv_data_unbound_to_dial_info(
    DialInfo dial_info, SharedBytes data, uint32_t timeout_ms) {
  using R = NetworkResult<Message>;
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(not_started_error(entered.error()));
  UnboundChannel channel;
  auto sent = co_await send_unbound(transports_, dial_info, data, channel);
  if (!sent) co_return err(std::move(sent.error()));
  if (!sent->is_value()) co_return sent->template failure_as<Message>();
  auto nm = transports_->network_manager();
  const SocketAddress& peer = dial_info.socket_address();

  if (channel.udp) {
    // The wait is counted from the send. A datagram from any other sender
    // is counted for that sender and set aside: only the dial info's own
    // reply, or the end of the time, ends the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Message reply(kMaxMessageLen, 0);
    for (;;) {
      const uint32_t left = remaining_ms(deadline);
      if (left == 0) co_return R::timeout();
      auto received = co_await timeout(left, channel.udp->recv_message(reply));
      if (!received) co_return R::timeout();
      if (!*received) co_return err(ErrorReport::from_io(received->error(), "recv_message failure"));
      auto [size, flow] = std::move(**received);
      const SocketAddress& from = flow.remote.socket_address;
      nm->count_bytes_received(from.address, size);
      if (from.to_canonical() != peer.to_canonical()) {
        log::debug("net", "ignoring datagram from " + from.to_string() + " while waiting for a reply from " +
                              peer.to_string());
        continue;
      }
      reply.resize(size);
      co_return R::ok(std::move(reply));
    }
  }

  co_return co_await receive_stream_reply(*nm, *channel.stream, peer, timeout_ms);
}

Awaitable<std::optional<Result<SendDataToExistingFlowResult, ErrorReport>>> NativeNetwork::send_on_udp_flow(
    const Flow& flow, const SharedBytes& data) {
  using R = SendDataToExistingFlowResult;
  const SocketAddress& remote = flow.remote.socket_address;
  auto handler = find_udp_protocol_handler(remote, flow.local);
  if (!handler) co_return std::nullopt;
  auto sent = co_await handler->send_message(bytes_of(data), remote);
  if (!sent) co_return err(ErrorReport::from_io(sent.error(), "sending data to existing flow"));
  if (!sent->is_value()) {
    log_not_sent(*sent, flow, data ? data->size() : 0);
    co_return R::handed_back(data);
  }
  co_return R::sent_on(make_unique_flow(std::move(sent->value())));
}

Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> NativeNetwork::send_udp_to_dial_info(
    const DialInfo& dial_info, SharedBytes data) {
  const SocketAddress remote = dial_info.socket_address();
  auto handler = find_udp_protocol_handler(remote, get_preferred_local_address(dial_info));
  if (!handler) co_return NetworkResult<UniqueFlow>::no_connection(make_error_code(TransportErrc::no_udp_handler));
  auto sent = co_await handler->send_message(bytes_of(data), remote);
  if (!sent) co_return err(ErrorReport::from_io(sent.error(), "failed to send data to dial info"));
  if (!sent->is_value()) co_return sent->template failure_as<UniqueFlow>();
  co_return NetworkResult<UniqueFlow>::ok(make_unique_flow(std::move(sent->value())));
}

Awaitable<Result<NetworkResult<void>, ErrorReport>> NativeNetwork::send_udp_hole_punch(const DialInfo& dial_info) {
  const SocketAddress remote = dial_info.socket_address();
  auto handler = find_udp_protocol_handler(remote, get_preferred_local_address(dial_info));
  if (!handler) co_return NetworkResult<void>::no_connection(make_error_code(TransportErrc::no_udp_handler));
  // The handler refuses a punished destination before it sends.
  auto punched = co_await handler->send_hole_punch(remote, kHolePunchTtl);
  if (!punched) co_return err(ErrorReport::from_io(punched.error(), "failed to send hole punch to dial info"));
  if (!punched->is_value()) co_return punched->template failure_as<void>();
  co_return NetworkResult<void>::ok();
}

}  // namespace lumerk
