// What contact-method resolution reads of its neighbours, as two narrow
// interfaces: the target's routing-table entry through a node reference
// (ids, best routing domain, peer info per domain, the entry's failure map),
// which the routing table implements, and the routing domains (our own
// current and published peer info, each domain's ordered candidate list),
// which the routing domains implement. The network manager finds the second
// in the component registry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/typed_group.h"
#include "lumerk_core/network_manager/types/contact_method.h"
#include "lumerk_core/network_manager/types/network_node_ref.h"
#include "lumerk_core/network_manager/types/routing_domain.h"
#include "lumerk_core/routing_table/node_ref_filter.h"
#include "lumerk_core/routing_table/peer_info.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// A counted reference to a routing-table entry, as resolution reads and
// records it. Reads take the entry's read lock, set_contact_method_result
// its write lock; none of them takes another lock of the network manager.
class ContactMethodNodeRef {
 public:
  virtual ~ContactMethodNodeRef() = default;

  // A copy of the entry's node ids, one per crypto kind.
  virtual NodeIdGroup node_ids() const = 0;
  // The first domain of the filter's set, LocalNetwork first, in which the
  // entry holds a peer info; otherwise the lowest domain of one of the
  // entry's last flows that passes the filter; otherwise none.
  virtual std::optional<RoutingDomain> best_routing_domain(const NodeRefFilter& filter) const = 0;
  // The entry's peer info in the domain, or nullptr.
  virtual SharedPeerInfo get_peer_info(RoutingDomain domain) const = 0;
  // When a send with the contact method last failed, or none (never, or
  // it succeeded since).
  virtual std::optional<Timestamp> contact_method_failure_ts(const ContactMethod& cm) const = 0;
  // A success removes the contact method from the entry's failure map, a
  // failure stores the current time for it.
  virtual void set_contact_method_result(const ContactMethod& cm, bool success) = 0;

  virtual std::string to_string() const = 0;
};

using ContactMethodNodeRefPtr = std::shared_ptr<ContactMethodNodeRef>;

// A node reference narrowed to the routing domains and dial infos a caller
// may use, with the sequencing it asks for.
struct ContactMethodTarget {
  ContactMethodNodeRefPtr node;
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
