// The nodes of the current outbound watches as keepalive destinations.
#include <unordered_set>

#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

namespace {

struct EntryHash {
  std::size_t operator()(const NodeRef& n) const {
    std::size_t seed = 0;
    n.hash_entry_into(seed);
    return seed;
  }
};
struct SameEntry {
  bool operator()(const NodeRef& a, const NodeRef& b) const { return a.same_entry(b); }
};

}  // namespace

std::vector<Destination> StorageManager::outbound_watch_destinations() const {
  const NodeRefFilter public_internet{RoutingDomainSet{RoutingDomain::PublicInternet}, DialInfoFilter::all()};
  return with_inner([&](const StorageManagerInner& inner) {
    const OutboundWatchManager& manager = inner.outbound_watch_manager;
    std::vector<Destination> out;
    std::unordered_set<NodeRef, EntryHash, SameEntry> taken;
    for (const auto& [_, watch] : manager.outbound_watches) {
      if (!watch.state) continue;
      for (NodeRef& node : watch.state->watch_node_refs(manager.per_node_states)) {
        if (taken.contains(node)) continue;
        taken.insert(node);
        out.push_back(
            Destination::direct(FilteredNodeRef(std::move(node), public_internet, Sequencing::PreferUnordered),
                                watch.state->params().safety_selection));
      }
    }
    return out;
  });
}

}  // namespace lumerk
