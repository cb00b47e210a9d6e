// The target of a send by contact method: the node's routing-table entry as
// the per-method sends read and change it (its recorded last flows under a
// filter, forgetting one, and what resolution reads and records), with the
// filter and sequencing the caller narrowed it to.
//
// The envelope layer names the node through its `NetworkNodeRef`, which is
// a routing-table `NodeRef`; the entry's lock is taken only inside the
// reference's own calls, never across a wait.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lumerk_core/routing_table/contact_method_request.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/peers/node_ref_filter.h"

namespace lumerk {

// A node with what the caller lets through and how it sequences.
struct SendDataTarget {
  NetworkNodeRefPtr node;
  // `node` itself as the routing table's reference: its recorded last flows
  // (one per protocol type and address type) are read and forgotten
  // through it, and resolution reads and records through it.
  std::shared_ptr<NodeRef> entry;
  NodeRefFilter filter;
  Sequencing sequencing = Sequencing::PreferUnordered;

  // The envelope layer's filtered node with its filter: a named routing
  // domain, protocol or address type narrows the set to that one. A node
  // that is not a routing-table NodeRef is a broken invariant.
  static SendDataTarget of(const FilteredNetworkNodeRef& node);
  // The same entry with another filter and sequencing.
  SendDataTarget with(NodeRefFilter f, Sequencing s) const { return SendDataTarget{node, entry, f, s}; }

  // The same entry with an open filter, sequenced `EnsureOrdered` when this
  // target's protocols (only TCP and WS under `EnsureOrdered`) leave out
  // UDP, else `PreferUnordered`.
  SendDataTarget sequencing_only() const;
  // The look-up of a reverse connection's existing flow: sequencing_only's
  // open domains and address types, but only the protocols this target
  // admits (a question meant for UDP must not ride a TCP stream, nor one
  // meant for TCP a UDP flow).
  SendDataTarget reverse_connect_lookup() const;
  // The entry's last flow under this target's filter and sequencing.
  std::optional<Flow> last_flow() const { return entry->last_flow(filter, sequencing); }
  // As resolution takes it.
  ContactMethodTarget contact_method_target() const { return ContactMethodTarget{entry, filter, sequencing}; }

  // "NODE[NodeRefFilter { .. }, PreferUnordered]"
  std::string to_string() const;
};

}  // namespace lumerk
