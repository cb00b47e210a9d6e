// Node selection: the filters and orders over entry snapshots, and the
// table's selection routines built on them.
#include "lumerk_core/routing_table/node_refs/get_nodes.h"

#include <algorithm>
#include <cmath>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/tools.h"

namespace lumerk {
namespace get_nodes {
namespace {

bool snapshot_is_reliable(const Snapshot& entry) {
  return entry && entry->state_reason.state() == BucketEntryState::Reliable;
}

// Reliable before not; equal when both are or neither is.
std::weak_ordering compare_reliability(const Snapshot& a, const Snapshot& b) {
  const bool ra = snapshot_is_reliable(a);
  const bool rb = snapshot_is_reliable(b);
  if (ra == rb) return std::weak_ordering::equivalent;
  return ra ? std::weak_ordering::less : std::weak_ordering::greater;
}

// Present before absent values; then `less`-ordered by value.
template <class T>
std::weak_ordering compare_present_first(const std::optional<T>& a, const std::optional<T>& b) {
  if (a && b) return *a <=> *b;
  if (a.has_value() == b.has_value()) return std::weak_ordering::equivalent;
  return a ? std::weak_ordering::less : std::weak_ordering::greater;
}

std::optional<TimestampDuration> average_latency(const BucketEntrySnapshot& entry) {
  if (!entry.peer_stats.latency) return std::nullopt;
  return entry.peer_stats.latency->average;
}

std::optional<TimestampDuration> tm90_latency(const BucketEntrySnapshot& entry) {
  if (!entry.peer_stats.latency) return std::nullopt;
  return entry.peer_stats.latency->tm90;
}

bool has_id_of_kind(const BucketEntrySnapshot& entry, CryptoKind kind) {
  return entry.node_ids.typed_group_contains_kind(kind);
}

}  // namespace

bool passes_filters(const EntryFilters& filters, const Snapshot& entry, Timestamp cur_ts) {
  return std::all_of(filters.begin(), filters.end(), [&](const EntryFilter& f) { return f(entry, cur_ts); });
}

EntryFilter filter_crypto_kind(CryptoKind kind) {
  return [kind](const Snapshot& entry, Timestamp) {
    if (!entry) return kind == kCryptoKindLMK0;
    return has_id_of_kind(*entry, kind);
  };
}

EntryFilter filter_not_own_node() {
  return [](const Snapshot& entry, Timestamp) { return entry != nullptr; };
}

EntryFilter filter_in_routing_domain(RoutingDomainSet domains) {
  return [domains](const Snapshot& entry, Timestamp) {
    if (!entry) return false;
    for (const auto& [domain, info] : entry->domains)
      if (info.peer_info && domains.contains(domain)) return true;
    return false;
  };
}

std::weak_ordering compare_closest(const Snapshot& a, const Snapshot& b, const HashCoordinate& target,
                                   const std::optional<NodeId>& own_id) {
  if (!a && !b) return std::weak_ordering::equivalent;
  if (auto c = compare_reliability(a, b); c != 0) return c;
  auto distance_of = [&](const Snapshot& s) {
    if (!s) return hash_coordinate_distance(unwrap_or_log(own_id).bytes(), target.bytes());
    const std::optional<NodeId> id = s->node_ids.typed_group_get(target.kind());
    return hash_coordinate_distance(unwrap_or_log(id).bytes(), target.bytes());
  };
  return distance_of(a) <=> distance_of(b);
}

std::weak_ordering compare_fastest(const Snapshot& a, const Snapshot& b) {
  if (!a || !b) {
    if (!a && !b) return std::weak_ordering::equivalent;
    return a ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (auto c = compare_reliability(a, b); c != 0) return c;
  return compare_present_first(average_latency(*a), average_latency(*b));
}

uint32_t random_fast_node_choices(std::size_t count, float percentile) {
  if (count == 0) return 0;
  const float x = static_cast<float>(count - 1) * (100.0f - percentile) / 100.0f;
  // Negative or not a number: the best entry alone.
  if (!(x >= 0.0f)) return 1;
  if (x >= static_cast<float>(count)) return static_cast<uint32_t>(count);
  return static_cast<uint32_t>(x) + 1;
}

NodeRef snapshot_node_ref(const Snapshot& entry, SourceLocation location) {
  return unwrap_or_log(entry ? std::optional<NodeRef>(entry->node_ref) : std::nullopt, location);
}

SharedPeerInfo snapshot_peer_info(const BucketEntrySnapshot& entry, RoutingDomain domain) {
  auto it = entry.domains.find(domain);
  return it == entry.domains.end() ? nullptr : it->second.peer_info;
}

SharedPeerInfo signed_peer_info_with_capabilities(const BucketEntrySnapshot& entry, RoutingDomain domain,
                                                  const std::vector<Capability>& required) {
  SharedPeerInfo info = snapshot_peer_info(entry, domain);
  if (!info || info->signatures().empty()) return nullptr;
  if (!info->node_info().has_all_capabilities(required)) return nullptr;
  return info;
}

}  // namespace get_nodes

using get_nodes::Snapshot;

std::vector<Snapshot> RoutingTable::find_closest_snapshots(std::size_t node_count, const HashCoordinate& coordinate,
                                                           get_nodes::EntryFilters filters) const {
  const Timestamp cur_ts = raw_timestamp();
  filters.push_front(get_nodes::filter_crypto_kind(coordinate.kind()));
  const auto entries = get_entries_with_min_state(cur_ts, BucketEntryState::Initial);

  std::vector<Snapshot> candidates;
  candidates.reserve(entries->entries.size() + 1);
  const bool own_is_candidate = get_nodes::passes_filters(filters, nullptr, cur_ts);
  for (const Snapshot& entry : entries->entries)
    if (get_nodes::passes_filters(filters, entry, cur_ts)) candidates.push_back(entry);
  if (own_is_candidate) candidates.push_back(nullptr);

  // The own id is read only when the node itself takes part (its kind is
  // then LMK0, which the node always holds).
  const std::optional<NodeId> own_id = own_is_candidate ? std::optional<NodeId>(node_id(coordinate.kind()))
                                                        : std::nullopt;
  std::sort(candidates.begin(), candidates.end(), [&](const Snapshot& a, const Snapshot& b) {
    return get_nodes::compare_closest(a, b, coordinate, own_id) < 0;
  });
  if (candidates.size() > node_count) candidates.resize(node_count);
  core_log(log::Level::Trace, "rtab", log_key(),
           [&] { return ">> find_closest_nodes: node count = " + std::to_string(candidates.size()); });
  return candidates;
}

std::vector<Snapshot> RoutingTable::find_fastest_snapshots(std::size_t node_count,
                                                           get_nodes::EntryFilters filters) const {
  const Timestamp cur_ts = raw_timestamp();
  filters.push_front(get_nodes::filter_not_own_node());
  const auto entries = get_entries_with_min_state(cur_ts, BucketEntryState::Initial);

  std::vector<Snapshot> candidates;
  candidates.reserve(entries->entries.size());
  for (const Snapshot& entry : entries->entries)
    if (get_nodes::passes_filters(filters, entry, cur_ts)) candidates.push_back(entry);
  std::sort(candidates.begin(), candidates.end(),
            [](const Snapshot& a, const Snapshot& b) { return get_nodes::compare_fastest(a, b) < 0; });
  if (candidates.size() > node_count) candidates.resize(node_count);
  return candidates;
}

std::vector<NodeRef> RoutingTable::find_fastest_nodes_for_address_detection(RoutingDomain domain,
                                                                            std::size_t node_count,
                                                                            get_nodes::EntryFilters filters) const {
  if (domain == RoutingDomain::LocalNetwork) {
    core_log(log::Level::Error, "rtab", log_key(), "LocalNetwork is not a valid non-local RoutingDomain");
    return {};
  }
  filters.push_front(get_nodes::filter_in_routing_domain(RoutingDomainSet{domain}));
  return find_fastest_nodes(node_count, std::move(filters),
                            [](const Snapshot& s) { return get_nodes::snapshot_node_ref(s); });
}

std::optional<NodeRef> RoutingTable::find_random_fast_node(const EntriesWithMinState& entries,
                                                           const get_nodes::EntryFilter& filter, float percentile,
                                                           const std::function<uint32_t()>& draw) {
  std::vector<Snapshot> kept;
  for (const Snapshot& entry : entries.entries)
    if (entry && filter(entry, entries.timestamp)) kept.push_back(entry);
  if (kept.empty()) return std::nullopt;
  std::sort(kept.begin(), kept.end(), [](const Snapshot& a, const Snapshot& b) {
    if (a->state_reason.state() != b->state_reason.state()) return a->state_reason.state() > b->state_reason.state();
    return get_nodes::compare_present_first(get_nodes::tm90_latency(*a), get_nodes::tm90_latency(*b)) < 0;
  });
  const uint32_t k = get_nodes::random_fast_node_choices(kept.size(), percentile);
  const uint32_t r = draw ? draw() : random_u32();
  return kept[r % k]->node_ref;
}

std::vector<std::optional<FilteredNodeRef>> RoutingTable::closest_entry_per_target(
    RoutingDomain domain, const std::vector<HashCoordinate>& targets, const std::vector<Capability>& required,
    const EntriesWithMinState& entries) {
  if (targets.empty()) return {};
  const CryptoKind kind = targets.front().kind();
  std::vector<Snapshot> usable;
  for (const Snapshot& entry : entries.entries) {
    if (!entry || !entry->node_ids.typed_group_contains_kind(kind)) continue;
    const SharedPeerInfo info = get_nodes::snapshot_peer_info(*entry, domain);
    if (!info || !info->node_info().has_all_capabilities(required)) continue;
    usable.push_back(entry);
  }

  std::vector<std::optional<FilteredNodeRef>> out;
  out.reserve(targets.size());
  const NodeRefFilter only_domain{RoutingDomainSet{domain}, DialInfoFilter::all()};
  for (const HashCoordinate& target : targets) {
    const Snapshot* best = nullptr;
    std::optional<HashDistance> best_distance;
    for (const Snapshot& entry : usable) {
      const HashDistance d =
          hash_coordinate_distance(unwrap_or_log(entry->node_ids.typed_group_get(kind)).bytes(), target.bytes());
      const bool reliable = entry->state_reason.state() == BucketEntryState::Reliable;
      const bool best_reliable = best && (*best)->state_reason.state() == BucketEntryState::Reliable;
      if (!best || (reliable && !best_reliable) || (reliable == best_reliable && d < *best_distance)) {
        best = &entry;
        best_distance = d;
      }
    }
    if (best)
      out.emplace_back(FilteredNodeRef((*best)->node_ref, only_domain));
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

}  // namespace lumerk
