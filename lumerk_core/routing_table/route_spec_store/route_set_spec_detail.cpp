#include "lumerk_core/routing_table/route_spec_store/route_set_spec_detail.h"

#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

std::string RouteSpecDetail::debug_text() const {
  std::string out = "RouteSpecDetail { secret_key: " + secret_key.masked_text() + ", hops: [";
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (i != 0) out += ", ";
    out += hops[i].to_string();
  }
  return out + "] }";
}

RouteSetSpecDetail::RouteSetSpecDetail(RouteSpecDetailMap route_set, DirectionSet directions, Stability stability,
                                       SequenceOrderingSet orderings, bool automatic, RouteSetSpecDetailStats stats)
    : route_set_(std::move(route_set)),
      directions_(directions),
      stability_(stability),
      orderings_(orderings),
      automatic_(automatic),
      stats_(std::make_unique<LockedStats>()) {
  stats_->stats = std::move(stats);
}

APIResult<RouteSetSpecDetail> RouteSetSpecDetail::create(RouteSpecDetailMap route_set, DirectionSet directions,
                                                         Stability stability, SequenceOrderingSet orderings,
                                                         bool automatic) {
  if (route_set.empty()) return err(LumerkAPIError::missing_argument("route set is empty", "route_set"));
  if (directions.empty()) return err(LumerkAPIError::missing_argument("directions is empty", "directions"));
  if (orderings.empty()) return err(LumerkAPIError::missing_argument("orderings is empty", "orderings"));
  return RouteSetSpecDetail(std::move(route_set), directions, stability, orderings, automatic, {});
}

RouteSetSpecDetail RouteSetSpecDetail::restore(RouteSpecDetailMap route_set, DirectionSet directions,
                                               Stability stability, SequenceOrderingSet orderings, bool automatic,
                                               RouteSetSpecDetailStats stats) {
  return RouteSetSpecDetail(std::move(route_set), directions, stability, orderings, automatic, std::move(stats));
}

std::vector<PublicKey> RouteSetSpecDetail::public_keys() const {
  std::vector<PublicKey> out;
  out.reserve(route_set_.size());
  for (const auto& [key, detail] : route_set_) out.push_back(key);
  return out;
}

std::size_t RouteSetSpecDetail::hop_count() const {
  return route_set_.empty() ? 0 : route_set_.begin()->second.hops.size();
}

std::optional<std::vector<NodeRef>> RouteSetSpecDetail::hop_node_refs(const RoutingTable& routing_table) const {
  for (const auto& [key, detail] : route_set_) {
    std::vector<NodeRef> refs;
    refs.reserve(detail.hops.size());
    for (const NodeId& hop : detail.hops) {
      auto found = routing_table.lookup_node_ref(hop);
      if (!found || !*found) break;
      refs.push_back(std::move(**found));
    }
    if (refs.size() == detail.hops.size()) return refs;
  }
  return std::nullopt;
}

RouteSetSpecDetailStats RouteSetSpecDetail::stats() const {
  std::shared_lock lock(stats_->mutex);
  return stats_->stats;
}

void RouteSetSpecDetail::save_answer_by_ordering(const RouteStats& live) const {
  std::unique_lock lock(stats_->mutex);
  live.save_answer_by_ordering(stats_->stats);
}

void RouteSetSpecDetail::copy_latency(const RouteStats& live) const {
  std::unique_lock lock(stats_->mutex);
  live.copy_latency(stats_->stats);
}

void RouteSetSpecDetail::copy_transfer(const RouteStats& live) const {
  std::unique_lock lock(stats_->mutex);
  live.copy_transfer(stats_->stats);
}

RouteStats RouteSetSpecDetail::live_stats() const {
  std::shared_lock lock(stats_->mutex);
  return RouteStats::from_snapshot(stats_->stats);
}

std::string RouteSetSpecDetail::debug_text() const {
  std::string out = "RouteSetSpecDetail { route_set: {";
  bool first = true;
  for (const auto& [key, detail] : route_set_) {
    if (!first) out += ", ";
    first = false;
    out += key.to_string() + ": " + detail.debug_text();
  }
  out += "}, directions: " + to_string(directions_) + ", stability: " + std::string(to_string(stability_)) +
         ", orderings: " + to_string(orderings_) + ", automatic: " + (automatic_ ? "true" : "false") + " }";
  return out;
}

}  // namespace lumerk
