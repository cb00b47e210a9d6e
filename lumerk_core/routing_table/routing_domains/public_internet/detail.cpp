#include "lumerk_core/routing_table/routing_domains/public_internet/detail.h"

#include "lumerk_core/routing_table/routing_domains/address_scope.h"

namespace lumerk {

PublicInternetRoutingDomainDetail::PublicInternetRoutingDomainDetail(const LumerkComponentRegistry& registry,
                                                                     RoutingDomainDetailBuilders builders)
    : RoutingDomainDetailBase(registry, RoutingDomain::PublicInternet, std::move(builders)) {}

bool PublicInternetRoutingDomainDetail::can_contain_address(const Address& address) const {
  return address_is_publicly_routable(address);
}

bool PublicInternetRoutingDomainDetail::keeps_interface_address(const IfAddr& address) const {
  return ip_is_publicly_routable(if_addr_ip(address));
}

std::string PublicInternetRoutingDomainDetail::to_display_string(bool alternate) const {
  const std::string sep = alternate ? ",\n    " : ", ";
  std::string published = "None";
  {
    std::lock_guard lock(published_peer_info_mutex_);
    if (published_peer_info_) published = published_peer_info_->to_text(alternate);
  }
  return std::string("PublicInternetRoutingDomainDetail { ") + (alternate ? "\n    " : "") +
         "interface_addresses: " + interface_addresses_text() + sep + "common: " + common().to_text(alternate) + sep +
         "published_peer_info: " + published + sep + "opt_last_relay_requirements: " + last_relay_requirements_text() +
         (alternate ? "\n}" : " }");
}

}  // namespace lumerk
