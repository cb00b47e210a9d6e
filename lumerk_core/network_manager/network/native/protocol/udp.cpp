#include "lumerk_core/network_manager/network/native/protocol/udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <cstring>
#include <sys/socket.h>

#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/source_location.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

namespace ip = asio::ip;

struct RawUdpProtocolHandler::Shared {
  Shared(ip::udp::socket s, uint32_t ttl)
      : strand(asio::make_strand(s.get_executor())), socket(std::move(s)), current_ttl(ttl) {
    // The fragments of a long message are sent, and waiting datagrams taken,
    // at once; an operation waits only when the socket has no room or no
    // datagram.
    error_code ignored;
    socket.non_blocking(true, ignored);
    // A bound socket keeps its address: it is read once, not per message.
    error_code ec;
    auto ep = socket.local_endpoint(ec);
    if (!ec && ep.port() != 0) bound_address = to_socket_address(ep);
  }
  // Every operation on the socket that may wait runs in a coroutine spawned
  // on this strand (a receive per message; a send of a one-fragment message
  // the socket has no room for, or one per longer message for all its
  // fragments): it starts there, completes there, and a caller's
  // cancellation reaches it there (run_on dispatches it to the strand), so
  // a receive can't be cancelled while another thread is still starting it.
  // A one-fragment message the socket has room for leaves in one system call
  // from the caller's thread, which nothing can cancel.
  asio::strand<Executor> strand;
  ip::udp::socket socket;
  AssemblyBuffer assembly_buffer;
  AsyncMutex<uint32_t> current_ttl;
  std::mutex stop_mutex;
  std::optional<StopSource> stop_source;
  std::optional<SocketAddress> bound_address;  // set at start for a bound socket
};

IoResult<uint32_t> get_socket_ttl(int fd, bool is_ipv6) {
  int value = 0;
  socklen_t len = sizeof value;
  const int level = is_ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = is_ipv6 ? IPV6_UNICAST_HOPS : IP_TTL;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return err(error_code(errno, boost::system::system_category()));
  return static_cast<uint32_t>(value);
}

IoResult<std::size_t> send_empty_datagram_with_ttl(int fd, bool is_ipv6, const ip::udp::endpoint& remote,
                                                   uint32_t ttl) {
  const int value = static_cast<int>(ttl);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(remote.data());
  msg.msg_namelen = static_cast<socklen_t>(remote.size());
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = is_ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  cmsg->cmsg_type = is_ipv6 ? IPV6_HOPLIMIT : IP_TTL;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &value, sizeof value);
  const ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT);
  if (sent < 0) return err(error_code(errno, boost::system::system_category()));
  return static_cast<std::size_t>(sent);
}

RawUdpProtocolHandler::RawUdpProtocolHandler(RegistryHandle registry, ip::udp::socket socket, bool is_ipv6)
    : registry_(std::move(registry)), is_ipv6_(is_ipv6) {
  auto ttl = get_socket_ttl(socket.native_handle(), is_ipv6);
  default_ttl_ = unwrap_or_log_with_message(
      std::move(ttl), is_ipv6 ? "getting IPV6_UNICAST_HOPS should not fail" : "getting IP_TTL should not fail");
  shared_ = std::make_shared<Shared>(std::move(socket), default_ttl_);
  shared_->stop_source.emplace();
  stop_token_ = shared_->stop_source->token();
}

void RawUdpProtocolHandler::stop() const {
  std::optional<StopSource> taken;
  std::lock_guard lock(shared_->stop_mutex);
  taken.swap(shared_->stop_source);
}

IoResult<SocketAddress> RawUdpProtocolHandler::local_address() const {
  if (shared_->bound_address) return *shared_->bound_address;
  error_code ec;
  auto ep = shared_->socket.local_endpoint(ec);
  if (ec) return err(ec);
  return to_socket_address(ep);
}

namespace {

// The debug line of a read failure that only costs the datagram.
template <class T>
std::string outcome_text(const NetworkResult<T>& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NetworkTimeout>)
          return "Timeout";
        else if constexpr (std::is_same_v<V, NetworkServiceUnavailable>)
          return "ServiceUnavailable(" + v.text + ")";
        else if constexpr (std::is_same_v<V, NetworkNoConnection>)
          return "No connection(" + v.error.message() + ")";
        else if constexpr (std::is_same_v<V, NetworkAlreadyExists>)
          return "Already exists(" + v.error.message() + ")";
        else if constexpr (std::is_same_v<V, NetworkInvalidMessage>)
          return "Invalid message(" + v.text + ")";
        else
          return "Value";
      },
      r.variant());
}

