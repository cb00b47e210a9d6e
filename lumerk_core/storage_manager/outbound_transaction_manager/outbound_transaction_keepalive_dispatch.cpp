// When keepalives are due: taking the due ones, the rule of the next
// deadline, and starting the due ones once a turn of the processor's task.
#include <limits>

#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_keepalive_processor.h"

namespace lumerk {

namespace {

constexpr TimestampDuration kDueWithinUs = 1000;

Timestamp add_saturating(Timestamp a, TimestampDuration b) {
  return a > std::numeric_limits<Timestamp>::max() - b ? std::numeric_limits<Timestamp>::max() : a + b;
}

Awaitable<OutboundTransactionKeepaliveJobResult> keepalive_job(
    OutboundTransactionKeepalive keepalive, Awaitable<OutboundTransactionKeepaliveOutcome> exchange) {
  OutboundTransactionKeepaliveOutcome outcome = co_await std::move(exchange);
  co_return OutboundTransactionKeepaliveJobResult{std::move(keepalive), std::move(outcome)};
}

}  // namespace

std::vector<OutboundTransactionKeepalive> take_due_keepalives(OutboundTransactionKeepaliveDeadlines& deadlines,
                                                              Timestamp now) {
  const Timestamp cut = add_saturating(now, kDueWithinUs);
  const auto end = deadlines.deadlines.lower_bound(cut);
  std::vector<OutboundTransactionKeepalive> due;
  for (auto it = deadlines.deadlines.begin(); it != end; ++it)
    for (OutboundTransactionKeepalive& keepalive : it->second) due.push_back(std::move(keepalive));
  deadlines.deadlines.erase(deadlines.deadlines.begin(), end);
  return due;
}

void schedule_keepalive(OutboundTransactionKeepaliveDeadlines& deadlines, OutboundTransactionKeepalive keepalive,
                        Timestamp now) {
  Timestamp deadline = 0;
  {
    std::lock_guard lock(keepalive.state->mutex);
    const OutboundTransactionKeepaliveState& state = *keepalive.state;
    if (state.dead) return;
    const Timestamp latest = add_saturating(now, deadlines.ttl / 3);
    const Timestamp soonest = add_saturating(now, deadlines.ttl / 10);
    if (!state.opt_last_expiration) {
      deadline = latest;
    } else {
      const TimestampDuration rtt = state.opt_last_rtt.value_or(deadlines.ttl / 10);
      const TimestampDuration margin = rtt > std::numeric_limits<TimestampDuration>::max() / 3
                                           ? std::numeric_limits<TimestampDuration>::max()
                                           : 3 * rtt;
      const Timestamp expiration = *state.opt_last_expiration;
      const Timestamp target = margin > expiration ? 0 : expiration - margin;
      deadline = target < soonest ? soonest : std::min(target, latest);
    }
  }
  deadlines.deadlines[deadline].push_back(std::move(keepalive));
}

void dispatch_due_keepalives(const TransactionRegistry& registry, OutboundTransactionKeepaliveSchedule& schedule,
                             const OutboundTransactionKeepaliveExchange& exchange,
                             OutboundTransactionKeepaliveJobs& running) {
  std::vector<OutboundTransactionKeepalive> due;
  {
    std::lock_guard lock(schedule.mutex);
    due = take_due_keepalives(schedule.deadlines, raw_timestamp());
  }
  for (OutboundTransactionKeepalive& keepalive : due) {
    bool dead = false;
    {
      std::lock_guard lock(keepalive.state->mutex);
      dead = keepalive.state->dead;
    }
    if (dead) continue;  // leaves the schedule for good
    {
      std::lock_guard lock(schedule.mutex);
      schedule_keepalive(schedule.deadlines, keepalive, raw_timestamp());
    }
    // Made only once the keepalive is back in the schedule.
    Awaitable<OutboundTransactionKeepaliveOutcome> exchanging =
        exchange(OutboundTransactionKeepaliveJob{registry, keepalive});
    running.add(keepalive_job(std::move(keepalive), std::move(exchanging)));
  }
}

}  // namespace lumerk
