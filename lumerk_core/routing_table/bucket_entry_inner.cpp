#include "lumerk_core/routing_table/bucket_entry_inner.h"

#include <algorithm>

#include "lumerk_tools/log.h"

namespace lumerk {

namespace {

constexpr std::string_view kStateTarget = "rtab::state::node";

// Failures or losses that count as many for an ordering: a stream
// transport fails outright, a datagram may just have been dropped.
constexpr uint32_t send_failure_limit(SequenceOrdering o) { return o == SequenceOrdering::Ordered ? 3 : 9; }
constexpr uint32_t lost_question_limit(SequenceOrdering o) { return o == SequenceOrdering::Ordered ? 1 : 3; }

}  // namespace

BucketEntryInner::BucketEntryInner(NodeId node_id, Timestamp time_added, OfflineDurationSource offline_duration)
    : node_ids_(NodeIdGroup::typed_group_from_value(node_id)),
      best_node_id_(std::move(node_id)),
      time_added_(time_added),
      offline_duration_(std::move(offline_duration)) {}

template <class Update>
void BucketEntryInner::at_all_levels(TransportKey key, Update&& update) {
  update(rpc_stats_);
  update(per_ordering_[key.sequence_ordering()]);
  update(per_transport_[key]);
}

void BucketEntryInner::message_sent(Timestamp ts, ByteCount bytes, bool is_question, TransportKey key) {
  at_all_levels(key, [&](RPCStats& s) {
    s.messages_sent += 1;
    s.failed_to_send = 0;
    s.unreachable = 0;
    if (is_question) s.last_question_ts = ts;
  });
  transfer_accounting_.current_transfer.up += bytes;
}

void BucketEntryInner::send_failed(Timestamp ts, bool is_question, TransportKey key) {
  at_all_levels(key, [&](RPCStats& s) {
    if (is_question) s.last_question_ts = ts;
    s.failed_to_send += 1;
    s.unreachable = 0;
  });
}

void BucketEntryInner::message_received(Timestamp ts, ByteCount bytes, TransportKey key) {
  at_all_levels(key, [&](RPCStats& s) {
    s.messages_rcvd += 1;
    s.last_seen_ts = ts;
    s.unreachable = 0;
  });
  transfer_accounting_.current_transfer.down += bytes;
}

void BucketEntryInner::answer_received(Timestamp send_ts, Timestamp recv_ts, ByteCount bytes, TransportKey key) {
  transfer_accounting_.current_transfer.down += bytes;
  peer_stats_.latency = latency_accounting_.record_latency(saturating_time_sub(recv_ts, send_ts));
  at_all_levels(key, [&](RPCStats& s) {
    s.messages_rcvd += 1;
    s.last_seen_ts = recv_ts;
    if (!s.first_steady_answer_ts) s.first_steady_answer_ts = recv_ts;
    s.first_steady_lost_question_ts.reset();
    s.recent_lost_questions = 0;
    s.unreachable = 0;
  });
}

void BucketEntryInner::question_lost(Timestamp now, TransportKey key) {
  at_all_levels(key, [&](RPCStats& s) {
    s.first_steady_answer_ts.reset();
    if (!s.first_steady_lost_question_ts) s.first_steady_lost_question_ts = now;
    s.recent_lost_questions += 1;
  });
}

void BucketEntryInner::record_node_unreachable() {
  rpc_stats_.unreachable += 1;
  rpc_stats_.first_steady_answer_ts.reset();
}

PerRouteStats& BucketEntryInner::route_stats(const RouteId& route) {
  // A new route makes room first, so the least recently used one goes.
  if (!per_route_stats_.contains(route)) per_route_stats_.trim_to(kMaxRouteStats - 1);
  return per_route_stats_.get_or_insert(route);
}

void BucketEntryInner::record_route_bytes_sent(const RouteId& route, ByteCount bytes) {
  route_stats(route).transfer_accounting.current_transfer.up += bytes;
}

PerRouteStats& BucketEntryInner::record_route_bytes_received(const RouteId& route, ByteCount bytes) {
  PerRouteStats& stats = route_stats(route);
  stats.transfer_accounting.current_transfer.down += bytes;
  return stats;
}

void BucketEntryInner::record_route_answer(const RouteId& route, TimestampDuration latency, ByteCount bytes) {
  PerRouteStats& stats = record_route_bytes_received(route, bytes);
  stats.round_trip = stats.round_trip_accounting.record_latency(latency);
}

void BucketEntryInner::roll_transfers(Timestamp last_ts, Timestamp cur_ts) {
  transfer_accounting_.roll_transfers(last_ts, cur_ts, peer_stats_.transfer);
  per_route_stats_.for_each_mut([&](const RouteId&, PerRouteStats& s) {
    s.transfer_accounting.roll_transfers(last_ts, cur_ts, s.transfer);
  });
}

TimestampDuration BucketEntryInner::offline_between(Timestamp start, Timestamp end) const {
  if (!offline_duration_ || end <= start) return 0;
  return offline_duration_(start, end);
}

BucketEntryStateReason BucketEntryInner::compute_state_reason(Timestamp cur_ts) const {
  using Reason = BucketEntryStateReason;
  auto any_ordering = [&](auto&& test) {
    return std::any_of(per_ordering_.begin(), per_ordering_.end(),
                       [&](const auto& entry) { return test(entry.first, entry.second); });
  };

  if (punishment_) return Reason::punished(*punishment_);
  if (rpc_stats_.unreachable >= kUnreachableDeadCount) return Reason::dead(BucketEntryDeadReason::ExcessiveUnreachable);
  if (any_ordering([](SequenceOrdering o, const RPCStats& s) { return s.failed_to_send >= send_failure_limit(o); }))
    return Reason::dead(BucketEntryDeadReason::ExcessiveSendFailures);
  if (per_transport_.empty()) {
    // Every event fills the per-transport and the per-ordering maps
    // together, so with no transport there is no ordering either and this
    // rule finds nothing; it stays for entries built another way.
    if (any_ordering([](SequenceOrdering o, const RPCStats& s) {
          return s.recent_lost_questions >= lost_question_limit(o);
        }))
      return Reason::dead(BucketEntryDeadReason::NeverSeenLostQuestions);
  } else if (any_ordering([&](SequenceOrdering, const RPCStats& s) {
               if (!s.first_steady_lost_question_ts) return false;
               const Timestamp since = *s.first_steady_lost_question_ts;
               const TimestampDuration lost_span =
                   saturating_time_sub(saturating_time_sub(cur_ts, since), offline_between(since, cur_ts));
               return lost_span >= kSteadySpan;
             })) {
    return Reason::dead(BucketEntryDeadReason::SteadyLostQuestions);
  }
  if (any_ordering([](SequenceOrdering, const RPCStats& s) { return s.failed_to_send != 0; }))
    return Reason::missing(BucketEntryMissingReason::FailedToSend);
  if (any_ordering(
          [](SequenceOrdering o, const RPCStats& s) { return s.recent_lost_questions >= lost_question_limit(o); }))
    return Reason::missing(BucketEntryMissingReason::LostQuestions);
  if (!any_ordering([](SequenceOrdering, const RPCStats& s) { return s.first_steady_answer_ts.has_value(); }))
    return Reason::initial();
  if (any_ordering([&](SequenceOrdering, const RPCStats& s) {
        if (!s.first_steady_answer_ts) return false;
        const Timestamp since = *s.first_steady_answer_ts;
        const TimestampDuration raw = saturating_time_sub(cur_ts, since);
        if (raw < kSteadySpan) return true;
        return saturating_time_sub(raw, offline_between(since, cur_ts)) < kSteadySpan;
      }))
    return Reason::unreliable();
  return Reason::reliable();
}

void BucketEntryInner::record_locked(Timestamp cur_ts, BucketEntryStateReason sr) const {
  if (auto change = state_stats_accounting_.record_state_reason(cur_ts, sr))
    log::debug(kStateTarget, best_node_id_.to_string() + ": " + change->to_text(true));
}

BucketEntryStateReason BucketEntryInner::state_reason(Timestamp cur_ts) const {
  std::lock_guard lock(state_stats_mutex_);
  const BucketEntryStateReason sr = compute_state_reason(cur_ts);
  record_locked(cur_ts, sr);
  return sr;
}

void BucketEntryInner::revive(Timestamp cur_ts) {
  std::lock_guard lock(state_stats_mutex_);
  const BucketEntryStateReason before = compute_state_reason(cur_ts);
  if (before.state() != BucketEntryState::Dead && before.state() != BucketEntryState::Missing) return;

  rpc_stats_.last_question_ts.reset();
  rpc_stats_.last_seen_ts.reset();
  rpc_stats_.first_steady_answer_ts.reset();
  rpc_stats_.first_steady_lost_question_ts.reset();
  rpc_stats_.failed_to_send = 0;
  rpc_stats_.unreachable = 0;
  per_ordering_.clear();
  per_transport_.clear();

  const BucketEntryStateReason after = compute_state_reason(cur_ts);
  record_locked(cur_ts, after);
  if (after.state() != BucketEntryState::Initial)
    log::error("rtab", "node was (" + before.to_text() + ") but is (" + after.to_text() +
                           ") after reviving: " + best_node_id_.to_string());
  log::debug(kStateTarget, "Node revived: " + best_node_id_.to_string());
}

void BucketEntryInner::publish_state_stats() {
  std::lock_guard lock(state_stats_mutex_);
  if (auto stats = state_stats_accounting_.take_last_stats()) state_stats_ = std::move(stats);
}

std::deque<StateReasonSpan> BucketEntryInner::state_reason_history() const {
  std::lock_guard lock(state_stats_mutex_);
  return state_stats_accounting_.rolling_state_reason_spans();
}

}  // namespace lumerk
