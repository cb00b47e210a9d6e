// What the public internet's bootstrap asks of the network manager and the
// node searches, answered by the core's real ones. Both are held weakly
// (the directory that hands this out outlives them): once the network
// manager is gone a source is an error naming it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/rpc_processor/find_nodes/find_nodes.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/controller/bootstrap_neighbours.h"

namespace lumerk {

// The node searches of the core whose directory this is; a directory gone
// is a broken invariant (logged, then the program stops).
NodeSearches core_node_searches(const std::weak_ptr<ComponentDirectory>& directory);

class CoreBootstrapNeighbours final : public BootstrapNeighbours {
 public:
  CoreBootstrapNeighbours(std::weak_ptr<NetworkManager> network_manager, std::weak_ptr<ComponentDirectory> directory)
      : network_manager_(std::move(network_manager)), directory_(std::move(directory)) {}

  // The network manager's direct and TXT bootstraps.
  Awaitable<BootstrapPeersResult> direct_bootstrap(DialInfo dial_info) override;
  Awaitable<BootstrapPeersResult> txt_bootstrap_peers(std::string host) override;
  Result<NodeContactMethodResult, ErrorReport> get_node_contact_method(const FilteredNodeRef& node) override;
  // The routing table's node searches through the RPC processor, both
  // taken from the directory.
  Awaitable<BootstrapSearchResult> find_nodes_close_to_node_ref(CryptoKind kind, FilteredNodeRef node,
                                                                std::vector<Capability> capabilities) override;
  Awaitable<BootstrapSearchResult> find_nodes_close_to_self(CryptoKind kind, FilteredNodeRef node,
                                                            std::vector<Capability> capabilities,
                                                            SharedLiveNodeIds live_node_ids) override;
  Awaitable<Result<std::vector<NodeRef>, ErrorReport>> find_new_nodes_wide(CryptoKind kind, RoutingDomain domain,
                                                                           std::vector<Capability> capabilities,
                                                                           SharedLiveNodeIds live_node_ids) override;

 private:
  std::weak_ptr<NetworkManager> network_manager_;
  std::weak_ptr<ComponentDirectory> directory_;
};

}  // namespace lumerk
