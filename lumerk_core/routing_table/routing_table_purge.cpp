// The whole-table purges (entries without dial info, entries overlapping
// our own dial info) and the snapshot of buckets and entries the save
// writes.
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_json.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

std::size_t RoutingTable::purge_entries(const std::function<bool(const BucketEntryInner&)>& select,
                                        std::string_view why) const {
  std::unique_lock lock(inner_mutex_);
  std::vector<NodeIdGroup> purged;
  inner_.for_each_live_entry([&](const SharedBucketEntry& entry) {
    entry->with([&](const BucketEntryInner& e) {
      if (select(e)) purged.push_back(e.node_ids());
    });
  });
  for (const NodeIdGroup& ids : purged) {
    core_log(log::Level::Debug, "rtab", log_key(),
             [&] { return "Purging entry " + ids.typed_group_fmt() + " (" + std::string(why) + ")"; });
    for (const NodeId& id : ids) {
      if (!is_valid_crypto_kind(id.kind())) continue;
      auto index = calculate_bucket_index(id);
      if (!index) continue;
      inner_.bucket_mut(*index).remove_entry(id.value());
      std::lock_guard kicks(kick_queue_mutex_);
      kick_queue_.insert(*index);
    }
  }
  inner_.purge_dead_entries();
  return purged.size();
}

std::size_t RoutingTable::purge_entries_without_dial_info() const {
  return purge_entries(
      [](const BucketEntryInner& e) {
        for (RoutingDomain domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet})
          if (const SharedPeerInfo& info = e.peer_info(domain);
              info && !info->node_info().dial_info_detail_list().empty())
            return false;
        return true;
      },
      "no direct dial info");
}

std::size_t RoutingTable::purge_entries_overlapping_dial_info(RoutingDomain domain,
                                                              const NodeInfo& own_node_info) const {
  std::set<SocketAddress> own;
  for (const DialInfoDetail& d : own_node_info.dial_info_detail_list()) own.insert(d.dial_info.socket_address());
  if (own.empty()) return 0;
  return purge_entries(
      [&](const BucketEntryInner& e) {
        const SharedPeerInfo& info = e.peer_info(domain);
        if (!info) return false;
        for (const DialInfoDetail& d : info->node_info().dial_info_detail_list())
          if (own.contains(d.dial_info.socket_address())) return true;
        return false;
      },
      "dial info overlap with our own");
}

RoutingTable::SerializedBuckets RoutingTable::serialize_buckets() const {
  SerializedBuckets out;
  SavedEntryList saved;
  {
    std::shared_lock lock(inner_mutex_);
    for (CryptoKind kind : kValidCryptoKinds) {
      auto it = inner_.buckets().find(kind);
      const std::vector<Bucket>& buckets =
          *unwrap_or_log_with_message(it == inner_.buckets().end() ? std::nullopt : std::optional(&it->second),
                                      "the buckets of a valid crypto kind should exist");
      std::vector<ByteBuffer> bytes;
      bytes.reserve(buckets.size());
      for (const Bucket& bucket : buckets) bytes.push_back(serialized_bucket_data_to_json(bucket.save_entries(saved)));
      out.serialized_bucket_map[kind] = std::move(bytes);
    }
  }
  saved.index.clear();
  out.all_entry_bytes.reserve(saved.entries.size());
  for (SharedBucketEntry& entry : saved.entries) {
    out.all_entry_bytes.push_back(bucket_entry_to_json(*entry));
    entry.reset();
  }
  return out;
}

}  // namespace lumerk
