#include "lumerk_core/network_manager/network/native/low_level_protocol_udp.h"

#include <fmt/format.h>

#include <set>
#include <variant>

#include "lumerk_tools/log.h"
#include "lumerk_tools/network_interfaces.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/task_group.h"
#include "lumerk_tools/timer.h"

namespace lumerk {

namespace {

struct RecvLoopDone {
  IoResult<void> result;
};
struct NewHandler {
  RawUdpProtocolHandler handler;
};
struct CommandChannelClosed {};
using UdpListenerEvent = std::variant<RecvLoopDone, NewHandler, CommandChannelClosed>;

Awaitable<UdpListenerEvent> loop_event(RegistryHandle registry, RawUdpProtocolHandler handler) {
  auto token = handler.stop_token();
  auto r = co_await LowLevelUdpListener::recv_loop(std::move(registry), std::move(handler), std::move(token));
  co_return RecvLoopDone{std::move(r)};
}

Awaitable<UdpListenerEvent> recv_command(std::shared_ptr<UnboundedReceiver<RawUdpProtocolHandler>> commands) {
  auto item = co_await commands->recv();
  if (!item) co_return CommandChannelClosed{};
  co_return NewHandler{std::move(*item)};
}

// Logs when the routine outlives the limit, while it runs and after it.
Awaitable<Result<bool, std::string>> timed_on_recv_envelope(std::shared_ptr<NetworkManagerServices> nm, Message message,
                                                            Flow flow) {
  const std::string flow_text = debug_text_of(flow);
  auto done = std::make_shared<bool>(false);
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::microseconds(kEnvelopeProcessingLimitUs));
  timer.async_wait([done, flow_text](error_code ec) {
    if (ec || *done) return;
    log::debug("net", fmt::format("on_recv_envelope: Duration limit exceeded: {} for {}",
                                  format_duration_us(kEnvelopeProcessingLimitUs), flow_text));
  });
  const Timestamp start = monotonic_timestamp();
  auto call = nm->on_recv_envelope(std::move(message), std::move(flow));
  auto r = co_await std::move(call);
  *done = true;
  timer.cancel();
  const Timestamp end = monotonic_timestamp();
  const TimestampDuration elapsed = end > start ? end - start : 0;
  if (elapsed > kEnvelopeProcessingLimitUs)
    log::debug("net",
               fmt::format("on_recv_envelope: Excessive duration: {} for {}", format_duration_us(elapsed), flow_text));
  co_return r;
}

}  // namespace

Awaitable<IoResult<void>> LowLevelUdpListener::recv_loop(RegistryHandle registry, RawUdpProtocolHandler handler,
                                                         StopToken stop_token) {
  auto nm = registry->network_manager();
  std::vector<uint8_t> buffer(kUdpReceiveBufferLen, 0);
  uint32_t failures = 0;
  for (;;) {
    auto reading = handler.recv_message(buffer);
    auto read = co_await until_stopped(std::move(reading), stop_token);
    if (!read) co_return IoResult<void>{};
    if (!*read) {
      if (++failures >= kUdpReadFailuresBeforeRestart) co_return err(read->error());
      log::debug("net", fmt::format("UDP recv_message transient error {}/{} ({})", failures,
                                    kUdpReadFailuresBeforeRestart, read->error().message()));
      continue;
    }
    failures = 0;
    auto [len, flow] = std::move(**read);
    nm->count_bytes_received(address_of(remote_socket_address(flow)), len);
    Message message(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len));
    auto processing = timed_on_recv_envelope(nm, std::move(message), std::move(flow));
    auto processed = co_await std::move(processing);
    if (!processed) log::debug("net", "failed to process received udp envelope: " + processed.error());
  }
}

Awaitable<void> LowLevelUdpListener::run(std::shared_ptr<NativeNetwork::Shared> network, RegistryHandle registry,
                                         UnboundedReceiver<RawUdpProtocolHandler> commands) {
  log::trace("net", "UDP listener task spawned");
  std::vector<RawUdpProtocolHandler> handlers;
  {
    std::lock_guard lock(network->mutex);
    for (const auto& [addr, h] : network->udp_protocol_handlers) handlers.push_back(h);
  }
  {
    std::unique_lock lock(network->mutex);
    if (!network->stop_source) {
      lock.unlock();
      log::debug("net", "exiting UDP listener before it starts because we encountered an error");
      co_return;
    }
  }
  auto receiver = std::make_shared<UnboundedReceiver<RawUdpProtocolHandler>>(std::move(commands));
  // Spawned on a strand: the group's members run on it too.
  TaskGroup<UdpListenerEvent> set(co_await asio::this_coro::executor);
  for (auto& h : handlers) set.add(loop_event(registry, std::move(h)));
  bool command_channel_open = true;
  set.add(recv_command(receiver));

  for (;;) {
    co_await set.wait_activity();
    auto event = set.try_next();
    if (!event) {
      if (set.size() != 0) continue;
      log::trace("net", "UDP listener task stopped");
      break;
    }
    if (auto* done = std::get_if<RecvLoopDone>(&*event)) {
      if (done->result) {
        log::trace("net", "UDP recv-loop stopped");
      } else {
        log::debug("net", "UDP listener task errored persistently (" + done->result.error().message() +
                              "), triggering network restart");
        std::lock_guard lock(network->mutex);
        network->network_needs_restart = true;
      }
    } else if (auto* added = std::get_if<NewHandler>(&*event)) {
      log::trace("net", "UDP recv-loop added");
      set.add(loop_event(registry, std::move(added->handler)));
      if (command_channel_open) set.add(recv_command(receiver));
    } else {
      log::trace("net", "UDP listener command channel closed");
      command_channel_open = false;
    }
  }
  co_await set.shutdown();
}

}  // namespace lumerk

