// What the public internet's bootstrap asks of the layers above the
// routing domains: the two bootstrap sources and the contact-method
// resolution of the network manager, and the node searches, which ask
// through the RPC processor. The controllers link neither; the core
// registers the real answers in the component directory (core_context/
// bootstrap_neighbours.h), where the bootstrap finds them when it first
// needs them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/lumerk_config/network_types.h"
#include "lumerk_core/net_base/types/contact_method.h"
#include "lumerk_core/routing_table/node_refs/live_node_ids.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

using BootstrapPeersResult = Result<std::vector<SharedPeerInfo>, ErrorReport>;
// The peers a search registered, or the question's network outcome.
using BootstrapSearchResult = Result<NetworkResult<std::vector<NodeRef>>, ErrorReport>;

class BootstrapNeighbours {
 public:
  virtual ~BootstrapNeighbours() = default;

  // The peers the bootstrap node at the dial info hands out (verified).
  virtual Awaitable<BootstrapPeersResult> direct_bootstrap(DialInfo dial_info) = 0;
  // The peers the TXT records of the host name list (unsigned).
  virtual Awaitable<BootstrapPeersResult> txt_bootstrap_peers(std::string host) = 0;
  // How the node is reached, under the reference's filter.
  virtual Result<NodeContactMethodResult, ErrorReport> get_node_contact_method(const FilteredNodeRef& node) = 0;

  // The node searches: asked of `node` for the peers closest to its own id
  // of `kind`, or to the node's own id (leaving out `live_node_ids`), and
  // across the key space in `domain`.
  virtual Awaitable<BootstrapSearchResult> find_nodes_close_to_node_ref(CryptoKind kind, FilteredNodeRef node,
                                                                        std::vector<Capability> capabilities) = 0;
  virtual Awaitable<BootstrapSearchResult> find_nodes_close_to_self(CryptoKind kind, FilteredNodeRef node,
                                                                    std::vector<Capability> capabilities,
                                                                    SharedLiveNodeIds live_node_ids) = 0;
  virtual Awaitable<Result<std::vector<NodeRef>, ErrorReport>> find_new_nodes_wide(CryptoKind kind,
                                                                                   RoutingDomain domain,
                                                                                   std::vector<Capability> capabilities,
                                                                                   SharedLiveNodeIds live_node_ids) = 0;
};

}  // namespace lumerk
