// How alive a routing-table entry is at a given time: the state with the
// reason that led to it, and the small rolling history of state changes an
// entry keeps for display (per-state and per-reason time totals). The
// history has no lock of its own; the entry keeps it behind a mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_core/net_base/address_filter/punishment.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// Time arithmetic that clamps instead of wrapping.
constexpr TimestampDuration saturating_time_sub(Timestamp a, Timestamp b) { return a > b ? a - b : 0; }
constexpr TimestampDuration saturating_time_add(TimestampDuration a, TimestampDuration b) {
  return a + b < a ? ~TimestampDuration{0} : a + b;
}

// Worst first: every "state at least X" comparison uses this order.
enum class BucketEntryState : uint8_t {
  Punished = 0,
  Dead = 1,
  Missing = 2,
  Initial = 3,
  Unreliable = 4,
  Reliable = 5
};
// "punished", "dead", "missing", "initial", "unreliable", "reliable"
std::string_view to_string(BucketEntryState s);

enum class BucketEntryDeadReason : uint8_t {
  ExcessiveUnreachable = 0,
  ExcessiveSendFailures = 1,
  NeverSeenLostQuestions = 2,
  SteadyLostQuestions = 3,
};
// "Excessive unreachable attempts", ...; codes "DUNRCH", "DFSEND", "DNEVER", "DLOSTQ".
std::string_view to_string(BucketEntryDeadReason r);
std::string_view short_code(BucketEntryDeadReason r);

enum class BucketEntryMissingReason : uint8_t { Unreachable = 0, FailedToSend = 1, LostQuestions = 2 };
// "Unreachable", "Failed to send", "Lost questions"; codes "MUNRCH", "MFSEND", "MLOSTQ".
std::string_view to_string(BucketEntryMissingReason r);
std::string_view short_code(BucketEntryMissingReason r);

// A state and, for Punished, Dead and Missing, its reason: two bytes.
class BucketEntryStateReason {
 public:
  // Initial.
  constexpr BucketEntryStateReason() = default;
  static constexpr BucketEntryStateReason punished(PunishmentReason r) { return {BucketEntryState::Punished, r}; }
  static constexpr BucketEntryStateReason dead(BucketEntryDeadReason r) { return {BucketEntryState::Dead, r}; }
  static constexpr BucketEntryStateReason missing(BucketEntryMissingReason r) { return {BucketEntryState::Missing, r}; }
  static constexpr BucketEntryStateReason initial() { return {}; }
  static constexpr BucketEntryStateReason unreliable() { return BucketEntryStateReason(BucketEntryState::Unreliable); }
  static constexpr BucketEntryStateReason reliable() { return BucketEntryStateReason(BucketEntryState::Reliable); }

  constexpr BucketEntryState state() const { return state_; }
  // The reason byte; 0 for the states without one.
  constexpr uint8_t reason() const { return reason_; }
  std::optional<PunishmentReason> punishment_reason() const;
  std::optional<BucketEntryDeadReason> dead_reason() const;
  std::optional<BucketEntryMissingReason> missing_reason() const;

  // "Dead(Excessive send failures)", "Initial"; alternate: the reason's
  // six-letter code, or "INITAL", "UNRLBL", "RELIBL".
  std::string to_text(bool alternate = false) const;
  std::string to_string() const { return to_text(false); }

  friend constexpr bool operator==(const BucketEntryStateReason&, const BucketEntryStateReason&) = default;

 private:
  explicit constexpr BucketEntryStateReason(BucketEntryState s) : state_(s) {}
  template <class Reason>
  constexpr BucketEntryStateReason(BucketEntryState s, Reason r) : state_(s), reason_(static_cast<uint8_t>(r)) {}

  BucketEntryState state_ = BucketEntryState::Initial;
  uint8_t reason_ = 0;
};

// The moment an entry entered a state reason.
struct StateReasonSpan {
  Timestamp enter_ts = 0;
  BucketEntryStateReason state_reason;
  friend bool operator==(const StateReasonSpan&, const StateReasonSpan&) = default;
};

// Time spent with each reason (microseconds): the four dead reasons, the
// three missing reasons, Initial (no answer steadily) and Unreliable.
struct StateReasonStats {
  TimestampDuration excessive_unreachable = 0;
  TimestampDuration excessive_send_failures = 0;
  TimestampDuration never_seen_lost_questions = 0;
  TimestampDuration steady_lost_questions = 0;
  TimestampDuration unreachable = 0;
  TimestampDuration failed_to_send = 0;
  TimestampDuration lost_questions = 0;
  TimestampDuration no_answer_steadily = 0;
  TimestampDuration unreliable_answer = 0;

  std::string debug_text() const;
  friend bool operator==(const StateReasonStats&, const StateReasonStats&) = default;
};

struct StateStats {
  // The time the retained history covers.
  TimestampDuration span = 0;
  std::map<BucketEntryState, TimestampDuration> per_state;
  StateReasonStats reason;

  std::string debug_text() const;
  friend bool operator==(const StateStats&, const StateStats&) = default;
};

// A change of state reason, as the history reports it.
struct StateReasonChange {
  // The span that ended; absent for an entry's first record.
  std::optional<StateReasonSpan> previous;
  Timestamp cur_ts = 0;
  BucketEntryStateReason new_state_reason;

  // "from Initial to Unreliable in 5000000" or "created Initial at 17...";
  // the alternate form uses the short codes, a readable duration and date.
  std::string to_text(bool alternate = false) const;
};

class StateStatsAccounting {
 public:
  static constexpr std::size_t kMaxSpans = 32;

  // Nothing when the newest span already has this state reason. Otherwise
  // drops the oldest spans down to 31, recomputes the statistics over the
  // retained ones (kept until taken), appends the new span and reports the
  // change.
  std::optional<StateReasonChange> record_state_reason(Timestamp cur_ts, BucketEntryStateReason state_reason);
  // The statistics of the last change, once.
  std::optional<StateStats> take_last_stats();

  // Oldest first.
  const std::deque<StateReasonSpan>& rolling_state_reason_spans() const { return spans_; }

 private:
  std::deque<StateReasonSpan> spans_;
  std::optional<StateStats> last_stats_;
};

}  // namespace lumerk
