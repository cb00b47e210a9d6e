// The connection object's dispatch over its variants, and the outbound
// connects.
#include "lumerk_core/network_manager/network/native/protocol/mod.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include "lumerk_core/network_manager/network/native/protocol/tcp.h"
#include "lumerk_core/network_manager/network/native/protocol/ws.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/timer.h"
#include "lumerk_tools/timeout.h"

namespace lumerk {

namespace {

template <class Variant>
const SimulatedStreamConnection& simulated_of(const Variant& inner) {
  return *std::get<std::shared_ptr<const SimulatedStreamConnection>>(inner);
}

}  // namespace

std::string ProtocolNetworkConnection::debug_text() const {
  switch (kind_) {
    case Kind::RawTcp: return "RawTcp(" + std::get<RawTcpNetworkConnection>(inner_).debug_text() + ")";
    case Kind::WsAccepted: return "WsAccepted(" + std::get<WebsocketNetworkConnection>(inner_).debug_text() + ")";
    case Kind::Ws: return "Ws(" + std::get<WebsocketNetworkConnection>(inner_).debug_text() + ")";
    case Kind::Simulated: return "Simulated(" + simulated_of(inner_).debug_text() + ")";
  }
  return {};
}

Flow ProtocolNetworkConnection::flow() const {
  if (kind_ == Kind::Simulated) return simulated_of(inner_).flow();
  if (kind_ == Kind::RawTcp) return std::get<RawTcpNetworkConnection>(inner_).flow();
  return std::get<WebsocketNetworkConnection>(inner_).flow();
}

ConnectionDirection ProtocolNetworkConnection::direction() const {
  switch (kind_) {
    case Kind::RawTcp: return std::get<RawTcpNetworkConnection>(inner_).direction();
    case Kind::WsAccepted: return ConnectionDirection::In;
    case Kind::Ws: return ConnectionDirection::Out;
    case Kind::Simulated: return simulated_of(inner_).direction();
  }
  return ConnectionDirection::Out;
}

Awaitable<IoResult<NetworkResult<>>> ProtocolNetworkConnection::close() const {
  if (kind_ == Kind::RawTcp) co_return std::get<RawTcpNetworkConnection>(inner_).close();
  if (kind_ == Kind::Simulated) co_return simulated_of(inner_).close();
  co_return co_await std::get<WebsocketNetworkConnection>(inner_).close();
}

Awaitable<IoResult<NetworkResult<>>> ProtocolNetworkConnection::close_after_sending(uint32_t timeout_ms) const {
  if (kind_ == Kind::RawTcp)
    co_return co_await std::get<RawTcpNetworkConnection>(inner_).close_after_sending(timeout_ms);
  auto closing = close();
  co_return co_await std::move(closing);
}

Awaitable<IoResult<NetworkResult<>>> ProtocolNetworkConnection::send(Message message) const {
  if (kind_ == Kind::RawTcp) co_return co_await std::get<RawTcpNetworkConnection>(inner_).send(std::move(message));
  if (kind_ == Kind::Simulated) {
    // The frame keeps the connection alive for the whole send.
    const auto simulated = std::get<std::shared_ptr<const SimulatedStreamConnection>>(inner_);
    co_return co_await simulated->send(std::move(message));
  }
  co_return co_await std::get<WebsocketNetworkConnection>(inner_).send(std::move(message));
}

Awaitable<IoResult<NetworkResult<Message>>> ProtocolNetworkConnection::recv() const {
  if (kind_ == Kind::RawTcp) co_return co_await std::get<RawTcpNetworkConnection>(inner_).recv();
  if (kind_ == Kind::Simulated) {
    const auto simulated = std::get<std::shared_ptr<const SimulatedStreamConnection>>(inner_);
    co_return co_await simulated->recv();
  }
  co_return co_await std::get<WebsocketNetworkConnection>(inner_).recv();
}

Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> ProtocolNetworkConnection::connect(
    RegistryHandle registry, std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms) {
  using R = NetworkResult<ProtocolNetworkConnection>;
  auto nm = registry->network_manager();
  if (nm->is_ip_addr_punished(address_of(dial_info_socket_address(dial_info))))
    co_return R::no_connection(make_error_code(TransportErrc::punished));

  IoResult<R> r = err(error_code{});
  switch (dial_info_protocol(dial_info)) {
    case ProtocolType::UDP:
      log::error("net", "Should not 'connect' to UDP dialinfo");
      co_return R::service_unavailable("UDP dialinfo does not support 'connect'");
    case ProtocolType::TCP:
      r = co_await RawTcpProtocolHandler::connect(registry, local_address, dial_info_socket_address(dial_info),
                                                  timeout_ms);
      break;
    case ProtocolType::WS:
      r = co_await WebsocketProtocolHandler::connect(registry, local_address, dial_info, timeout_ms);
      break;
  }
  if (!r) co_return err(ErrorReport::from_io(r.error(), "io error in connect"));
  co_return std::move(*r);
}

namespace {

// Cancelled, the wait raises: the race against the deadline then reads the
// time-out as a time-out (a wait it cancelled has produced nothing), and a
// caller's own cancellation unwinds the caller instead of coming back as a
// socket error ("Operation canceled") the caller would carry on with.
Awaitable<error_code> wait_writable(asio::ip::tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

}  // namespace

Awaitable<IoResult<NetworkResult<asio::ip::tcp::socket>>> tcp_connect_with_timeout(
    std::optional<SocketAddress> local_address, SocketAddress remote, uint32_t timeout_ms) {
  using R = NetworkResult<asio::ip::tcp::socket>;
  const asio::ip::tcp::endpoint remote_ep = to_tcp_endpoint(remote);
  RawSocket raw;
  if (local_address) {
    auto s = new_bound_tcp_socket(to_tcp_endpoint(*local_address));
    if (!s) co_return network_result_from_io_error<asio::ip::tcp::socket>(s.error());
    if (!*s) co_return R::already_exists(make_error_code(boost::system::errc::address_in_use));
    raw = std::move(**s);
  } else {
    auto s = new_default_tcp_socket(remote_ep.protocol());
    if (!s) co_return network_result_from_io_error<asio::ip::tcp::socket>(s.error());
    raw = std::move(*s);
  }

  // Non-blocking connect; the readiness wait tells when it is done.
  error_code ec;
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  asio::ip::tcp::socket socket(ex);
  socket.assign(remote_ep.protocol(), raw.native_handle(), ec);
  if (ec) co_return network_result_from_io_error<asio::ip::tcp::socket>(ec);
  raw.release();
  socket.non_blocking(true, ec);
  if (ec) co_return network_result_from_io_error<asio::ip::tcp::socket>(ec);
  if (::connect(socket.native_handle(), remote_ep.data(), static_cast<socklen_t>(remote_ep.size())) != 0 &&
      errno != EINPROGRESS) {
    co_return network_result_from_io_error<asio::ip::tcp::socket>(error_code(errno, boost::system::system_category()));
  }

  auto writable = wait_writable(socket);
  auto waited = co_await timeout(timeout_ms, std::move(writable));
  if (!waited) co_return R::timeout();
  if (*waited) co_return network_result_from_io_error<asio::ip::tcp::socket>(*waited);

  int pending = 0;
  socklen_t len = sizeof pending;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
    co_return network_result_from_io_error<asio::ip::tcp::socket>(error_code(errno, boost::system::system_category()));
  if (pending != 0)
    co_return network_result_from_io_error<asio::ip::tcp::socket>(
        error_code(pending, boost::system::system_category()));
  co_return R::ok(std::move(socket));
}

Awaitable<IoResult<NetworkResult<ConnectedStream>>> tcp_connect_flow(ProtocolType protocol,
                                                                     std::optional<SocketAddress> local_address,
                                                                     SocketAddress remote, uint32_t timeout_ms) {
  auto connected = co_await tcp_connect_with_timeout(local_address, remote, timeout_ms);
  if (!connected) co_return err(connected.error());
  if (!connected->is_value()) co_return (*connected).template failure_as<ConnectedStream>();
  asio::ip::tcp::socket& socket = connected->value();
  error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) co_return err(ec);
  Flow flow = make_flow(protocol, canonical(remote), to_socket_address(local));
  co_return NetworkResult<ConnectedStream>::ok(ConnectedStream{std::move(socket), std::move(flow)});
}

}  // namespace lumerk
