// Node selection over snapshots of the routing table's entries: the
// filters callers chain, the orders the selections sort by, and the pieces
// of the selections that need no table. The table's own selection routines
// (find_closest_nodes, find_fastest_nodes, ...) are members of RoutingTable
// and are defined in get_nodes.cpp.
//
// A candidate is a shared snapshot; a null one stands for the node itself,
// which has no entry. Filters and orders take no lock and change nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_tools/source_location.h"

namespace lumerk::get_nodes {

// Null: the node itself.
using Snapshot = std::shared_ptr<const BucketEntrySnapshot>;
// True keeps the candidate at the time given.
using EntryFilter = std::function<bool(const Snapshot& entry, Timestamp cur_ts)>;
// Asked in order; the first refusal ends the test. Selections add their
// own filters at the front.
using EntryFilters = std::deque<EntryFilter>;

// Whether every filter keeps the candidate.
bool passes_filters(const EntryFilters& filters, const Snapshot& entry, Timestamp cur_ts);

// The node itself for LMK0 (it holds an id of every valid kind); an entry
// when one of its node ids has `kind`.
EntryFilter filter_crypto_kind(CryptoKind kind);
// Refuses the node itself only.
EntryFilter filter_not_own_node();
// Entries with a peer info in one of `domains`; the node itself never.
EntryFilter filter_in_routing_domain(RoutingDomainSet domains);

// Reliable candidates first (the node itself is not Reliable), then by the
// distance to `target` of the node id of its kind; the node itself is at
// `own_id`. An entry without an id of the kind is a broken invariant.
std::weak_ordering compare_closest(const Snapshot& a, const Snapshot& b, const HashCoordinate& target,
                                   const std::optional<NodeId>& own_id);
// Entries before the node itself; Reliable first; then by average latency,
// entries without latency statistics last.
std::weak_ordering compare_fastest(const Snapshot& a, const Snapshot& b);

// How many of the best `count` entries a random fast-node draw chooses
// among for the percentile: the integer part of (count − 1) × (100 −
// percentile) / 100, plus one. Zero for no entries.
uint32_t random_fast_node_choices(std::size_t count, float percentile);

// Whether an entry's peer info in `domain` is signed and lists every
// capability of `required`; the peer info when so.
SharedPeerInfo signed_peer_info_with_capabilities(const BucketEntrySnapshot& entry, RoutingDomain domain,
                                                  const std::vector<Capability>& required);

// A transform: the entry's node reference; the node itself is a broken
// invariant (the caller's filters keep it out).
NodeRef snapshot_node_ref(const Snapshot& entry, SourceLocation location = SourceLocation::current());

// The entry's peer info in `domain`, or null.
SharedPeerInfo snapshot_peer_info(const BucketEntrySnapshot& entry, RoutingDomain domain);

// --- the generic filter, transform and sort (route allocation) ---
// The filters asked of the node itself (as null) and then of every entry,
// the transform run on the kept list, the kept list sorted by `less`
// (fewer than two are left alone; not stable), and at most `node_count` of
// it.
using SnapshotListTransform = std::function<void(std::vector<Snapshot>& kept)>;
using SnapshotLess = std::function<bool(const Snapshot& a, const Snapshot& b)>;
std::vector<Snapshot> find_peers_with_sort_and_filter(const EntriesWithMinState& entries, const EntryFilters& filters,
                                                      const SnapshotListTransform& transform, const SnapshotLess& less,
                                                      std::size_t node_count);

}  // namespace lumerk::get_nodes
