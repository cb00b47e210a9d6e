#include "lumerk_core/network_manager/network/native/low_level_protocol_tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "lumerk_tools/log.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/task_group.h"
#include "lumerk_tools/timeout.h"

namespace lumerk {

namespace ip = asio::ip;

Awaitable<Result<std::optional<ProtocolNetworkConnection>, ErrorReport>> offer_to_handlers(
    const std::vector<std::unique_ptr<ProtocolAcceptHandler>>& handlers, AsyncPeekStream stream,
    SocketAddress peer_addr, SocketAddress local_addr) {
  for (const auto& handler : handlers) {
    auto offered = handler->on_accept(stream, peer_addr, local_addr);
    auto r = co_await std::move(offered);
    if (!r) co_return err(ErrorReport::from_io(r.error(), "io error"));
    if (*r) co_return std::move(*r);
  }
  co_return std::optional<ProtocolNetworkConnection>{};
}

namespace {

Awaitable<IoResult<ip::tcp::socket>> accept_one(ip::tcp::acceptor& acceptor) {
  // Each accepted socket gets a strand of its own.
  auto strand = asio::make_strand(acceptor.get_executor());
  auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return err(ec);
  co_return std::move(socket);
}

// An accept procedure that gives its slot back when it ends.
Awaitable<void> counted_accept(std::shared_ptr<TcpListenerContext> context,
                               std::shared_ptr<std::atomic<std::size_t>> running, IoResult<ip::tcp::socket> accepted) {
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> running;
    ~Release() { running->fetch_sub(1); }
  } release{running};
  co_await LowLevelTcp::on_accept(std::move(context), std::move(accepted));
}

}  // namespace

Awaitable<void> LowLevelTcp::listener_task(std::shared_ptr<TcpListenerContext> context) {
  auto strand = co_await asio::this_coro::executor;
  TaskGroup<void> procedures(strand);
  auto running = context->running_accepts;
  for (;;) {
    auto accept = accept_one(context->acceptor);
    auto next = co_await until_stopped(std::move(accept), context->stop_token);
    while (procedures.try_next()) {
    }
    if (!next) break;
    if (*next && running->load() >= kMaxConcurrentAccepts) {
      error_code ec;
      auto peer = next->value().remote_endpoint(ec);
      log::debug("net", fmt::format("too many connections being accepted on {}, refusing {}",
                                    address_text(context->listen_address),
                                    ec ? std::string("?") : address_text(to_socket_address(peer))));
      continue;  // the socket closes here
    }
    running->fetch_add(1);
    procedures.add(counted_accept(context, running, std::move(*next)));
  }
  // Procedures still running end on their own: every wait in them is
  // bounded. (Cancelling them from here could race with their inner
  // time-outs completing on other strands.)
  while (procedures.size() != 0) {
    co_await procedures.wait_activity();
    while (procedures.try_next()) {
    }
  }
  co_await procedures.shutdown();
  log::debug("net", "exited incoming loop for " + address_text(context->listen_address));
  {
    std::lock_guard lock(context->network->mutex);
    context->network->listener_states.erase(context->listen_address);
  }
  log::debug("net", "listener state removed for " + address_text(context->listen_address));
}

Awaitable<void> LowLevelTcp::on_accept(std::shared_ptr<TcpListenerContext> context,
                                       IoResult<ip::tcp::socket> accepted) {
  if (!accepted) {
    SocketAddress listen_address = [&] {
      std::shared_lock lock(context->listener_state->lock);
      return context->listener_state->listen_address;
    }();
    const uint64_t n = context->consecutive_accept_errors->fetch_add(1) + 1;
    if (n < kAcceptErrorsBeforeRestart) {
      log::debug("net", fmt::format("TCP acceptor on {} transient error {}/{} ({})", address_text(listen_address), n,
                                    kAcceptErrorsBeforeRestart, accepted.error().message()));
    } else {
      log::debug("net",
                 fmt::format("TCP acceptor on {} errored {} times consecutively ({}), triggering network restart",
                             address_text(listen_address), n, accepted.error().message()));
      std::lock_guard lock(context->network->mutex);
      context->network->network_needs_restart = true;
    }
    co_return;
  }
  context->consecutive_accept_errors->store(0);
  ip::tcp::socket socket = std::move(*accepted);

  error_code ec;
  auto peer_ep = socket.remote_endpoint(ec);
  if (ec) {
    log::debug("net", "failed to get peer address: " + ec.message());
    co_return;
  }
  const SocketAddress peer_addr = to_socket_address(peer_ep);
  if (context->registry->network_manager()->is_ip_addr_punished(address_of(peer_addr))) co_return;

  auto locking = context->connection_manager->address_lock_table().lock_tag(peer_addr);
  auto locked = co_await timeout(context->connection_initial_timeout_ms, std::move(locking));
  if (!locked) {
    log::debug("net", "timed out acquiring inbound address lock for " + address_text(peer_addr));
    co_return;
  }
  AddressLockGuard guard = std::move(*locked);

  auto local_ep = socket.local_endpoint(ec);
  if (ec) {
    log::debug("net", "failed to get local address: " + ec.message());
    co_return;
  }
  const SocketAddress local_addr = to_socket_address(local_ep);
  socket.set_option(ip::tcp::socket::linger(true, 0), ec);
  if (ec) {
    log::debug("net", fmt::format("Couldn't set TCP linger: {} on {} -> {}", ec.message(), address_text(peer_addr),
                                  address_text(local_addr)));
    co_return;
  }
  socket.set_option(ip::tcp::no_delay(true), ec);
  if (ec) {
    log::debug("net", fmt::format("Couldn't set TCP nodelay: {} on {} -> {}", ec.message(), address_text(peer_addr),
                                  address_text(local_addr)));
    co_return;
  }
  log::trace("net", "TCP connection from: " + address_text(peer_addr));

  AsyncPeekStream stream(std::move(socket));
  std::array<uint8_t, kFirstPeekLen> first{};
  auto peeking = stream.peek_exact(first);
  auto peeked = co_await timeout(context->connection_initial_timeout_ms, std::move(peeking));
  // A client whose first message is shorter than the peek (a framed
  // bootstrap request is 8 bytes) still reaches the handlers with what it
  // sent; only one that sent nothing is dropped here.
  if (!peeked && stream.buffered() == 0) {
    log::trace("net", "connection initial timeout from: " + address_text(peer_addr));
    co_return;
  }

  std::vector<std::unique_ptr<ProtocolAcceptHandler>> handlers;
  {
    std::shared_lock lock(context->listener_state->lock);
    for (const auto& h : context->listener_state->protocol_accept_handlers) handlers.push_back(h->duplicate());
  }
  auto offered = offer_to_handlers(handlers, stream, peer_addr, local_addr);
  auto outcome = co_await std::move(offered);
  if (!outcome) {
    log::debug("net", fmt::format("failed to negotiate connection from {}: {}", address_text(peer_addr),
                                  outcome.error().to_string()));
    co_return;
  }
  if (!*outcome) {
    log::debug("net", "no protocol handler for connection from " + address_text(peer_addr));
    co_return;
  }
  ProtocolNetworkConnection connection = std::move(**outcome);
  log::trace("net", fmt::format("protocol handler found for {}: {}", address_text(peer_addr), connection.debug_text()));
  co_await context->connection_manager->accept_inbound_connection(std::move(connection), std::move(guard));
}

}  // namespace lumerk
