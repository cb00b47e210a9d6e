#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_keepalive_processor.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/run_on.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {

namespace {

using NewKeepalive = std::pair<OutboundTransactionKeepalive, Timestamp>;

void log_processor(log::Level level, const TransactionRegistry& registry, std::string message) {
  core_log(level, kOutboundTransactionLogFacility, registry.log_key, std::move(message));
}

Awaitable<void> either(Awaitable<void> a, Awaitable<void> b) { (void)co_await race_first(std::move(a), std::move(b)); }

// Completes at the stop, at a finished job (only while jobs run), or once
// `sleep_ms` has passed (only with a deadline to wait for).
Awaitable<void> wake(const OutboundTransactionKeepaliveJobs& running, bool jobs_running,
                     std::optional<uint32_t> sleep_ms, StopToken stop) {
  Awaitable<void> finished = jobs_running ? running.wait_activity() : StopToken().wait();
  Awaitable<void> slept = sleep_ms ? sleep(*sleep_ms) : StopToken().wait();
  co_await either(std::move(finished), either(std::move(slept), stop.wait()));
}

// Whole milliseconds to the earliest deadline (0 once it has passed);
// none without deadlines.
std::optional<uint32_t> time_to_earliest(OutboundTransactionKeepaliveSchedule& schedule) {
  Timestamp earliest = 0;
  {
    std::lock_guard lock(schedule.mutex);
    if (schedule.deadlines.deadlines.empty()) return std::nullopt;
    earliest = schedule.deadlines.deadlines.begin()->first;
  }
  const Timestamp now = raw_timestamp();
  const TimestampDuration ms = earliest > now ? (earliest - now) / 1000 : 0;
  return static_cast<uint32_t>(std::min<TimestampDuration>(ms, std::numeric_limits<uint32_t>::max()));
}

void handle_finished(const TransactionRegistry& registry, OutboundTransactionKeepaliveSchedule& schedule,
                     OutboundTransactionKeepaliveJobResult finished) {
  if (!finished.outcome) {
    log_processor(log::Level::Error, registry, "Keepalive processor error: error=" + finished.outcome.error());
    return;
  }
  record_keepalive_result(registry, finished.keepalive, *finished.outcome, schedule);
}

// The processor's task, on a strand of its own.
Awaitable<void> transaction_keepalive_processor(TransactionRegistry registry,
                                                std::shared_ptr<OutboundTransactionKeepaliveSchedule> schedule,
                                                std::shared_ptr<UnboundedReceiver<NewKeepalive>> receiver,
                                                StopToken stop, OutboundTransactionKeepaliveExchange exchange) {
  OutboundTransactionKeepaliveJobs running(co_await asio::this_coro::executor);
  bool channel_open = true;
  std::exception_ptr abandoned;
  try {
    for (;;) {
      dispatch_due_keepalives(registry, *schedule, exchange, running);
      if (stop.is_stopped()) break;
      const std::optional<uint32_t> sleep_ms = time_to_earliest(*schedule);
      const bool jobs_running = running.size() > 0;
      if (channel_open) {
        // A keepalive received as the wait ends is never lost: the race
        // yields the receive's value whenever it has one.
        auto got = co_await race_first(receiver->recv(), wake(running, jobs_running, sleep_ms, stop));
        if (got && *got) {
          std::lock_guard lock(schedule->mutex);
          schedule_keepalive(schedule->deadlines, std::move((*got)->first), (*got)->second);
        } else if (got) {
          channel_open = false;
          log_processor(log::Level::Error, registry, "Keepalive processor error: error=keepalive channel closed");
        }
      } else {
        co_await wake(running, jobs_running, sleep_ms, stop);
      }
      while (std::optional<OutboundTransactionKeepaliveJobResult> finished = running.try_next())
        handle_finished(registry, *schedule, std::move(*finished));
      if (stop.is_stopped()) break;
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  if (log::enabled(log::Level::Debug)) {
    std::size_t remaining = 0;
    {
      std::lock_guard lock(schedule->mutex);
      for (const auto& [deadline, list] : schedule->deadlines.deadlines) remaining += list.size();
    }
    log_processor(log::Level::Debug, registry,
                  "Transaction keepalive processor stopped. " + std::to_string(remaining) + " deadlines remaining.");
  }
  // The exchanges still in flight are dropped; a cancelled task still
  // waits for them to unwind.
  if (abandoned) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await running.shutdown();
  if (abandoned) std::rethrow_exception(abandoned);
}

}  // namespace

std::string OutboundTransactionKeepalive::debug_text() const {
  return "OutboundTransactionKeepalive { lnxid: " + params->lnxid.to_string() +
         ", rnxid: " + params->rnxid.to_string() + ", record: " + params->opaque_record_key.to_string() + " }";
}

std::shared_ptr<OutboundTransactionKeepaliveProcessor> OutboundTransactionKeepaliveProcessor::create(
    const LumerkComponentRegistry& registry, OutboundTransactionKeepaliveExchange exchange) {
  return std::make_shared<OutboundTransactionKeepaliveProcessor>(TransactionRegistry::of(registry),
                                                                 std::move(exchange));
}

OutboundTransactionKeepaliveProcessor::OutboundTransactionKeepaliveProcessor(
    TransactionRegistry registry, OutboundTransactionKeepaliveExchange exchange)
    : registry_(std::move(registry)),
      exchange_(exchange ? std::move(exchange) : OutboundTransactionKeepaliveExchange(&send_transaction_keepalive)),
      schedule_(std::make_shared<OutboundTransactionKeepaliveSchedule>()) {
  schedule_->deadlines.registry = registry_;
  schedule_->deadlines.ttl = static_cast<TimestampDuration>(internal_config().network.rpc.timeout_ms) * 2000;
  auto [tx, rx] = unbounded_queue<NewKeepalive>();
  sender_.emplace(std::move(tx));
  receiver_ = std::make_shared<UnboundedReceiver<NewKeepalive>>(std::move(rx));
}

OutboundTransactionKeepaliveProcessor::~OutboundTransactionKeepaliveProcessor() = default;

void OutboundTransactionKeepaliveProcessor::start() {
  StopSource stopper;
  StopToken token = stopper.token();
  MustJoinHandle<void> handle = spawn(
      "transaction keepalive processor",
      on_own_strand(transaction_keepalive_processor(registry_, schedule_, receiver_, std::move(token), exchange_)));
  std::optional<StopSource> previous_stopper;
  std::optional<MustJoinHandle<void>> previous_handle;
  {
    std::lock_guard lock(task_mutex_);
    previous_stopper = std::exchange(stop_source_, std::move(stopper));
    previous_handle = std::exchange(jh_, std::move(handle));
  }
  // A previous task is told to stop as its source goes; its handle is let
  // go unjoined.
}

void OutboundTransactionKeepaliveProcessor::add_keepalive(OutboundTransactionKeepaliveParams params,
                                                          Timestamp expiration) {
  const Timestamp now = raw_timestamp();
  if (now >= expiration) return;
  auto state = std::make_shared<OutboundTransactionKeepaliveState>();
  state->opt_last_expiration = expiration;
  OutboundTransactionKeepalive keepalive{std::make_shared<const OutboundTransactionKeepaliveParams>(std::move(params)),
                                         std::move(state)};
  // Refused only once the task's receiver is gone: released silently.
  (void)sender_->send(NewKeepalive{std::move(keepalive), now});
}

Awaitable<void> OutboundTransactionKeepaliveProcessor::stop() {
  std::optional<MustJoinHandle<void>> handle;
  {
    std::optional<StopSource> stopper;
    {
      std::lock_guard lock(task_mutex_);
      stopper = std::exchange(stop_source_, std::nullopt);
      handle = std::exchange(jh_, std::nullopt);
    }
  }
  if (handle) co_await handle->join();
}

void remove_node_transaction_keepalives(OutboundTransactionKeepaliveDeadlines& deadlines,
                                        LocalNodeTransactionId lnxid) {
  for (auto it = deadlines.deadlines.begin(); it != deadlines.deadlines.end();) {
    std::vector<OutboundTransactionKeepalive>& list = it->second;
    auto removed = std::stable_partition(
        list.begin(), list.end(), [&](const OutboundTransactionKeepalive& k) { return k.params->lnxid != lnxid; });
    for (auto k = removed; k != list.end(); ++k) {
      std::lock_guard lock(k->state->mutex);
      k->state->dead = true;
    }
    list.erase(removed, list.end());
    it = list.empty() ? deadlines.deadlines.erase(it) : std::next(it);
  }
}

}  // namespace lumerk
