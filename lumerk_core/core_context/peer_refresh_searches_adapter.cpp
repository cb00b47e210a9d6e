#include "lumerk_core/core_context/peer_refresh_searches_adapter.h"

#include "lumerk_core/core_context/bootstrap_neighbours_adapter.h"

namespace lumerk {

Awaitable<PeerRefreshSearchResult> CorePeerRefreshSearches::find_nodes_close_to_self(
    CryptoKind kind, FilteredNodeRef node, std::vector<Capability> capabilities, SharedLiveNodeIds live_node_ids) {
  const NodeSearches searches = core_node_searches(directory_);
  auto searching =
      searches.find_nodes_close_to_self(kind, std::move(node), std::move(capabilities), std::move(live_node_ids));
  co_return co_await std::move(searching);
}

Awaitable<Result<std::vector<NodeRef>, ErrorReport>> CorePeerRefreshSearches::find_new_nodes_wide(
    CryptoKind kind, RoutingDomain domain, std::vector<Capability> capabilities, SharedLiveNodeIds live_node_ids) {
  const NodeSearches searches = core_node_searches(directory_);
  auto searching = searches.find_new_nodes_wide(kind, domain, std::move(capabilities), std::move(live_node_ids));
  co_return co_await std::move(searching);
}

}  // namespace lumerk
