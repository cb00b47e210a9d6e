// The framed-TCP accept handler and the outbound framed-TCP connect.
#include "lumerk_core/network_manager/network/native/protocol/tcp.h"

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_core/network_manager/network/native/protocol/mod.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/timer.h"
#include "lumerk_tools/timeout.h"

namespace lumerk {

RawTcpProtocolHandler::RawTcpProtocolHandler(RegistryHandle registry)
    : registry_(std::move(registry)),
      connection_initial_timeout_ms_(internal_config().network.connection_initial_timeout_ms) {}

std::unique_ptr<ProtocolAcceptHandler> RawTcpProtocolHandler::duplicate() const {
  return std::make_unique<RawTcpProtocolHandler>(*this);
}

namespace {
constexpr std::size_t kTcpPeekLen = 64;

// Peeks until the first two bytes are there or the time runs out; the
// bytes seen (possibly fewer than two).
Awaitable<std::size_t> peek_magic(AsyncPeekStream stream, std::span<uint8_t> buf, uint32_t timeout_ms) {
  Timer deadline_clock(co_await asio::this_coro::executor);
  const auto deadline = TimerClock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t n = std::min(stream.buffered(), buf.size());
  if (n > 0) {
    auto got = co_await stream.peek(buf.first(n));
    n = got ? *got : 0;
  }
  while (n < 2) {
    const auto now = TimerClock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    auto peeked = stream.peek(buf);
    auto got = co_await timeout(static_cast<uint32_t>(left), std::move(peeked));
    if (!got || !*got) break;
    if (**got == n) break;  // the end of the stream: nothing more comes
    n = **got;
  }
  co_return n;
}
}  // namespace

Awaitable<IoResult<std::optional<ProtocolNetworkConnection>>> RawTcpProtocolHandler::on_accept(
    AsyncPeekStream stream, SocketAddress peer_addr, SocketAddress local_addr) const {
  log::trace("net", "TCP: on_accept_async: enter");
  std::array<uint8_t, kTcpPeekLen> buf{};
  const std::size_t n = co_await peek_magic(stream, buf, connection_initial_timeout_ms_);
  if (!starts_with_tcp_frame_magic(std::span(buf).first(n))) co_return std::nullopt;
  Flow flow = make_flow(ProtocolType::TCP, peer_addr, local_addr);
  log::trace("net", [&] { return "RawTcp accept (inbound) flow: " + debug_text_of(flow); });
  co_return ProtocolNetworkConnection::raw_tcp(
      RawTcpNetworkConnection(registry_, std::move(flow), ConnectionDirection::In, std::move(stream)));
}

Awaitable<IoResult<NetworkResult<ProtocolNetworkConnection>>> RawTcpProtocolHandler::connect(
    RegistryHandle registry, std::optional<SocketAddress> local_address, SocketAddress remote_address,
    uint32_t timeout_ms) {
  using R = NetworkResult<ProtocolNetworkConnection>;
  auto connected = co_await tcp_connect_flow(ProtocolType::TCP, local_address, remote_address, timeout_ms);
  if (!connected) co_return err(connected.error());
  if (!connected->is_value()) co_return (*connected).template failure_as<ProtocolNetworkConnection>();
  auto& [socket, flow] = connected->value();
  log::trace("net", [&f = flow] { return "RawTcp connect (outbound) flow: " + debug_text_of(f); });
  co_return R::ok(ProtocolNetworkConnection::raw_tcp(RawTcpNetworkConnection(
      std::move(registry), std::move(flow), ConnectionDirection::Out, AsyncPeekStream(std::move(socket)))));
}

std::unique_ptr<ProtocolAcceptHandler> make_raw_tcp_accept_handler(RegistryHandle registry) {
  return std::make_unique<RawTcpProtocolHandler>(std::move(registry));
}

}  // namespace lumerk
