// Predicates over routing-table entries, as the node searches use them.
// Each is an immutable callable that takes no lock and changes nothing, so
// one may be shared and called from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/routing_table/routing_table_inner.h"

namespace lumerk {

// Over an entry the caller holds locked; null stands for the node itself,
// which has no entry.
using EntryFilter = std::function<bool(const BucketEntryInner* entry)>;

// The node itself only for LMK0; an entry when one of its node ids has
// `kind`.
EntryFilter entry_filter_crypto_kind(CryptoKind kind);
// Entries with a peer info in `domain` and none in LocalNetwork.
EntryFilter non_local_entry_filter(RoutingDomain domain);

// Whether a fanout may ask the node of a peer info.
using FanoutNodeFilter = std::function<bool(SharedPeerInfo peer_info)>;
// Over an entry snapshot; null stands for the node itself.
using FanoutEntryFilter = std::function<bool(const std::shared_ptr<const BucketEntrySnapshot>& entry)>;

// Never the node itself; only entries at least Unreliable with a signed
// PublicInternet peer info, and of those what `node_filter` accepts.
FanoutEntryFilter fanout_entry_filter(FanoutNodeFilter node_filter);
// Nodes whose PublicInternet node info lists every one of `capabilities`
// (every node for an empty list).
FanoutNodeFilter capability_node_filter(std::vector<Capability> capabilities);

}  // namespace lumerk
