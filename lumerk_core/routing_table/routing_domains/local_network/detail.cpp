#include "lumerk_core/routing_table/routing_domains/local_network/detail.h"

#include "lumerk_core/routing_table/routing_domains/address_scope.h"

namespace lumerk {

LocalNetworkRoutingDomainDetail::LocalNetworkRoutingDomainDetail(const LumerkComponentRegistry& registry,
                                                                 RoutingDomainDetailBuilders builders)
    : RoutingDomainDetailBase(registry, RoutingDomain::LocalNetwork, std::move(builders)) {}

bool LocalNetworkRoutingDomainDetail::can_contain_address(const Address& address) const {
  const IpAddr ip = address.to_ip();
  if (ip_is_publicly_routable(ip)) return false;
  for (const IfAddr& a : interface_addresses()) {
    const IpAddr network = if_addr_ip(network_address_of(a));
    if (ip_addr_same_network(ip, network, if_addr_netmask(a))) return true;
  }
  return ip_addr_is_loopback(ip);
}

bool LocalNetworkRoutingDomainDetail::keeps_interface_address(const IfAddr& address) const {
  return ip_is_local_scope(if_addr_ip(address));
}

std::string LocalNetworkRoutingDomainDetail::to_display_string(bool alternate) const {
  const std::string sep = alternate ? ",\n    " : ", ";
  return std::string("LocalNetworkRoutingDomainDetail { ") + (alternate ? "\n    " : "") +
         "interface_addresses: " + interface_addresses_text() + sep + "common: " + common().to_text(alternate) + sep +
         "opt_last_relay_requirements: " + last_relay_requirements_text() + (alternate ? "\n}" : " }");
}

}  // namespace lumerk
