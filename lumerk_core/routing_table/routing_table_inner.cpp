#include "lumerk_core/routing_table/routing_table_inner.h"

#include <string>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

BucketEntrySnapshot BucketEntrySnapshot::of(NodeRef node_ref, Timestamp cur_ts) {
  BucketEntrySnapshot s{std::move(node_ref)};
  s.node_ref.operate([&](const BucketEntryInner& e) {
    s.node_ids = e.node_ids();
    for (RoutingDomain d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet})
      if (e.peer_info(d)) s.domains.emplace(d, e.domain_info(d));
    s.peer_stats = e.peer_stats();
    s.rpc_stats = e.rpc_stats();
    s.connection_stats = e.connection_stats();
    s.per_sequence_ordering_stats = e.per_sequence_ordering_stats();
    s.per_transport_stats = e.per_transport_stats();
    s.time_added = e.time_added();
    s.state_reason = e.state_reason(cur_ts);
  });
  return s;
}

RoutingTableInner::RoutingTableInner(SharedBucketEntryContext context) : context_(std::move(context)) {
  all_entries_.reserve(8);
}

void RoutingTableInner::init_buckets() {
  std::map<CryptoKind, std::vector<Bucket>> old = std::move(buckets_);
  old.clear();
  buckets_.clear();
  for (CryptoKind kind : kValidCryptoKinds) {
    std::vector<Bucket> list;
    list.reserve(kBucketCount);
    for (std::size_t i = 0; i < kBucketCount; ++i) list.emplace_back(context_, kind);
    buckets_.emplace(kind, std::move(list));
  }
}

const Bucket& RoutingTableInner::bucket(const BucketIndex& index) const {
  auto it = buckets_.find(index.kind);
  const std::vector<Bucket>& list =
      *unwrap_or_log_with_message(it == buckets_.end() ? std::nullopt : std::optional(&it->second), "no bucket list");
  return *unwrap_or_log_with_message(index.index < list.size() ? std::optional(&list[index.index]) : std::nullopt,
                                     "no bucket");
}

Bucket& RoutingTableInner::bucket_mut(const BucketIndex& index) {
  return const_cast<Bucket&>(std::as_const(*this).bucket(index));
}

void RoutingTableInner::insert_entry(const SharedBucketEntry& entry) {
  auto [it, added] = all_entries_.try_emplace(entry.get(), entry);
  // A dead slot whose entry's memory now holds this one.
  if (!added && it->second.expired()) it->second = entry;
}

void RoutingTableInner::purge_dead_entries() {
  std::erase_if(all_entries_, [](const auto& slot) { return slot.second.expired(); });
}

void RoutingTableInner::kick_bucket(const BucketIndex& index, const std::set<BareNodeId>& exempt) {
  auto kicked = bucket_mut(index).kick(Bucket::depth(index.index), exempt);
  if (!kicked) return;
  purge_dead_entries();
  if (log::enabled(log::Level::Debug)) {
    std::string list = "[";
    for (const auto& id : *kicked) list += "\n    " + id.to_string() + ",";
    list += kicked->empty() ? "]" : "\n]";
    core_log(log::Level::Debug, "rtab", context_->log_key,
             "Bucket " + index.kind.to_string() + ":" + std::to_string(index.index) + " kicked Routing table now has " +
                 std::to_string(entry_count()) + " nodes\nKicked nodes:" + list);
  }
}

std::vector<std::size_t> RoutingTableInner::bucket_entry_counts(CryptoKind kind) const {
  std::vector<std::size_t> counts;
  auto it = buckets_.find(kind);
  if (it == buckets_.end()) return counts;
  counts.reserve(it->second.size());
  for (const Bucket& b : it->second) counts.push_back(b.entries().size());
  return counts;
}

std::size_t RoutingTableInner::count_excess_bucket_entries() const {
  std::size_t excess = 0;
  for (const auto& [kind, list] : buckets_)
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::size_t n = list[i].entries().size(), depth = Bucket::depth(i);
      if (n > depth) excess += n - depth;
    }
  return excess;
}

std::shared_ptr<const EntriesWithMinState> RoutingTableInner::get_entries_with_min_state(
    const std::weak_ptr<const RoutingTable>& table, Timestamp cur_ts, BucketEntryState min_state) const {
  auto result = std::make_shared<EntriesWithMinState>();
  result->registry = context_->registry;
  result->timestamp = cur_ts;
  result->entries.reserve(all_entries_.size());
  for_each_live_entry([&](const SharedBucketEntry& entry) {
    if (entry->with([&](const BucketEntryInner& e) { return e.state(cur_ts); }) < min_state) return;
    result->entries.push_back(
        std::make_shared<const BucketEntrySnapshot>(BucketEntrySnapshot::of(NodeRef(table, entry), cur_ts)));
  });
  return result;
}

void RoutingTableInner::reset_entries_for_network_change(Timestamp cur_ts) {
  for_each_live_entry([&](const SharedBucketEntry& entry) {
    if (entry->with([&](const BucketEntryInner& e) { return e.state(cur_ts); }) < BucketEntryState::Dead) return;
    entry->with_mut([](BucketEntryInner& e) { e.set_updated_since_last_network_change(false); });
  });
}

}  // namespace lumerk
