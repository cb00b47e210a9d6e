#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"

#include <algorithm>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/log.h"

namespace lumerk {

namespace {

constexpr std::string_view kStateTarget = "rtab::state::node";

// Failures or losses that count as many for an ordering: a stream
// transport fails outright, a datagram may just have been dropped.
constexpr uint32_t send_failure_limit(SequenceOrdering o) { return o == SequenceOrdering::Ordered ? 3 : 9; }
constexpr uint32_t lost_question_limit(SequenceOrdering o) { return o == SequenceOrdering::Ordered ? 1 : 3; }

// A node held Dead that is heard from again (a message or an answer) is
// revived before the event is recorded. Nothing questions, pings or
// searches through a Dead node, and the lost questions or failed sends that
// made it Dead may be on an ordering it is not heard on (TCP questions lost
// while the machine was starved, UDP answers since): such a node stayed
// Dead for good, and a node whose every entry had died stayed in need of
// bootstrap while its bootstrap peers answered it.
void revive_when_dead(BucketEntryInner& entry, Timestamp ts) {
  if (entry.compute_state_reason(ts).state() == BucketEntryState::Dead) entry.revive(ts);
}

}  // namespace

SharedBucketEntryContext BucketEntryContext::of(const LumerkComponentRegistry& registry,
                                                OfflineDurationSource offline_duration) {
  return std::make_shared<const BucketEntryContext>(
      BucketEntryContext{registry.downgrade(), std::string(registry.log_key()), std::move(offline_duration)});
}

BucketEntryInner::BucketEntryInner(SharedBucketEntryContext context, NodeId node_id, Timestamp time_added)
    : context_(std::move(context)),
      node_ids_(NodeIdGroup::typed_group_from_value(node_id)),
      best_node_id_(std::move(node_id)),
      time_added_(time_added) {}

BucketEntryInner::BucketEntryInner(NodeId node_id, Timestamp time_added, OfflineDurationSource offline_duration)
    : BucketEntryInner(
          std::make_shared<const BucketEntryContext>(BucketEntryContext{{}, {}, std::move(offline_duration)}),
          std::move(node_id), time_added) {}

Result<NodeIdChanges, std::string> BucketEntryInner::update_node_ids(const std::vector<NodeId>& ids) {
  auto peer_info_count = [&] { return int(bool(local_network_.peer_info)) + int(bool(public_internet_.peer_info)); };
  const int infos_before = peer_info_count();
  NodeIdGroup next = NodeIdGroup::typed_group_from_list(ids);
  std::optional<NodeId> best = next.typed_group_get(kCryptoKindLMK0);
  if (!best) return err(std::string("refusing to replace node ids with a set that has no valid node id"));

  NodeIdChanges changes;
  auto contains = [](const NodeIdGroup& g, const NodeId& id) { return std::find(g.begin(), g.end(), id) != g.end(); };
  for (const auto& id : node_ids_)
    if (!contains(next, id)) changes.removed.typed_group_add(id);
  for (const auto& id : next)
    if (!contains(node_ids_, id)) changes.added.typed_group_add(id);
  node_ids_ = std::move(next);
  best_node_id_ = std::move(*best);
  // Nothing above touches the peer infos; the check guards later changes
  // to this operation.
  if ((!changes.removed.empty() || !changes.added.empty()) && peer_info_count() != infos_before)
    return err(std::string("changing node ids should not change peer info routing domain count"));
  return changes;
}

bool BucketEntryInner::has_node_id(CryptoKind kind, const BareNodeId& id) const {
  auto mine = node_ids_.typed_group_get(kind);
  return mine && mine->value() == id;
}

const BucketEntryDomainInfo& BucketEntryInner::domain_info(RoutingDomain d) const {
  return d == RoutingDomain::LocalNetwork ? local_network_ : public_internet_;
}
BucketEntryDomainInfo& BucketEntryInner::domain_info(RoutingDomain d) {
  return d == RoutingDomain::LocalNetwork ? local_network_ : public_internet_;
}

void BucketEntryInner::set_envelope_support(std::vector<EnvelopeVersion> versions) {
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  envelope_support_ = std::move(versions);
}

void BucketEntryInner::record_protected_drop_span(TimestampDuration lifetime) {
  connection_stats_.protected_drop_span = protected_drop_span_accounting_.record_latency(lifetime);
}

void BucketEntryInner::roll_answers(Timestamp cur_ts) { answer_stats_ = answer_accounting_.roll_answers(cur_ts); }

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
  if (is_question) answer_accounting_.record_question(ts);
  transfer_accounting_.current_transfer.up += bytes;
}

