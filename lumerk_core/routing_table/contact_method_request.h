// What contact-method resolution hands its neighbours: the target, whose
// routing-table entry it reads through the node reference (ids, best
// routing domain, peer info per domain, the entry's failure map), and the
// request for a routing domain's ordered candidate list, which the routing
// table answers from the domain's controller (RoutingTable::get_contact_method)
// beside our own current and published peer infos.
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

}  // namespace lumerk
