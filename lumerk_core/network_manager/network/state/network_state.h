// The network state of one start or interface refresh: the protocol
// configuration, the interface snapshot it was built from, the four address
// family flags, and per routing domain what the domain offers with two sets
// of dial info: the static ones (configured public addresses and URL) and
// those at the host's own interface addresses. A state is filled while it is
// private to its builder, then shared and never changed; a newer one
// replaces it whole.
//
// Also the classification of a dial info's address into a routing domain
// and the choice of the domains whose own address changes are watched.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "lumerk_core/network_manager/network/state/protocol_config.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"

namespace lumerk {

struct RoutingDomainNetworkState {
  std::set<Capability> capabilities;
  ProtocolTypeSet outbound_protocols;
  ProtocolTypeSet inbound_protocols;
  AddressTypeSet address_types;
  std::set<DialInfoDetail> static_dial_info_details;
  std::set<DialInfoDetail> interface_dial_info_details;
  bool detect_address_changes = false;
  // All seven fields.
  friend bool operator==(const RoutingDomainNetworkState&, const RoutingDomainNetworkState&) = default;
};

// The routing domain of a dial info at `address`: PublicInternet for a
// globally routable unicast address; LocalNetwork for a private, shared,
// link-local or unique-local one; nothing for any other (multicast among
// them).
std::optional<RoutingDomain> dial_info_routing_domain(const Address& address);

class NetworkState {
 public:
  // Both domains with the configuration's protocols, families and
  // capabilities and no dial info; `detected_domains` marks the domains
  // whose address changes are watched.
  NetworkState(const LumerkConfig& config, ProtocolConfig protocol_config, AddressFamilyAvailability availability,
               std::shared_ptr<const NetworkInterfaceAddressState> interface_address_state,
               const std::set<RoutingDomain>& detected_domains);

  // Adds the detail to the domain of its address; an equal one is kept
  // once. An address of no domain is refused with the reason and leaves the
  // state as it was.
  Result<void, std::string> add_static_dial_info_detail(DialInfoDetail detail);
  Result<void, std::string> add_interface_dial_info_detail(DialInfoDetail detail);

  const RoutingDomainNetworkState* routing_domain(RoutingDomain domain) const;
  const ProtocolConfig& protocol_config() const { return protocol_config_; }
  const std::shared_ptr<const NetworkInterfaceAddressState>& interface_address_state() const {
    return interface_address_state_;
  }
  const AddressFamilyAvailability& availability() const { return availability_; }
  bool local_ipv4() const { return availability_.local_ipv4; }
  bool global_ipv4() const { return availability_.global_ipv4; }
  bool local_ipv6() const { return availability_.local_ipv6; }
  bool global_ipv6() const { return availability_.global_ipv6; }
  bool require_inbound_relay() const { return require_inbound_relay_; }

 private:
  Result<void, std::string> add(DialInfoDetail detail, bool is_static);

  ProtocolConfig protocol_config_;
  std::map<RoutingDomain, RoutingDomainNetworkState> routing_domains_;
  std::shared_ptr<const NetworkInterfaceAddressState> interface_address_state_;
  AddressFamilyAvailability availability_;
  bool require_inbound_relay_ = false;
};

// Decides whether PublicInternet address changes are watched (the manual
// settings first: "network.privacy.require_inbound_relay", then
// "network.detect_address_changes"; unset, when a family usable on the
// internet has no publicly routable interface address in `snapshot`), says
// why at INFO, and adds LocalNetwork and, when so, PublicInternet to
// `detected_domains`; nothing is removed. Returns a copy of the set.
std::set<RoutingDomain> init_detect_address_changes(const LumerkConfig& config,
                                                    const AddressFamilyAvailability& availability,
                                                    const NetworkInterfaceAddressState& snapshot,
                                                    std::set<RoutingDomain>& detected_domains);

}  // namespace lumerk
