// The state behind the routing table's inner lock: the buckets of each
// valid crypto kind, and the table of all entries alive anywhere (weak
// references: buckets and node references keep entries alive), with the
// walks over it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "lumerk_core/routing_table/buckets/bucket.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"

namespace lumerk {

// What an entry looked like at one time, for code that weighs many entries
// without locking each again.
struct BucketEntrySnapshot {
  NodeRef node_ref;
  NodeIdGroup node_ids;
  // The domains in which the entry has a peer info (LocalNetwork first).
  std::map<RoutingDomain, BucketEntryDomainInfo> domains;
  PeerStats peer_stats;
  RPCStats rpc_stats;
  ConnectionStats connection_stats;
  std::map<SequenceOrdering, RPCStats> per_sequence_ordering_stats;
  std::map<TransportKey, RPCStats> per_transport_stats;
  Timestamp time_added = 0;
  BucketEntryStateReason state_reason;

  // Built under the entry's read lock; the state is recorded in the
  // entry's history.
  static BucketEntrySnapshot of(NodeRef node_ref, Timestamp cur_ts);
};

struct EntriesWithMinState {
  std::vector<std::shared_ptr<const BucketEntrySnapshot>> entries;
  WeakLumerkComponentRegistry registry;
  Timestamp timestamp = 0;
};

class RoutingTableInner {
 public:
  // No buckets, an empty table of entries.
  explicit RoutingTableInner(SharedBucketEntryContext context);

  const SharedBucketEntryContext& context() const { return context_; }

  // Drops every bucket (and what only they held), then makes 256 empty
  // buckets for each valid crypto kind.
  void init_buckets();
  const std::map<CryptoKind, std::vector<Bucket>>& buckets() const { return buckets_; }
  // The bucket at `index`; a missing one is a broken invariant.
  const Bucket& bucket(const BucketIndex& index) const;
  Bucket& bucket_mut(const BucketIndex& index);

  // Adds an entry to the table of all entries (registration and loading).
  void insert_entry(const SharedBucketEntry& entry);
  // Filled slots, dead ones included until the next purge.
  std::size_t entry_count() const { return all_entries_.size(); }
  void purge_dead_entries();
  // Calls `f` with each live entry, holding it (and a raised reference
  // count) for the visit; entries freed meanwhile are skipped.
  template <class F>
  void for_each_live_entry(F&& f) const {
    for (const auto& [key, weak] : all_entries_) {
      SharedBucketEntry entry = weak.lock();
      if (!entry) continue;
      BucketEntryPin pin(std::move(entry));
      f(pin.entry());
    }
  }

  // Kicks one bucket with its depth; logs what went.
  void kick_bucket(const BucketIndex& index, const std::set<BareNodeId>& exempt);
  // The entries of each of the kind's buckets, by index; empty without buckets.
  std::vector<std::size_t> bucket_entry_counts(CryptoKind kind) const;
  // The entries above depth, over all buckets.
  std::size_t count_excess_bucket_entries() const;

  // Snapshots of the entries whose state at `cur_ts` is at least `min_state`.
  std::shared_ptr<const EntriesWithMinState> get_entries_with_min_state(const std::weak_ptr<const RoutingTable>& table,
                                                                        Timestamp cur_ts,
                                                                        BucketEntryState min_state) const;
  // Clears the updated-since-network-change flag of every entry that is not
  // punished at `cur_ts`.
  void reset_entries_for_network_change(Timestamp cur_ts);

 private:
  SharedBucketEntryContext context_;
  std::unordered_map<const BucketEntry*, std::weak_ptr<BucketEntry>> all_entries_;
  std::map<CryptoKind, std::vector<Bucket>> buckets_;
};

}  // namespace lumerk
