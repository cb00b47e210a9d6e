#include "lumerk_core/routing_table/buckets/bucket_entry_state.h"

#include <array>

#include "lumerk_core/lumerk_config/debug_fields.h"

namespace lumerk {

namespace {

struct ReasonText {
  std::string_view text;
  std::string_view code;
};

constexpr std::array<ReasonText, 4> kDeadReasons = {{
    {"Excessive unreachable attempts", "DUNRCH"},
    {"Excessive send failures", "DFSEND"},
    {"Never seen + lost questions", "DNEVER"},
    {"Steady lost questions", "DLOSTQ"},
}};

constexpr std::array<ReasonText, 3> kMissingReasons = {{
    {"Unreachable", "MUNRCH"},
    {"Failed to send", "MFSEND"},
    {"Lost questions", "MLOSTQ"},
}};

// The reason total that time in `sr` counts towards; none for Punished and
// Reliable.
TimestampDuration* reason_total(StateReasonStats& stats, const BucketEntryStateReason& sr) {
  if (auto d = sr.dead_reason()) {
    switch (*d) {
      case BucketEntryDeadReason::ExcessiveUnreachable: return &stats.excessive_unreachable;
      case BucketEntryDeadReason::ExcessiveSendFailures: return &stats.excessive_send_failures;
      case BucketEntryDeadReason::NeverSeenLostQuestions: return &stats.never_seen_lost_questions;
      case BucketEntryDeadReason::SteadyLostQuestions: return &stats.steady_lost_questions;
    }
  }
  if (auto m = sr.missing_reason()) {
    switch (*m) {
      case BucketEntryMissingReason::Unreachable: return &stats.unreachable;
      case BucketEntryMissingReason::FailedToSend: return &stats.failed_to_send;
      case BucketEntryMissingReason::LostQuestions: return &stats.lost_questions;
    }
  }
  if (sr.state() == BucketEntryState::Initial) return &stats.no_answer_steadily;
  if (sr.state() == BucketEntryState::Unreliable) return &stats.unreliable_answer;
  return nullptr;
}

}  // namespace

std::string_view to_string(BucketEntryState s) {
  switch (s) {
    case BucketEntryState::Punished: return "punished";
    case BucketEntryState::Dead: return "dead";
    case BucketEntryState::Missing: return "missing";
    case BucketEntryState::Initial: return "initial";
    case BucketEntryState::Unreliable: return "unreliable";
    case BucketEntryState::Reliable: return "reliable";
  }
  return "initial";
}

std::string_view to_string(BucketEntryDeadReason r) { return kDeadReasons[static_cast<std::size_t>(r)].text; }
std::string_view short_code(BucketEntryDeadReason r) { return kDeadReasons[static_cast<std::size_t>(r)].code; }
std::string_view to_string(BucketEntryMissingReason r) { return kMissingReasons[static_cast<std::size_t>(r)].text; }
std::string_view short_code(BucketEntryMissingReason r) { return kMissingReasons[static_cast<std::size_t>(r)].code; }

std::optional<PunishmentReason> BucketEntryStateReason::punishment_reason() const {
  if (state_ != BucketEntryState::Punished) return std::nullopt;
  return punishment_reason_from_value(reason_);
}

std::optional<BucketEntryDeadReason> BucketEntryStateReason::dead_reason() const {
  if (state_ != BucketEntryState::Dead || reason_ >= kDeadReasons.size()) return std::nullopt;
  return static_cast<BucketEntryDeadReason>(reason_);
}

std::optional<BucketEntryMissingReason> BucketEntryStateReason::missing_reason() const {
  if (state_ != BucketEntryState::Missing || reason_ >= kMissingReasons.size()) return std::nullopt;
  return static_cast<BucketEntryMissingReason>(reason_);
}

std::string BucketEntryStateReason::to_text(bool alternate) const {
  auto with = [&](std::string_view name, std::string_view text, std::string_view code) {
    return alternate ? std::string(code) : std::string(name) + "(" + std::string(text) + ")";
  };
  switch (state_) {
    case BucketEntryState::Punished: {
      const auto r = punishment_reason().value_or(PunishmentReason::Manual);
      return with("Punished", lumerk::to_string(r), punishment_reason_code(r));
    }
    case BucketEntryState::Dead: {
      const auto r = dead_reason().value_or(BucketEntryDeadReason::ExcessiveUnreachable);
      return with("Dead", lumerk::to_string(r), short_code(r));
    }
    case BucketEntryState::Missing: {
      const auto r = missing_reason().value_or(BucketEntryMissingReason::Unreachable);
      return with("Missing", lumerk::to_string(r), short_code(r));
    }
    case BucketEntryState::Initial: return alternate ? "INITAL" : "Initial";
    case BucketEntryState::Unreliable: return alternate ? "UNRLBL" : "Unreliable";
    case BucketEntryState::Reliable: return alternate ? "RELIBL" : "Reliable";
  }
  return "Initial";
}

std::string StateReasonStats::debug_text() const {
  return config_debug::Fields("StateReasonStats")
      .field("excessive_unreachable", excessive_unreachable)
      .field("excessive_send_failures", excessive_send_failures)
      .field("never_seen_lost_questions", never_seen_lost_questions)
      .field("steady_lost_questions", steady_lost_questions)
      .field("unreachable", unreachable)
      .field("failed_to_send", failed_to_send)
      .field("lost_questions", lost_questions)
      .field("no_answer_steadily", no_answer_steadily)
      .field("unreliable_answer", unreliable_answer)
      .finish();
}

std::string StateStats::debug_text() const {
  std::string states = "{";
  for (const auto& [state, total] : per_state) {
    if (states.size() > 1) states += ", ";
    states += std::string(to_string(state)) + ": " + std::to_string(total);
  }
  return config_debug::Fields("StateStats")
      .field("span", span)
      .raw("per_state", states + "}")
      .raw("reason", reason.debug_text())
      .finish();
}

std::string StateReasonChange::to_text(bool alternate) const {
  auto timestamp = [&](Timestamp t) { return alternate ? format_timestamp_us(t) : std::to_string(t); };
  if (!previous) return "created " + new_state_reason.to_text(alternate) + " at " + timestamp(cur_ts);
  const TimestampDuration d = saturating_time_sub(cur_ts, previous->enter_ts);
  return "from " + previous->state_reason.to_text(alternate) + " to " + new_state_reason.to_text(alternate) + " in " +
         (alternate ? format_duration_us(d) : std::to_string(d));
}

std::optional<StateReasonChange> StateStatsAccounting::record_state_reason(Timestamp cur_ts,
                                                                           BucketEntryStateReason state_reason) {
  if (!spans_.empty() && spans_.back().state_reason == state_reason) return std::nullopt;
  std::optional<StateReasonSpan> previous;
  if (!spans_.empty()) previous = spans_.back();
  while (spans_.size() >= kMaxSpans) spans_.pop_front();

  StateStats stats;
  Timestamp end = cur_ts;
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    const TimestampDuration d = saturating_time_sub(end, it->enter_ts);
    auto& per_state = stats.per_state[it->state_reason.state()];
    per_state = saturating_time_add(per_state, d);
    if (TimestampDuration* total = reason_total(stats.reason, it->state_reason))
      *total = saturating_time_add(*total, d);
    end = it->enter_ts;
  }
  if (!spans_.empty()) stats.span = saturating_time_sub(cur_ts, spans_.front().enter_ts);
  last_stats_ = std::move(stats);

  spans_.push_back({cur_ts, state_reason});
  return StateReasonChange{previous, cur_ts, state_reason};
}

std::optional<StateStats> StateStatsAccounting::take_last_stats() {
  auto out = std::move(last_stats_);
  last_stats_.reset();
  return out;
}

}  // namespace lumerk