namespace lumerk {

namespace {
bool usable_source_address(const asio::ip::address& a) {
  if (a.is_v4()) return ipv4_is_global(a.to_v4()) && !a.to_v4().is_multicast();
  return ipv6_is_global(a.to_v6());
}
}  // namespace

void NativeNetwork::update_outbound_udp_sockets(const std::vector<asio::ip::address>& interface_addresses) {
  std::set<SocketAddress> keep_addresses;
  std::set<SocketAddress> wanted_addresses;
  for (AddressType family : {AddressType::IPV4, AddressType::IPV6}) {
    std::optional<SocketAddress> preferred;
    {
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->preferred_local_addresses.find({ProtocolType::UDP, family});
      if (it != shared_->preferred_local_addresses.end()) preferred = it->second;
    }
    if (!preferred) continue;
    keep_addresses.insert(*preferred);
    if (!to_udp_endpoint(*preferred).address().is_unspecified()) continue;
    for (const auto& a : interface_addresses) {
      if (a.is_v4() != (family == AddressType::IPV4)) continue;
      if (!usable_source_address(a)) continue;
      wanted_addresses.insert(to_socket_address(asio::ip::udp::endpoint(a, to_udp_endpoint(*preferred).port())));
    }
  }

  // Handlers on specific addresses that no family wants any more. Handlers
  // filed by the binding for configured listen addresses are the network's
  // own and stay; only source handlers made here are released.
  std::vector<std::pair<SocketAddress, RawUdpProtocolHandler>> released;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [addr, handler] : shared_->udp_protocol_handlers) {
      if (to_udp_endpoint(addr).address().is_unspecified()) continue;
      if (wanted_addresses.contains(addr) || keep_addresses.contains(addr)) continue;
      if (!shared_->outbound_source_addresses.contains(addr)) continue;
      released.emplace_back(addr, handler);
    }
  }
  for (auto& [addr, handler] : released) {
    handler.stop();
    {
      std::lock_guard lock(shared_->mutex);
      shared_->udp_protocol_handlers.erase(addr);
      shared_->outbound_source_addresses.erase(addr);
    }
    log::debug("net", "released UDP outbound source handler at " + address_text(addr) + " (interface address gone)");
  }

  for (const auto& addr : wanted_addresses) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->udp_protocol_handlers.contains(addr)) continue;
    }
    auto socket = new_bound_udp_socket(current_executor(), to_udp_endpoint(addr));
    error_code failure;
    if (!socket)
      failure = socket.error();
    else if (!*socket)
      failure = make_error_code(boost::system::errc::address_in_use);
    if (failure) {
      log::debug("net",
                 "failed to bind UDP outbound source handler at " + address_text(addr) + ": " + failure.message());
      continue;
    }
    RawUdpProtocolHandler handler(transports_, std::move(**socket), address_type_of(addr) == AddressType::IPV6);
    {
      std::lock_guard lock(shared_->mutex);
      if (auto it = shared_->udp_protocol_handlers.find(addr); it != shared_->udp_protocol_handlers.end())
        it->second.stop();
      shared_->udp_protocol_handlers.insert_or_assign(addr, handler);
      shared_->outbound_source_addresses.insert(addr);
      for (const auto& sender : shared_->udp_listener_senders)
        if (!sender.send(handler))
          log::error("net", "failed to send UDP outbound source handler to " + address_text(addr) +
                                " to listener task: channel closed");
    }
    log::debug("net", "bound UDP outbound source handler at " + address_text(addr));
  }
}

std::optional<RawUdpProtocolHandler> NativeNetwork::find_udp_protocol_handler(
    const SocketAddress& remote, const std::optional<SocketAddress>& local) const {
  std::lock_guard lock(shared_->mutex);
  if (local) {
    auto it = shared_->udp_protocol_handlers.find(*local);
    if (it != shared_->udp_protocol_handlers.end()) return it->second;
  }
  const AddressType family = address_type_of(remote);
  for (const auto& [addr, handler] : shared_->udp_protocol_handlers)
    if (address_type_of(addr) == family) return handler;
  return std::nullopt;
}

}  // namespace lumerk
