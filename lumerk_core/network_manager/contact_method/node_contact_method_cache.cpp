#include "lumerk_core/network_manager/contact_method/node_contact_method_cache.h"

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>

#include <utility>

namespace lumerk {

std::string HitMissStats::debug_text() const { return fmt::format("HitMissStats {{ hit: {}, miss: {} }}", hit, miss); }

std::string NodeContactMethodCacheKey::debug_text() const {
  return fmt::format(
      "NodeContactMethodCacheKey {{ node_ids: {}, own_node_info_ts: {}, own_published_node_info_ts: {}, "
      "target_node_info_ts: {}, target_node_ref_filter: {}, target_node_ref_sequencing: {} }}",
      node_ids.debug_text(), own_node_info_ts,
      own_published_node_info_ts ? fmt::format("Some({})", *own_published_node_info_ts) : std::string("None"),
      target_node_info_ts, target_node_ref_filter.debug_text(), to_string(target_node_ref_sequencing));
}

std::size_t NodeContactMethodCacheKey::hash() const {
  std::size_t seed = 0;
  for (const NodeId& id : node_ids) boost::hash_combine(seed, id.hash());
  boost::hash_combine(seed, own_node_info_ts);
  boost::hash_combine(seed, own_published_node_info_ts.has_value());
  boost::hash_combine(seed, own_published_node_info_ts.value_or(0));
  boost::hash_combine(seed, target_node_info_ts);
  boost::hash_combine(seed, target_node_ref_filter.routing_domain_set.bits());
  boost::hash_combine(seed, target_node_ref_filter.dial_info_filter.protocol_type_set.bits());
  boost::hash_combine(seed, target_node_ref_filter.dial_info_filter.address_type_set.bits());
  boost::hash_combine(seed, static_cast<uint8_t>(target_node_ref_sequencing));
  return seed;
}

const std::vector<ContactMethod>* NodeContactMethodCache::lookup(const NodeContactMethodCacheKey& key) {
  const std::vector<ContactMethod>* found = cache_.get(key);
  if (found)
    ++cache_stats_.hit;
  else
    ++cache_stats_.miss;
  return found;
}

void NodeContactMethodCache::insert(const NodeContactMethodCacheKey& key, std::vector<ContactMethod> candidates) {
  if (candidates.empty()) return;
  cache_.insert(key, std::move(candidates));
  cache_.trim_to(kCapacity);
}

void NodeContactMethodCache::count_send(NodeContactMethodKind kind, bool success) {
  HitMissStats& stats = contact_method_kind_stats_[kind];
  if (success)
    ++stats.hit;
  else
    ++stats.miss;
}

std::string NodeContactMethodCache::debug_text() const {
  std::string kinds;
  for (const auto& [kind, stats] : contact_method_kind_stats_) {
    if (!kinds.empty()) kinds += ", ";
    kinds += fmt::format("{}: {}", to_string(kind), stats.debug_text());
  }
  return fmt::format("NodeContactMethodCache {{ cache_stats: {}, contact_method_kind_stats: {{{}}} }}",
                     cache_stats_.debug_text(), kinds);
}

}  // namespace lumerk