std::string location_text(SourceLocation loc = SourceLocation::current()) {
  return fmt::format("{}@{}:{}", loc.file_name(), loc.line(), loc.column());
}

}  // namespace

Awaitable<IoResult<std::pair<std::size_t, Flow>>> RawUdpProtocolHandler::recv_message(std::span<uint8_t> data) const {
  co_return co_await run_on(shared_->strand, recv_on_strand(data));
}

Awaitable<IoResult<std::pair<std::size_t, Flow>>> RawUdpProtocolHandler::recv_on_strand(std::span<uint8_t> data) const {
  auto shared = shared_;
  // Datagrams already waiting are taken at once, without a round through
  // the strand's queue each; after this many in a row (a flood of datagrams
  // that make no message) the next one is awaited, which lets the strand's
  // other work run.
  constexpr int kUdpReadsWithoutYield = 64;
  int reads_without_yield = 0;
  for (;;) {
    ip::udp::endpoint from;
    error_code ec;
    std::size_t size = 0;
    if (reads_without_yield < kUdpReadsWithoutYield) {
      size = shared->socket.receive_from(asio::buffer(data.data(), data.size()), from, 0, ec);
      ++reads_without_yield;
    } else {
      ec = asio::error::would_block;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      reads_without_yield = 0;
      auto [waited, n] = co_await shared->socket.async_receive_from(asio::buffer(data.data(), data.size()), from,
                                                                    asio::as_tuple(asio::use_awaitable));
      ec = waited;
      size = n;
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      auto converted = network_result_from_io_error<std::size_t>(ec);
      if (!converted) co_return err(ec);
      log::debug("net", [&] {
        return fmt::format("{} at {} in RawUdpProtocolHandler::recv_message", outcome_text(*converted),
                           location_text());
      });
      continue;
    }
    const SocketAddress remote = to_socket_address(from);
    if (registry_->network_manager()->is_ip_addr_punished(address_of(remote))) continue;

    auto inserted = shared->assembly_buffer.insert_frame(data.first(size), from);
    if (!inserted.is_value()) {
      log::debug("network_result", [&] {
        return fmt::format("UDP::recv_message insert_frame failed: {} <= size={} remote_addr={}",
                           outcome_text(inserted), size, address_text(remote));
      });
      continue;
    }
    if (!inserted.value()) continue;
    const Message& message = *inserted.value();
    if (message.size() > kMaxMessageLen) {
      log::debug("net", [] { return "Invalid message(received too large UDP message) at " + location_text(); });
      continue;
    }
    std::copy(message.begin(), message.end(), data.begin());
    auto local = local_address();
    if (!local) co_return err(local.error());
    co_return std::pair{message.size(), make_flow(ProtocolType::UDP, remote, *local)};
  }
}

namespace {

// What a sent fragment comes to.
IoResult<NetworkResult<>> fragment_outcome(error_code ec, std::size_t sent, std::size_t size,
                                           const ip::udp::endpoint& to) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) return network_result_from_io_error(ec);
  if (sent != size) return err(make_error_code(TransportErrc::udp_partial_send));
  log::trace("net", [&] {
    return fmt::format("udp::send_message:chunk(len={}) {}", sent, address_text(to_socket_address(to)));
  });
  return NetworkResult<>::ok();
}

Awaitable<IoResult<NetworkResult<>>> send_fragment_on_strand(std::shared_ptr<RawUdpProtocolHandler::Shared> shared,
                                                             std::vector<uint8_t> datagram, ip::udp::endpoint to) {
  auto [ec, sent] =
      co_await shared->socket.async_send_to(asio::buffer(datagram), to, asio::as_tuple(asio::use_awaitable));
  co_return fragment_outcome(ec, sent, datagram.size(), to);
}

// The one fragment of a short message: sent at once when the socket has
// room (the socket is non-blocking, and the send touches nothing the strand
// guards), otherwise from the strand once it has.
Awaitable<IoResult<NetworkResult<>>> send_fragment(std::shared_ptr<RawUdpProtocolHandler::Shared> shared,
                                                   std::vector<uint8_t> datagram, ip::udp::endpoint to) {
  error_code ec;
  const std::size_t sent = shared->socket.send_to(asio::buffer(datagram), to, 0, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again)
    co_return fragment_outcome(ec, sent, datagram.size(), to);
  auto strand = shared->strand;
  co_return co_await run_on(strand, send_fragment_on_strand(std::move(shared), std::move(datagram), to));
}

