// What the network state update asks of the routing domains: an edit of one
// domain that queues changes and applies them together on commit (dropping
// the edit applies nothing), and the publication of the node's own peer
// info of a domain. The core registers it, over the routing domains'
// controllers, in the registry's directory; its absence is a broken
// invariant once a network state is to be applied.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_tools/network_interfaces.h"

namespace lumerk {

class PlatformRoutingDomainEditor {
 public:
  virtual ~PlatformRoutingDomainEditor() = default;
  virtual void set_interface_addresses(std::vector<IfAddr> addresses) = 0;
  virtual void set_network_config(ProtocolTypeSet outbound, ProtocolTypeSet inbound, AddressTypeSet address_types,
                                  std::set<Capability> capabilities) = 0;
  // No filter: every dial info detail of the domain.
  virtual void clear_dial_info_details(std::optional<AddressTypeSet> address_types,
                                       std::optional<ProtocolTypeSet> protocol_types) = 0;
  virtual void add_dial_info_detail(DialInfoDetail detail) = 0;
  virtual void set_confirmed(bool confirmed) = 0;
  // Applies the queued changes in their order.
  virtual void commit() = 0;
};

class PlatformRoutingDomains {
 public:
  virtual ~PlatformRoutingDomains() = default;
  virtual std::unique_ptr<PlatformRoutingDomainEditor> edit_routing_domain(RoutingDomain domain) = 0;
  virtual void publish_peer_info(RoutingDomain domain) = 0;
};

}  // namespace lumerk
