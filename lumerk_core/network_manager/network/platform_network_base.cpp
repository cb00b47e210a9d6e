#include "lumerk_core/network_manager/network/platform_network_base.h"

#include "lumerk_core/network_manager/network/native/protocol/transport_errors.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/timeout.h"

namespace lumerk {

std::optional<SocketAddress> find_preferred_local_address(const PreferredLocalAddresses& addresses,
                                                          ProtocolType protocol, AddressType address_type) {
  auto it = addresses.find({protocol, address_type});
  if (it == addresses.end()) return std::nullopt;
  return it->second;
}

ErrorReport not_started_error(const StartupLockNotStartedError& error) { return ErrorReport(error.to_string()); }

Awaitable<Result<NetworkResult<Message>, ErrorReport>> receive_stream_reply(NetworkManagerServices& nm,
                                                                            const ProtocolNetworkConnection& connection,
                                                                            SocketAddress peer, uint32_t timeout_ms) {
  auto received = co_await timeout(timeout_ms, connection.recv());
  if (!received) co_return NetworkResult<Message>::timeout();
  if (!*received) co_return err(ErrorReport::from_io(received->error(), "recv failure"));
  if (!(*received)->is_value()) co_return **received;
  nm.count_bytes_received(peer.address, (*received)->value().size());
  co_return std::move(**received);
}

PlatformNetworkBase::PlatformNetworkBase(RegistryHandle transports, PlatformNetworkRegistry registry)
    : transports_(std::move(transports)), registry_(std::move(registry)) {}

void PlatformNetworkBase::install_state(NetworkStateHost host, std::shared_ptr<DiscoveryPortMapper> port_mapper,
                                        std::optional<PlatformNetworkTasks::Routine> upnp) {
  auto bound = host.bound_addresses;
  keeper_ = std::make_shared<NetworkStateKeeper>(registry_, transports_, std::move(host));
  confirmer_ = install_dial_info_confirmer(registry_, transports_, keeper_, std::move(bound), std::move(port_mapper));
  tasks_ = std::make_unique<PlatformNetworkTasks>(keeper_, std::move(upnp));
}

std::shared_ptr<PlatformRoutingTable> PlatformNetworkBase::routing_table() const {
  std::optional<std::shared_ptr<PlatformRoutingTable>> found;
  if (registry_.directory)
    if (auto table = registry_.directory->lookup<PlatformRoutingTable>()) found = std::move(table);
  return unwrap_or_log(std::move(found));
}

Awaitable<void> PlatformNetworkBase::shutdown() {
  log::debug("net", "starting low level network shutdown");
  auto guard = co_await startup_lock_.shutdown();
  if (!guard) {
    log::debug("net", "low level network was not started, nothing to shut down");
    co_return;
  }
  co_await teardown();
  std::move(*guard).success();
  log::debug("net", "finished low level network shutdown");
}

Awaitable<Result<void, ErrorReport>> PlatformNetworkBase::tick() {
  auto entered = startup_lock_.enter();
  if (!entered) {
    log::debug("net", "ignoring 'Network::tick' due to not started up");
    co_return Result<void, ErrorReport>{};
  }
  if (needs_restart()) co_return Result<void, ErrorReport>{};
  co_return co_await tasks_->tick();
}

Awaitable<void> PlatformNetworkBase::cancel_tasks() { co_await tasks_->cancel(); }

Awaitable<Result<SendDataToExistingFlowResult, ErrorReport>> PlatformNetworkBase::send_data_to_existing_flow(
    Flow flow, SharedBytes data) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(not_started_error(entered.error()));
  auto nm = transports_->network_manager();
  if (flow.protocol_type() == ProtocolType::UDP) {
    const std::size_t len = data ? data->size() : 0;
    auto sending = send_on_udp_flow(flow, data);
    if (auto sent = co_await std::move(sending)) {
      if (*sent && (*sent)->is_sent()) nm->count_bytes_sent(flow.remote.socket_address.address, len);
      co_return std::move(*sent);
    }
  }
  co_return send_on_stream_flow(*nm, flow, std::move(data));
}

Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> PlatformNetworkBase::send_data_to_dial_info(
    DialInfo dial_info, SharedBytes data) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(not_started_error(entered.error()));
  auto nm = transports_->network_manager();
  if (dial_info.protocol_type() == ProtocolType::UDP) {
    const SocketAddress remote = dial_info.socket_address();
    if (routing_table()->matches_own_socket_address(remote))
      co_return NetworkResult<UniqueFlow>::no_connection(make_error_code(TransportErrc::own_address_send));
    const std::size_t len = data ? data->size() : 0;
    auto sending = send_udp_to_dial_info(dial_info, std::move(data));
    auto sent = co_await std::move(sending);
    if (sent && sent->is_value()) nm->count_bytes_sent(remote.address, len);
    co_return sent;
  }
  auto sending = send_to_stream_dial_info(std::move(nm), std::move(dial_info), std::move(data));
  co_return co_await std::move(sending);
}

Awaitable<Result<NetworkResult<void>, ErrorReport>> PlatformNetworkBase::send_hole_punch(DialInfo dial_info) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(not_started_error(entered.error()));
  auto nm = transports_->network_manager();
  if (dial_info.protocol_type() != ProtocolType::UDP)
    co_return NetworkResult<void>::service_unavailable("unimplemented for this protocol");
  auto punching = send_udp_hole_punch(dial_info);
  auto punched = co_await std::move(punching);
  if (punched && punched->is_value()) nm->count_bytes_sent(dial_info.socket_address().address, 0);
  co_return punched;
}

std::optional<SocketAddress> PlatformNetworkBase::lookup_preferred_local_address(const DialInfo& dial_info) const {
  return lookup_preferred_local_address_by_key(dial_info.protocol_type(), dial_info.address_type());
}

std::optional<SocketAddress> PlatformNetworkBase::get_preferred_local_address(const DialInfo& dial_info) const {
  // Only public internet destinations get one: a local network peer is
  // reached from whichever address the system picks.
  const std::optional<RoutingDomain> domain = routing_table()->routing_domain_for_address(dial_info.address());
  if (!domain || *domain == RoutingDomain::LocalNetwork) return std::nullopt;
  return lookup_preferred_local_address(dial_info);
}

std::set<RoutingDomain> PlatformNetworkBase::routing_domain_detect_address_changes() const {
  return keeper_->routing_domain_detect_address_changes();
}

bool PlatformNetworkBase::routing_domain_request_confirm_dial_info(RoutingDomain domain) {
  auto entered = startup_lock_.enter();
  if (!entered) {
    log::debug("net", "ignoring 'routing_domain_request_confirm_dial_info' due to not started up");
    return false;
  }
  return confirmer_->request_confirm_dial_info(domain);
}

Awaitable<void> PlatformNetworkBase::stop_dial_info_confirmation() {
  log::debug("net", "stopping dial info confirmation");
  confirmer_->close();
  co_await tasks_->stop_confirmations();
}

}  // namespace lumerk