// One fragment of a longer message, already on the strand: sent at once when
// the socket has room, otherwise once it has.
Awaitable<IoResult<NetworkResult<>>> send_fragment_now(const std::shared_ptr<RawUdpProtocolHandler::Shared>& shared,
                                                       std::vector<uint8_t> datagram, ip::udp::endpoint to) {
  error_code ec;
  std::size_t sent = shared->socket.send_to(asio::buffer(datagram), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto [waited, n] =
        co_await shared->socket.async_send_to(asio::buffer(datagram), to, asio::as_tuple(asio::use_awaitable));
    ec = waited;
    sent = n;
  }
  co_return fragment_outcome(ec, sent, datagram.size(), to);
}

// Every fragment of a longer message, in order, by one task on the strand.
Awaitable<IoResult<NetworkResult<>>> send_fragments_on_strand(std::shared_ptr<RawUdpProtocolHandler::Shared> shared,
                                                              std::vector<uint8_t> data, ip::udp::endpoint to) {
  AssemblyBuffer::Sender sender = [&shared](std::vector<uint8_t> datagram, ip::udp::endpoint ep) {
    return send_fragment_now(shared, std::move(datagram), ep);
  };
  auto split = shared->assembly_buffer.split_message(std::move(data), to, std::move(sender));
  co_return co_await std::move(split);
}

}  // namespace

Awaitable<IoResult<NetworkResult<Flow>>> RawUdpProtocolHandler::send_message(Message data,
                                                                             SocketAddress remote_addr) const {
  using R = NetworkResult<Flow>;
  if (data.size() > kMaxMessageLen) co_return err(make_error_code(TransportErrc::udp_message_too_large));
  if (registry_->network_manager()->is_ip_addr_punished(address_of(remote_addr)))
    co_return R::no_connection(make_error_code(TransportErrc::punished));

  auto shared = shared_;
  const std::size_t len = data.size();
  const ip::udp::endpoint to = to_udp_endpoint(remote_addr);
  IoResult<NetworkResult<>> sent = NetworkResult<>::ok();
  {
    auto ttl = co_await shared->current_ttl.lock();
    if (*ttl != default_ttl_)
      log::error("net", fmt::format("Incorrect TTL on sent UDP packet ({} != {}): len={}, remote_addr={}", *ttl,
                                    default_ttl_, len, address_text(remote_addr)));
    if (len <= assembly::kFragmentLen) {
      // One datagram: it goes to the strand only when it must wait.
      AssemblyBuffer::Sender sender = [shared](std::vector<uint8_t> datagram, ip::udp::endpoint ep) {
        return send_fragment(shared, std::move(datagram), ep);
      };
      auto split = shared->assembly_buffer.split_message(std::move(data), to, std::move(sender));
      sent = co_await std::move(split);
    } else {
      auto strand = shared->strand;
      auto split = run_on(strand, send_fragments_on_strand(shared, std::move(data), to));
      sent = co_await std::move(split);
    }
  }
  if (!sent) co_return err(sent.error());
  if (!sent->is_value()) co_return (*sent).template failure_as<Flow>();
  auto local = local_address();
  if (!local) co_return err(local.error());
  Flow flow = make_flow(ProtocolType::UDP, remote_addr, *local);
  log::trace("net", [&] { return "udp::send_message: " + debug_text_of(flow); });
  co_return R::ok(std::move(flow));
}

Awaitable<IoResult<NetworkResult<Flow>>> RawUdpProtocolHandler::send_hole_punch(SocketAddress remote_addr,
                                                                                uint32_t ttl) const {
  using R = NetworkResult<Flow>;
  if (registry_->network_manager()->is_ip_addr_punished(address_of(remote_addr)))
    co_return R::no_connection(make_error_code(TransportErrc::punished));
  auto shared = shared_;
  IoResult<std::size_t> punched = 0;
  {
    auto current = co_await shared->current_ttl.lock();
    if (*current != default_ttl_)
      log::error("net", fmt::format("Incorrect TTL before sending holepunch UDP packet ({} != {}): remote_addr={}",
                                    *current, default_ttl_, address_text(remote_addr)));
    co_await asio::post(asio::bind_executor(shared->strand, asio::use_awaitable));
    punched = send_empty_datagram_with_ttl(shared->socket.native_handle(), is_ipv6_, to_udp_endpoint(remote_addr), ttl);
  }
  if (!punched) co_return network_result_from_io_error<Flow>(punched.error());
  if (*punched != 0) co_return err(make_error_code(TransportErrc::wrong_size_send));
  auto local = local_address();
  if (!local) co_return err(local.error());
  Flow flow = make_flow(ProtocolType::UDP, remote_addr, *local);
  log::trace("net", [&] { return "udp::send_hole_punch: " + debug_text_of(flow); });
  co_return R::ok(std::move(flow));
}

}  // namespace lumerk
