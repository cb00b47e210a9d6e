// The route store's walks for private route management: classification and
// expiry of the allocated routes, keepalive candidates, the class counts
// and the remote routes due for a test.
#include "lumerk_core/routing_table/route_spec_store/route_management.h"

#include <algorithm>
#include <tuple>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"

namespace lumerk {

namespace {

constexpr std::string_view kRouteManagementLog = "rtab";

// One allocated route as the management walks visit it.
struct ManagedRoute {
  std::size_t hop_count;
  TimestampDuration latency;
  RouteId id;
  const AllocatedRouteInfo* info;
};

bool route_in_use(const AllocatedRouteInfo& info) {
  if (info.in_use.load() != 0) return true;
  for (const auto& [key, count] : info.in_use_by_key)
    if (count.load() != 0) return true;
  return false;
}

// The allocated routes in walk order; call under the cache lock.
std::vector<ManagedRoute> managed_routes_in_walk_order(const RouteSpecStoreCache& cache) {
  std::vector<ManagedRoute> out;
  cache.for_each_route(
      [&](const RouteId& id, const AllocatedRouteInfo& info) {
        const TimestampDuration latency = info.stats.read([](const RouteStats& s) { return s.latency().average; });
        out.push_back({info.hop_node_refs.size(), latency, id, &info});
      },
      [](const RouteId&, const RemotePrivateRouteInfo&) {});
  std::sort(out.begin(), out.end(), [](const ManagedRoute& a, const ManagedRoute& b) {
    return std::tie(a.hop_count, a.latency, a.id) < std::tie(b.hop_count, b.latency, b.id);
  });
  return out;
}

// Ascending latency, none measured (0) last, ties by id.
void sort_candidates_fastest_first(std::vector<std::pair<RouteId, TimestampDuration>>& candidates) {
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return latency_ranks_before(a.second, b.second);
    return a.first < b.first;
  });
}

// The first `keep` candidates to `test`, the rest to `expired`.
void split_candidates(const std::vector<std::pair<RouteId, TimestampDuration>>& candidates, std::size_t keep,
                      std::vector<RouteId>& test, std::vector<RouteId>& expired) {
  for (std::size_t i = 0; i < candidates.size(); ++i) (i < keep ? test : expired).push_back(candidates[i].first);
}

}  // namespace

RouteHopClasses RouteHopClasses::of(const RouteHopCounts& counts) {
  RouteHopClasses out;
  out.short_hop_count = counts.default_route_hop_count;
  out.long_hop_count =
      std::max(counts.default_route_hop_count, std::min(counts.widening_limit(), kMaxInboundRouteHopCount));
  return out;
}

RouteTestLists RouteSpecStore::classify_allocated_routes(Timestamp cur_ts) const {
  const RouteHopClasses classes = route_hop_classes();
  RouteTestLists lists;
  lists.first_hop_count = classes.short_hop_count;
  lists.second_hop_count = classes.long_hop_count;
  std::shared_lock lock(cache_mutex_);
  for (const ManagedRoute& route : managed_routes_in_walk_order(*cache_)) {
    const AllocatedRouteInfo& info = *route.info;
    if (info.dead.load()) {
      if (!route_in_use(info)) lists.expired.push_back(route.id);
      continue;
    }
    const RouteTestFacts facts{info.published.load(), info.automatic, route.hop_count};
    info.stats.read(
        [&](const RouteStats& s) { s.classify_for_testing(info.orderings, cur_ts, facts, route.id, lists); });
  }
  return lists;
}

std::vector<RouteId> RouteSpecStore::expire_and_select_routes_to_test(Timestamp cur_ts) {
  RouteTestLists lists = classify_allocated_routes(cur_ts);
  sort_candidates_fastest_first(lists.first_hop_count_routes);
  sort_candidates_fastest_first(lists.second_hop_count_routes);
  std::vector<RouteId> test = std::move(lists.must_test);
  std::vector<RouteId> expired = std::move(lists.expired);
  std::vector<RouteId> expired_candidates;
  split_candidates(lists.first_hop_count_routes, kKeptStaleRoutesPerClass, test, expired_candidates);
  split_candidates(lists.second_hop_count_routes, kKeptStaleRoutesPerClass, test, expired_candidates);
  expired.insert(expired.end(), expired_candidates.begin(), expired_candidates.end());
  for (const RouteId& id : expired) {
    core_log(log::Level::Debug, kRouteManagementLog, log_key_, [&] { return "Expired route: " + id.to_string(); });
    (void)release_route(id);
  }
  return test;
}

