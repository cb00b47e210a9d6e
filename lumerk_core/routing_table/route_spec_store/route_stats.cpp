#include "lumerk_core/routing_table/route_spec_store/route_stats.h"

#include <algorithm>
#include <limits>

namespace lumerk {

namespace {

TimestampDuration route_stats_elapsed(Timestamp now, Timestamp then) { return now > then ? now - then : 0; }

TimestampDuration route_stats_saturating_add(TimestampDuration a, TimestampDuration b) {
  return a > std::numeric_limits<TimestampDuration>::max() - b ? std::numeric_limits<TimestampDuration>::max() : a + b;
}

}  // namespace

bool RouteOrderingStats::is_healthy(Timestamp now) const {
  return lost_answer_targets.empty() && failed_to_send == 0 && failed_tests == 0 && last_seen_ts &&
         route_stats_elapsed(now, *last_seen_ts) <= kRouteReliableWindowUs;
}

std::optional<Timestamp> latest_timestamp_in_map(const RouteOrderingStatsMap& map) {
  std::optional<Timestamp> latest;
  for (const auto& [o, s] : map)
    if (s.last_seen_ts && (!latest || *s.last_seen_ts > *latest)) latest = s.last_seen_ts;
  return latest;
}

RouteStats RouteStats::from_snapshot(const RouteSetSpecDetailStats& saved) {
  RouteStats out(saved.created_ts);
  out.transfer_ = saved.transfer;
  out.latency_ = saved.latency;
  out.load_answer_by_ordering(saved.answer_by_ordering);
  return out;
}

RouteStats RouteStats::clone() const {
  RouteStats out(created_ts_);
  out.latency_stats_accounting_ = latency_stats_accounting_;
  out.transfer_stats_accounting_ = transfer_stats_accounting_;
  for (const auto& [key, value] : per_route_stats_) out.per_route_stats_.insert(key, value);
  out.by_ordering_ = by_ordering_;
  out.transfer_ = transfer_;
  out.latency_ = latency_;
  return out;
}

PerRouteStats& RouteStats::paired(const PublicKey& key) {
  // Evicting first keeps the map at its capacity.
  if (!per_route_stats_.contains(key)) per_route_stats_.trim_to(kRoutePairedStatsCapacity - 1);
  return per_route_stats_.get_or_insert(key);
}

const RouteOrderingStats* RouteStats::ordering_stats(SequenceOrdering o) const {
  auto it = by_ordering_.find(o);
  return it == by_ordering_.end() ? nullptr : &it->second;
}

void RouteStats::record_question_sent(SequenceOrdering o, Timestamp ts, ByteCount bytes) {
  RouteOrderingStats& e = entry(o);
  e.last_sent_ts = ts;
  e.failed_to_send = 0;
  transfer_stats_accounting_.current_transfer.up += bytes;
}

void RouteStats::record_send_failed(SequenceOrdering o) { entry(o).failed_to_send += 1; }

void RouteStats::record_question_received(SequenceOrdering o, Timestamp ts, ByteCount bytes,
                                          const std::optional<PublicKey>& own_route_key) {
  RouteOrderingStats& e = entry(o);
  e.last_seen_ts = ts;
  e.last_question_rcvd_ts = ts;
  e.answer_stats_accounting.record_question(ts);
  transfer_stats_accounting_.current_transfer.down += bytes;
  if (own_route_key) paired(*own_route_key).transfer_accounting.current_transfer.down += bytes;
}

void RouteStats::record_answer_received_allocated(std::optional<SequenceOrdering> o, Timestamp recv_ts, ByteCount bytes,
                                                  TimestampDuration& own_latency_sum) {
  if (o) {
    RouteOrderingStats& e = entry(*o);
    e.last_seen_ts = recv_ts;
    e.last_answer_ts = recv_ts;
    e.answer_stats_accounting.record_answer(recv_ts);
    e.lost_answer_targets.clear();
    transfer_stats_accounting_.current_transfer.down += bytes;
  }
  own_latency_sum = route_stats_saturating_add(own_latency_sum, latency_.average);
}

void RouteStats::record_answer_received_remote(std::optional<SequenceOrdering> o, Timestamp recv_ts, ByteCount bytes,
                                               TimestampDuration round_trip, TimestampDuration own_latency_sum) {
  TimestampDuration unused = 0;
  record_answer_received_allocated(o, recv_ts, bytes, unused);
  record_latency(round_trip > own_latency_sum ? round_trip - own_latency_sum : 0);
}

void RouteStats::record_round_trip(const PublicKey& own_route_key, TimestampDuration round_trip, ByteCount bytes) {
  PerRouteStats& p = paired(own_route_key);
  p.round_trip = p.round_trip_accounting.record_latency(round_trip);
  p.transfer_accounting.current_transfer.down += bytes;
}

void RouteStats::record_transfer_sent(const PublicKey& own_route_key, ByteCount bytes) {
  paired(own_route_key).transfer_accounting.current_transfer.up += bytes;
}

void RouteStats::record_latency(TimestampDuration latency) {
  latency_ = latency_stats_accounting_.record_latency(latency);
}

void RouteStats::record_lost_answer(SequenceOrdering o, const PublicKey& target, Timestamp now) {
  RouteOrderingStats& e = entry(o);
  e.answer_stats_accounting.record_lost_answer(now);
  e.lost_answer_targets[target] += 1;
}

void RouteStats::record_tested(SequenceOrderingSet orderings, Timestamp ts) {
  for (SequenceOrdering o : kSequenceOrderings)
    if (orderings.contains(o)) entry(o).last_tested_ts = ts;
}

void RouteStats::record_test_passed(SequenceOrdering o, Timestamp ts) {
  RouteOrderingStats& e = entry(o);
  e.last_seen_ts = ts;
  e.failed_to_send = 0;
  e.failed_tests = 0;
  e.lost_answer_targets.clear();
}

void RouteStats::record_test_failed(SequenceOrdering o) { entry(o).failed_tests += 1; }

void RouteStats::roll_transfers(Timestamp last_ts, Timestamp cur_ts) {
  transfer_stats_accounting_.roll_transfers(last_ts, cur_ts, transfer_);
  per_route_stats_.for_each_mut(
      [&](const PublicKey&, PerRouteStats& p) { p.transfer_accounting.roll_transfers(last_ts, cur_ts, p.transfer); });
}

void RouteStats::update_answer_stats(Timestamp cur_ts) {
  for (auto& [o, e] : by_ordering_) e.answer_stats = e.answer_stats_accounting.roll_answers(cur_ts);
}

void RouteStats::reset_answer_stats() {
  by_ordering_.clear();
  per_route_stats_.clear();
}

bool RouteStats::is_dead(SequenceOrderingSet orderings) const {
  if (orderings.empty() || by_ordering_.empty()) return false;
  for (SequenceOrdering o : kSequenceOrderings) {
    if (!orderings.contains(o)) continue;
    const RouteOrderingStats* e = ordering_stats(o);
    if (!e || e->is_open()) return false;
  }
  return true;
}

RouteDeadReason RouteStats::dead_reason() const {
  RouteDeadReason reason = RouteDeadReason::NotDead;
  for (const auto& [o, e] : by_ordering_) {
    if (e.failed_to_send != 0 || e.failed_tests != 0)
      reason = RouteDeadReason::FailedToSend;
    else if (e.lost_answer_targets.size() >= kRouteDeadLostTargets)
      reason = RouteDeadReason::LostAnswers;
    else
      return RouteDeadReason::NotDead;
  }
  return reason;
}

bool RouteStats::is_reliable(SequenceOrdering o, Timestamp now) const {
  const RouteOrderingStats* e = ordering_stats(o);
  return e && e->is_healthy(now);
}

std::optional<PublicKey> RouteStats::needs_testing(Timestamp now, const PublicKey& key) const {
  if (is_reliable(SequenceOrdering::Unordered, now) && is_reliable(SequenceOrdering::Ordered, now)) return std::nullopt;
  return key;
}

SequenceOrderingSet RouteStats::orderings_needing_test(SequenceOrderingSet orderings, Timestamp now) const {
  SequenceOrderingSet out;
  for (SequenceOrdering o : kSequenceOrderings) {
    if (!orderings.contains(o)) continue;
    const RouteOrderingStats* e = ordering_stats(o);
    if (!e || !e->last_tested_ts || route_stats_elapsed(now, *e->last_tested_ts) >= kRouteTestIntervalUs) out.insert(o);
  }
  return out;
}

void RouteStats::classify_for_testing(SequenceOrderingSet orderings, Timestamp now, const RouteTestFacts& route,
                                      const RouteId& id, RouteTestLists& lists) const {
  const bool all_reliable = std::all_of(kSequenceOrderings.begin(), kSequenceOrderings.end(), [&](SequenceOrdering o) {
    return !orderings.contains(o) || is_reliable(o, now);
  });
  if (all_reliable) return;
  if (route.published || !ever_known_valid()) {
    lists.must_test.push_back(id);
    return;
  }
  if (!route.automatic) return;
  if (route.hop_count == lists.first_hop_count)
    lists.first_hop_count_routes.emplace_back(id, latency_.average);
  else if (route.hop_count == lists.second_hop_count)
    lists.second_hop_count_routes.emplace_back(id, latency_.average);
  else
    lists.expired.push_back(id);
}

bool RouteStats::usable_for_sequencing(bool dead, SequenceOrderingSet orderings, Sequencing sequencing) const {
  if (dead) return false;
  const auto open = [&](SequenceOrdering o) {
    if (!orderings.contains(o)) return false;
    const RouteOrderingStats* e = ordering_stats(o);
    return !e || e->is_open();
  };
  if (sequencing == Sequencing::EnsureOrdered) return open(SequenceOrdering::Ordered);
  return std::any_of(kSequenceOrderings.begin(), kSequenceOrderings.end(), open);
}

void RouteStats::save_answer_by_ordering(RouteSetSpecDetailStats& saved) const {
  std::vector<std::pair<SequenceOrdering, AnswerStats>> pairs;
  pairs.reserve(by_ordering_.size());
  for (const auto& [o, e] : by_ordering_) pairs.emplace_back(o, e.answer_stats);
  saved.answer_by_ordering = std::move(pairs);
}

void RouteStats::load_answer_by_ordering(const std::vector<std::pair<SequenceOrdering, AnswerStats>>& pairs) {
  for (const auto& [o, stats] : pairs) {
    RouteOrderingStats& e = entry(o);
    e.answer_stats_accounting = AnswerStatsAccounting{};
    e.answer_stats = stats;
  }
}

bool latency_ranks_before(TimestampDuration a, TimestampDuration b) {
  if ((a == 0) != (b == 0)) return b == 0;
  return a < b;
}

void record_routed_answer(const AnsweredRoutes& routes, std::optional<SequenceOrdering> ordering, Timestamp send_ts,
                          Timestamp recv_ts, ByteCount bytes) {
  const TimestampDuration round_trip = recv_ts > send_ts ? recv_ts - send_ts : 0;
  TimestampDuration own_latency_sum = 0;
  // A reply route that is the safety route itself counts once.
  const bool reply_is_safety =
      routes.reply_route == routes.safety_route ||
      (routes.reply_route_key && routes.safety_route_key && *routes.reply_route_key == *routes.safety_route_key);
  GuardedRouteStats* reply = reply_is_safety ? nullptr : routes.reply_route;

  if (routes.remote_route) {
    const std::optional<PublicKey>& own_key = routes.reply_route && routes.reply_route_key ? routes.reply_route_key
                                                                                           : routes.safety_route_key;
    if ((routes.reply_route || routes.safety_route) && own_key)
      routes.remote_route->write([&](RouteStats& s) { s.record_round_trip(*own_key, round_trip, bytes); });
  }
  for (GuardedRouteStats* own : {routes.safety_route, reply}) {
    if (!own) continue;
    own->write([&](RouteStats& s) { s.record_answer_received_allocated(ordering, recv_ts, bytes, own_latency_sum); });
  }
  if (routes.remote_route) {
    routes.remote_route->write(
        [&](RouteStats& s) { s.record_answer_received_remote(ordering, recv_ts, bytes, round_trip, own_latency_sum); });
    return;
  }
  for (GuardedRouteStats* own : {routes.safety_route, reply}) {
    if (!own) continue;
    own->write([&](RouteStats& s) { s.record_latency(round_trip / 2); });
  }
}

}  // namespace lumerk