void BucketEntryInner::send_failed(Timestamp ts, bool is_question, TransportKey key) {
  at_all_levels(key, [&](RPCStats& s) {
    if (is_question) s.last_question_ts = ts;
    s.failed_to_send += 1;
    s.unreachable = 0;
  });
}

void BucketEntryInner::question_asked_on_ordering(SequenceOrdering ordering, Timestamp ts) {
  RPCStats& s = per_ordering_[ordering];
  if (!s.last_question_ts || *s.last_question_ts < ts) s.last_question_ts = ts;
}

void BucketEntryInner::question_answered_on_ordering(SequenceOrdering ordering, Timestamp ts) {
  RPCStats& s = per_ordering_[ordering];
  if (!s.first_steady_answer_ts) s.first_steady_answer_ts = ts;
  s.first_steady_lost_question_ts.reset();
  s.recent_lost_questions = 0;
}

void BucketEntryInner::message_received(Timestamp ts, ByteCount bytes, TransportKey key) {
  revive_when_dead(*this, ts);
  at_all_levels(key, [&](RPCStats& s) {
    s.messages_rcvd += 1;
    s.last_seen_ts = ts;
    s.unreachable = 0;
  });
  transfer_accounting_.current_transfer.down += bytes;
}

void BucketEntryInner::answer_received(Timestamp send_ts, Timestamp recv_ts, ByteCount bytes, TransportKey key) {
  revive_when_dead(*this, recv_ts);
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
  Timestamp& answered = last_answered_question_ts_[key];
  answered = std::max(answered, send_ts);
  answer_accounting_.record_answer(recv_ts);
}

void BucketEntryInner::question_lost(Timestamp now, TransportKey key, Timestamp send_ts) {
  answer_accounting_.record_lost_answer(now);
  // The node answered a question sent after this one (as when a question
  // sent while it restarted times out after it answered again): the loss
  // is stale and starts no run of losses.
  if (const auto answered = last_answered_question_ts_.find(key);
      answered != last_answered_question_ts_.end() && answered->second > send_ts)
    return;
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
  per_route_stats_.for_each_mut(
      [&](const RouteId&, PerRouteStats& s) { s.transfer_accounting.roll_transfers(last_ts, cur_ts, s.transfer); });
}

TimestampDuration BucketEntryInner::offline_between(Timestamp start, Timestamp end) const {
  if (!context_->offline_duration || end <= start) return 0;
  return context_->offline_duration(start, end);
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
    if (any_ordering(
            [](SequenceOrdering o, const RPCStats& s) { return s.recent_lost_questions >= lost_question_limit(o); }))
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
    core_log(log::Level::Debug, kStateTarget, log_key(), best_node_id_.to_string() + ": " + change->to_text(true));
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
  contact_method_failures_.clear();

  const BucketEntryStateReason after = compute_state_reason(cur_ts);
  record_locked(cur_ts, after);
  if (after.state() != BucketEntryState::Initial)
    core_log(log::Level::Error, "rtab", log_key(),
             "node was (" + before.to_text() + ") but is (" + after.to_text() +
                 ") after reviving: " + best_node_id_.to_string());
  core_log(log::Level::Debug, kStateTarget, log_key(), "Node revived: " + best_node_id_.to_string());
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
