// What a renew and a cancel read of a watch's per-node watches before they
// ask the nodes: the per-node state of every node the state lists.
//
// Runs under `inner`, held by the caller; takes no lock itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/outbound_watch_manager/outbound_watch_manager.h"

namespace lumerk {

// Copies of the per-node states of the nodes `state` lists, in its order.
// A listed node without one adds the warning "missing per-node state for
// watch" to `warnings` and leaves the state's nodes (the state's derived
// fields are recomputed either way).
std::vector<std::pair<PerNodeKey, OutboundWatchPerNodeState>> take_listed_per_node_states(
    const OutboundWatchManager& manager, OutboundWatchState& state, std::vector<std::string>& warnings);

}  // namespace lumerk