std::vector<RouteKeepaliveCandidate> RouteSpecStore::keepalive_candidates(Timestamp cur_ts) const {
  std::vector<RouteKeepaliveCandidate> out;
  std::shared_lock lock(cache_mutex_);
  for (const ManagedRoute& route : managed_routes_in_walk_order(*cache_)) {
    const AllocatedRouteInfo& info = *route.info;
    if (info.dead.load()) continue;
    const SequenceOrderingSet due =
        info.stats.read([&](const RouteStats& s) { return s.orderings_needing_test(info.orderings, cur_ts); });
    if (!due.empty()) out.push_back({route.id, due});
  }
  return out;
}

namespace {

template <class Counted>
RouteClassCounts count_routes_per_class(const RouteSpecStoreCache& cache, const RouteHopClasses& classes,
                                        Counted&& counted) {
  RouteClassCounts out;
  cache.for_each_route(
      [&](const RouteId&, const AllocatedRouteInfo& info) {
        if (!counted(info)) return;
        const std::size_t hops = info.hop_node_refs.size();
        if (hops == classes.short_hop_count)
          ++out.short_count;
        else if (hops == classes.long_hop_count)
          ++out.long_count;
      },
      [](const RouteId&, const RemotePrivateRouteInfo&) {});
  return out;
}

}  // namespace

RouteClassCounts RouteSpecStore::count_unpublished_automatic_routes() const {
  const RouteHopClasses classes = route_hop_classes();
  std::shared_lock lock(cache_mutex_);
  return count_routes_per_class(
      *cache_, classes, [](const AllocatedRouteInfo& info) { return info.automatic && !info.published.load(); });
}

RouteClassCounts RouteSpecStore::count_answered_automatic_routes() const {
  const RouteHopClasses classes = route_hop_classes();
  std::shared_lock lock(cache_mutex_);
  return count_routes_per_class(*cache_, classes, [](const AllocatedRouteInfo& info) {
    return info.automatic && info.stats.read([](const RouteStats& s) { return s.ever_known_valid(); });
  });
}

// A remote route is tested with one sequencing, so its test can make only
// one of its two orderings reliable: without the 10 s between tests, a
// route that is not reliable in both would be tested on every pass of the
// task, once a second, by every node that holds it (each node that answers
// a routed question holds the asker's reply route).
std::vector<RouteId> RouteSpecStore::remote_routes_to_test(Timestamp cur_ts) const {
  const Timestamp walk_ts = now();
  std::vector<RouteId> out;
  std::shared_lock lock(cache_mutex_);
  std::vector<RouteId> recent;
  cache_->for_each_route([](const RouteId&, const AllocatedRouteInfo&) {},
                         [&](const RouteId& id, const RemotePrivateRouteInfo& info) {
                           const Timestamp last_used = info.last_used_ts.load();
                           if (last_used > walk_ts || walk_ts - last_used < kRemoteRouteTestWindowUs)
                             recent.push_back(id);
                         });
  for (const RouteId& id : recent) {
    const SharedRemotePrivateRouteInfo info = cache_->peek_remote_route(walk_ts, id);
    if (!info) continue;
    const bool due = info->stats.read([&](const RouteStats& s) {
      if (s.is_reliable(SequenceOrdering::Unordered, cur_ts) && s.is_reliable(SequenceOrdering::Ordered, cur_ts))
        return false;
      const SequenceOrderingSet both{SequenceOrdering::Unordered, SequenceOrdering::Ordered};
      return !s.orderings_needing_test(both, cur_ts).empty();
    });
    if (due) out.push_back(id);
  }
  return out;
}

}  // namespace lumerk
