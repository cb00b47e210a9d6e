// The generic selection over a snapshot of the table's entries: filter,
// transform, sort, cut.
#include <algorithm>

#include "lumerk_core/routing_table/node_refs/get_nodes.h"

namespace lumerk::get_nodes {

std::vector<Snapshot> find_peers_with_sort_and_filter(const EntriesWithMinState& entries, const EntryFilters& filters,
                                                      const SnapshotListTransform& transform, const SnapshotLess& less,
                                                      std::size_t node_count) {
  std::vector<Snapshot> kept;
  kept.reserve(entries.entries.size() + 1);
  if (passes_filters(filters, nullptr, entries.timestamp)) kept.push_back(nullptr);
  for (const Snapshot& entry : entries.entries)
    if (entry && passes_filters(filters, entry, entries.timestamp)) kept.push_back(entry);
  if (transform) transform(kept);
  if (less && kept.size() >= 2) std::sort(kept.begin(), kept.end(), less);
  if (kept.size() > node_count) kept.resize(node_count);
  return kept;
}

}  // namespace lumerk::get_nodes
