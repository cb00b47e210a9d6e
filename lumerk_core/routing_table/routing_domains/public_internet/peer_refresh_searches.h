// What the public internet's peer refreshes ask of the layers above the
// routing domains: the node searches, which ask through the RPC processor.
// The controllers link neither; the core registers the real searches in the
// component directory (core_context/peer_refresh_searches_adapter.h), where the
// refreshes find them at each run.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/routing_table/node_refs/live_node_ids.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/source_location.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

// The peers a search registered, or the question's network outcome.
using PeerRefreshSearchResult = Result<NetworkResult<std::vector<NodeRef>>, ErrorReport>;

class PeerRefreshSearches {
 public:
  virtual ~PeerRefreshSearches() = default;

  // Asks `node` for the peers closest to the node's own id of `kind` that
  // offer every capability, leaving out `live_node_ids`.
  virtual Awaitable<PeerRefreshSearchResult> find_nodes_close_to_self(CryptoKind kind, FilteredNodeRef node,
                                                                      std::vector<Capability> capabilities,
                                                                      SharedLiveNodeIds live_node_ids) = 0;
  // The wide search over the default segments in `domain`.
  virtual Awaitable<Result<std::vector<NodeRef>, ErrorReport>> find_new_nodes_wide(CryptoKind kind,
                                                                                   RoutingDomain domain,
                                                                                   std::vector<Capability> capabilities,
                                                                                   SharedLiveNodeIds live_node_ids) = 0;
};

// The searches of the registry's component directory; none registered is a
// broken invariant.
std::shared_ptr<PeerRefreshSearches> peer_refresh_searches(const LumerkComponentRegistry& registry,
                                                           SourceLocation location = SourceLocation::current());

// Waits until every refresh of `operations` has ended, or until `stop`
// fires, which drops those still running; the group is ended either way.
Awaitable<void> wait_for_peer_refreshes(TaskGroup<bool>& operations, StopToken stop);

// A search's network outcome other than a value, as a refresh logs it: at
// debug under "rtab", the outcome with its detail, " at " the check's
// position and " in " the operation. Nothing for a value.
void log_peer_refresh_outcome(std::string_view log_key, const NetworkResult<std::vector<NodeRef>>& outcome,
                              std::string_view operation, SourceLocation location = SourceLocation::current());

}  // namespace lumerk
