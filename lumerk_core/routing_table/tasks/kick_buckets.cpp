// The kick of the queued buckets: each trimmed to its depth, sparing the
// node's closest DHT peers of each kind (16 Reliable and 8 Unreliable) and,
// in the kick itself, every entry a node reference still holds.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr Capability kDhtCapability = Capability::from_chars("DHTV");
constexpr std::size_t kExemptReliable = 16;
constexpr std::size_t kExemptUnreliable = 8;

}  // namespace

Result<void, ErrorReport> RoutingTable::kick_buckets_task_routine(Timestamp cur_ts) const {
  const std::set<BucketIndex> queued = take_kick_queue();

  // The own ids first: their lock is never taken under the inner lock.
  std::vector<NodeId> own_ids;
  for (CryptoKind kind : kValidCryptoKinds)
    if (std::optional<NodeId> own = find_node_id(kind)) own_ids.push_back(std::move(*own));

  std::map<CryptoKind, std::set<BareNodeId>> exempt_peers;
  {
    std::shared_lock lock(inner_mutex_);
    for (const NodeId& own : own_ids) {
      auto found = inner_.buckets().find(own.kind());
      if (found == inner_.buckets().end()) continue;
      std::set<BareNodeId>& exempt = exempt_peers[own.kind()];
      std::size_t reliable = 0;
      std::size_t unreliable = 0;
      const std::vector<Bucket>& buckets = found->second;
      for (auto bucket = buckets.rbegin(); bucket != buckets.rend(); ++bucket) {
        std::vector<std::pair<HashDistance, const std::pair<const BareNodeId, SharedBucketEntry>*>> closest;
        closest.reserve(bucket->entries().size());
        for (const auto& item : bucket->entries())
          closest.emplace_back(hash_coordinate_distance(item.first.bytes(), own.bytes()), &item);
        std::sort(closest.begin(), closest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [distance, item] : closest) {
          const std::optional<BucketEntryState> state = item->second->with([&](const BucketEntryInner& e) {
            const SharedPeerInfo& peer_info = e.peer_info(RoutingDomain::PublicInternet);
            if (!peer_info || !peer_info->node_info().has_capability(kDhtCapability))
              return std::optional<BucketEntryState>();
            return std::optional<BucketEntryState>(e.state(cur_ts));
          });
          if (state == BucketEntryState::Unreliable && unreliable < kExemptUnreliable) {
            exempt.insert(item->first);
            ++unreliable;
          } else if (state == BucketEntryState::Reliable && reliable < kExemptReliable) {
            exempt.insert(item->first);
            ++reliable;
          }
          if (unreliable == kExemptUnreliable && reliable == kExemptReliable) break;
        }
        if (unreliable == kExemptUnreliable && reliable == kExemptReliable) break;
      }
    }
  }

  if (queued.empty()) return {};
  std::unique_lock lock(inner_mutex_);
  for (const BucketIndex& index : queued) {
    auto found = exempt_peers.find(index.kind);
    const std::set<BareNodeId>* exempt = unwrap_or_log_with_message(
        found == exempt_peers.end() ? std::nullopt : std::optional(&found->second), "no entry found for key");
    inner_.kick_bucket(index, *exempt);
  }
  return {};
}

}  // namespace lumerk
