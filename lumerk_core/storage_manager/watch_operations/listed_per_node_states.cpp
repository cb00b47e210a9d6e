// The listed per-node states of a watch, for its renew and its cancel.
#include "lumerk_core/storage_manager/watch_operations/listed_per_node_states.h"

#include <set>

namespace lumerk {

std::vector<std::pair<PerNodeKey, OutboundWatchPerNodeState>> take_listed_per_node_states(
    const OutboundWatchManager& manager, OutboundWatchState& state, std::vector<std::string>& warnings) {
  std::vector<std::pair<PerNodeKey, OutboundWatchPerNodeState>> listed;
  std::set<PerNodeKey> missing;
  for (const PerNodeKey& node_key : state.nodes()) {
    auto it = manager.per_node_states.find(node_key);
    if (it == manager.per_node_states.end()) {
      warnings.emplace_back("missing per-node state for watch");
      missing.insert(node_key);
      continue;
    }
    listed.emplace_back(node_key, it->second);
  }
  state.edit(manager.per_node_states, outbound_watch_edit::DropNodes{std::move(missing)});
  return listed;
}

}  // namespace lumerk
