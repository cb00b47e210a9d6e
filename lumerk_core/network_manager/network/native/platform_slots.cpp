// The native network's small platform-network bodies: the tick and the
// stop of its tasks, the address-discovery requests, the local-address
// look-ups and the choice of the local address to send from.
#include <boost/asio/ip/udp.hpp>

#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

std::shared_ptr<PlatformRoutingTable> NativeNetwork::routing_table() const {
  std::optional<std::shared_ptr<PlatformRoutingTable>> found;
  if (registry_.directory)
    if (auto table = registry_.directory->lookup<PlatformRoutingTable>()) found = std::move(table);
  return unwrap_or_log(std::move(found));
}

Awaitable<Result<void, ErrorReport>> NativeNetwork::tick() {
  auto entered = startup_lock_.enter();
  if (!entered) {
    log::debug("net", "ignoring 'Network::tick' due to not started up");
    co_return Result<void, ErrorReport>{};
  }
  if (needs_restart()) co_return Result<void, ErrorReport>{};
  co_return co_await tasks_->tick();
}

Awaitable<void> NativeNetwork::cancel_tasks() { co_await tasks_->cancel(); }

std::set<RoutingDomain> NativeNetwork::routing_domain_detect_address_changes() const {
  return keeper_->routing_domain_detect_address_changes();
}

bool NativeNetwork::routing_domain_request_confirm_dial_info(RoutingDomain domain) {
  auto entered = startup_lock_.enter();
  if (!entered) {
    log::debug("net", "ignoring 'routing_domain_request_confirm_dial_info' due to not started up");
    return false;
  }
  return confirmer_->request_confirm_dial_info(domain);
}

Awaitable<void> NativeNetwork::stop_dial_info_confirmation() {
  log::debug("net", "stopping dial info confirmation");
  confirmer_->close();
  co_await tasks_->stop_confirmations();
}

std::optional<SocketAddress> NativeNetwork::lookup_preferred_local_address(const DialInfo& dial_info) const {
  return lookup_preferred_local_address_by_key(dial_info.protocol_type(), dial_info.address_type());
}

std::optional<SocketAddress> NativeNetwork::lookup_preferred_local_address_by_key(ProtocolType protocol,
                                                                                  AddressType address_type) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->preferred_local_addresses.find({protocol, address_type});
  if (it == shared_->preferred_local_addresses.end()) return std::nullopt;
  return it->second;
}

std::optional<SocketAddress> NativeNetwork::get_preferred_local_address(const DialInfo& dial_info) const {
  // Only public internet destinations get one: a local network peer is
  // reached from whichever address the system picks.
  const std::optional<RoutingDomain> domain = routing_table()->routing_domain_for_address(dial_info.address());
  if (!domain || *domain == RoutingDomain::LocalNetwork) return std::nullopt;
  std::optional<SocketAddress> entry = lookup_preferred_local_address(dial_info);
  if (!entry || !entry->address.is_unspecified()) return entry;

  // A listener on the unspecified address: the first global address of the
  // destination's family among the interfaces, with the listener's port.
  const bool want_v4 = dial_info.address_type() == AddressType::IPV4;
  const auto state = keeper_->network_interfaces().address_state();
  for (const IfAddr& if_addr : state->interface_addresses) {
    const IpAddr ip = if_addr_ip(if_addr);
    if (ip.is_v4() != want_v4) continue;
    const bool global = ip.is_v4() ? ipv4_is_global(ip.to_v4()) && !ip.to_v4().is_multicast()
                                   : ipv6_is_global(ip.to_v6());
    if (global) return SocketAddress::from_endpoint_exact(asio::ip::udp::endpoint(ip, entry->port));
  }
  return std::nullopt;
}

}  // namespace lumerk
