// The local network's domain state: private, link-local and shared
// addresses, and addresses in the subnets of the node's interfaces.
#pragma once

#include "lumerk_core/routing_table/routing_domains/routing_domain_detail.h"

namespace lumerk {

class LocalNetworkRoutingDomainDetail final : public RoutingDomainDetailBase {
 public:
  LocalNetworkRoutingDomainDetail(const LumerkComponentRegistry& registry, RoutingDomainDetailBuilders builders);

  std::string debug_text() const override { return to_display_string(false); }
  // A peer info for the local network arrives only over the local network.
  RoutingDomainSet peer_info_source_domains() const override { return {RoutingDomain::LocalNetwork}; }
  // Never a publicly routable address; otherwise an address in the subnet
  // of one of the interfaces, or a loopback address.
  bool can_contain_address(const Address& address) const override;
  bool keeps_interface_address(const IfAddr& address) const override;
  // Interface addresses and last relay requirements.
  std::string to_display_string(bool alternate = false) const override;

  // The text form (detail_text.cpp): "Interface Addresses:", the indented
  // address list (or "None"), "Last Relay Requirements:", the indented
  // requirements (or "None"), then the common detail's text.
  std::string to_text(bool alternate = false) const;
};

}  // namespace lumerk
