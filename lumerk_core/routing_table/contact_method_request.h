// What contact-method resolution reads of its neighbours: the target's
// routing-table entry through its node reference (ids, best routing domain,
// peer info per domain, the entry's failure map), and the routing domains
// (our own current and published peer info, each domain's ordered
// candidate list) through a narrow interface, which the routing domains
// implement and the network manager finds in the component registry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/net_base/types/contact_method.h"
#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/peers/node_ref_filter.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// A node reference narrowed to the routing domains and dial infos a caller
// may use, with the sequencing it asks for.
struct ContactMethodTarget {
  // The target's routing-table entry. Resolution reads it under the entry's
  // read lock and records outcomes under its write lock; neither takes
  // another lock of the network manager.
  std::shared_ptr<NodeRef> node;
  NodeRefFilter filter;
  Sequencing sequencing = Sequencing::PreferUnordered;

  std::string to_string() const { return node ? node->to_string() : "none"; }
};

// The inputs of a routing domain's candidate list: our current peer info
// (`peer_a`) and the target's (`peer_b`) in that domain, the protocols and
// address types we may use toward it, the sequencing, and whether signalling
// is allowed (our current peer info is the published one).
struct ContactMethodRequest {
  SharedPeerInfo peer_a;
  SharedPeerInfo peer_b;
  ProtocolTypeSet protocol_types;
  AddressTypeSet address_types;
  Sequencing sequencing = Sequencing::PreferUnordered;
  bool signal_allowed = false;
};

// The routing domains, as resolution reads them. Nothing here fails.
class ContactMethodRoutingDomains {
 public:
  virtual ~ContactMethodRoutingDomains() = default;

  // Our own peer info in the domain as it would be published now; always
  // present.
  virtual SharedPeerInfo get_current_peer_info(RoutingDomain domain) const = 0;
  // The peer info last published in the domain, or nullptr.
  virtual SharedPeerInfo get_published_peer_info(RoutingDomain domain) const = 0;
  // The domain's candidate contact methods from peer A to peer B, most
  // preferred first; empty when the target cannot be reached.
  virtual std::vector<ContactMethod> get_contact_method(RoutingDomain domain,
                                                        const ContactMethodRequest& request) const = 0;
};

}  // namespace lumerk
