// The native network's local-address look-ups and the choice of the local
// address to send from.
#include <boost/asio/ip/udp.hpp>

#include "lumerk_core/network_manager/network/native/native_network.h"

namespace lumerk {

std::optional<SocketAddress> NativeNetwork::lookup_preferred_local_address_by_key(ProtocolType protocol,
                                                                                  AddressType address_type) const {
  std::lock_guard lock(shared_->mutex);
  return find_preferred_local_address(shared_->preferred_local_addresses, protocol, address_type);
}

std::optional<SocketAddress> NativeNetwork::get_preferred_local_address(const DialInfo& dial_info) const {
  std::optional<SocketAddress> entry = PlatformNetworkBase::get_preferred_local_address(dial_info);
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
