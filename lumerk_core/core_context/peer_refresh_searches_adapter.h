// The node searches the public internet's peer refreshes ask for, over the
// core's routing table and RPC processor.
#pragma once

#include <memory>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/peer_refresh_searches.h"

namespace lumerk {

// Finds the table and the processor in the directory at each search (held
// weakly: the directory owns this object).
class CorePeerRefreshSearches final : public PeerRefreshSearches {
 public:
  explicit CorePeerRefreshSearches(std::weak_ptr<ComponentDirectory> directory) : directory_(std::move(directory)) {}

  Awaitable<PeerRefreshSearchResult> find_nodes_close_to_self(CryptoKind kind, FilteredNodeRef node,
                                                              std::vector<Capability> capabilities,
                                                              SharedLiveNodeIds live_node_ids) override;
  Awaitable<Result<std::vector<NodeRef>, ErrorReport>> find_new_nodes_wide(CryptoKind kind, RoutingDomain domain,
                                                                           std::vector<Capability> capabilities,
                                                                           SharedLiveNodeIds live_node_ids) override;

 private:
  std::weak_ptr<ComponentDirectory> directory_;
};

}  // namespace lumerk
