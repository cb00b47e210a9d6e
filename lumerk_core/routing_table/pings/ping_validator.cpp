// The ping validation processor: its bookkeeping and its loop.
#include "lumerk_core/routing_table/pings/ping_validator.h"

#include <exception>
#include <optional>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

namespace {

constexpr std::string_view kPingValidatorLog = "rtab";
constexpr std::string_view kPingValidatorStateLog = "rtab::state::ping";

// Default-constructible, as the task group's outputs must be.
struct FinishedPingValidation {
  std::optional<PingValidation> validation;
  PingStatusResult result;
};

// The ordering a reliability ping directly to a node is for: its reference
// admits UDP only (Unordered) or no UDP (Ordered); none for one that admits
// both (a ping of another reason).
std::optional<SequenceOrdering> pinged_ordering(const PingValidation& validation) {
  if (validation.kind != PingValidationKind::Reliability) return std::nullopt;
  const Destination::Direct* direct = validation.destination.as_direct();
  if (!direct) return std::nullopt;
  const ProtocolTypeSet protocols = direct->node.filter().dial_info_filter.protocol_type_set;
  if (protocols == ProtocolTypeSet{ProtocolType::UDP}) return SequenceOrdering::Unordered;
  if (!protocols.empty() && !protocols.contains(ProtocolType::UDP)) return SequenceOrdering::Ordered;
  return std::nullopt;
}

Awaitable<FinishedPingValidation> run_one_ping_validation(std::shared_ptr<PingStatusCaller> status,
                                                          PingValidation validation) {
  Destination destination = validation.destination;
  const std::optional<SequenceOrdering> ordering = pinged_ordering(validation);
  const Timestamp asked = raw_timestamp();
  auto calling = status->call_status(std::move(destination));
  PingStatusResult result = co_await std::move(calling);
  // The send path may carry the question on a flow of the other ordering
  // (a node reached over its existing flow), which then records it there;
  // the ordering it was asked for still counts it as asked, or every pass
  // would ask again, and, when it was answered, as answered: an ordering
  // whose every answer came on the other flow would otherwise never start
  // a run of answers, and be asked every five seconds for good.
  if (ordering) {
    const NodeRef& node = validation.destination.as_direct()->node.node_ref();
    node.stats_question_asked_on_ordering(*ordering, asked);
    if (result.answered && result.sent_on && *result.sent_on != *ordering)
      node.stats_question_answered_on_ordering(*ordering, raw_timestamp());
  }
  co_return FinishedPingValidation{std::move(validation), std::move(result)};
}

// Ends when a running validation has finished or the stop has fired.
Awaitable<void> ping_validation_activity(TaskGroup<FinishedPingValidation>& running, StopToken stop) {
  auto activity = running.wait_activity();
  auto stopping = stop.async_wait(asio::deferred);
  (void)co_await race_first(std::move(activity), std::move(stopping));
}

std::string enqueued_pings_text(const std::vector<PingValidationKey>& keys, const std::string& label) {
  std::string text = "Enqueued " + std::to_string(keys.size()) + " pings for " + label + ":";
  for (const PingValidationKey& key : keys) text += "\n    " + key.debug_text();
  return text;
}

Awaitable<void> ping_validation_loop(StopToken stop, UnboundedReceiver<PingValidationBatch> receiver,
                                     std::shared_ptr<PingStatusCaller> status, std::string log_key) {
  PingValidatorState state;
  TaskGroup<FinishedPingValidation> running(co_await asio::this_coro::executor);
  std::exception_ptr abandoned;
  try {
    while (true) {
      for (PingValidation& started : state.start_validations())
        running.add(run_one_ping_validation(status, std::move(started)));
      auto receiving = receiver.recv();
      Awaitable<void> other = running.size() == 0 ? stop.wait() : ping_validation_activity(running, stop);
      std::optional<std::optional<PingValidationBatch>> received =
          co_await race_first(std::move(receiving), std::move(other));
      if (received) {
        if (!*received) break;  // every sending end is gone
        PingValidationBatch& batch = **received;
        const std::vector<PingValidationKey> accepted = state.add_batch(std::move(batch.validations));
        if (!accepted.empty())
          core_log(log::Level::Debug, kPingValidatorStateLog, log_key,
                   [&] { return enqueued_pings_text(accepted, batch.label); });
        continue;
      }
      if (std::optional<FinishedPingValidation> finished = running.try_next()) {
        state.complete(std::move(*finished->validation), std::move(finished->result));
        continue;
      }
      if (stop.is_stopped()) break;
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  core_log(log::Level::Debug, kPingValidatorLog, log_key, state.stopped_text());
  if (abandoned) co_await asio::this_coro::reset_cancellation_state();
  auto ending = running.shutdown();
  co_await std::move(ending);
  if (abandoned) std::rethrow_exception(abandoned);
}

}  // namespace

bool PingValidatorState::add(PingValidation validation) {
  if (in_flight_.contains(validation.key) || queued_.contains(validation.key)) return false;
  queued_.insert(validation.key);
  const PingValidationKind kind = validation.kind;
  const uint64_t priority = validation.priority;
  pending_[kind][priority].push_back(std::move(validation));
  return true;
}

std::vector<PingValidationKey> PingValidatorState::add_batch(std::vector<PingValidation> batch) {
  std::vector<PingValidationKey> accepted;
  for (PingValidation& validation : batch) {
    PingValidationKey key = validation.key;
    if (add(std::move(validation))) accepted.push_back(std::move(key));
  }
  return accepted;
}

std::vector<PingValidation> PingValidatorState::start_validations() {
  std::vector<PingValidation> started;
  for (auto kind_it = pending_.begin(); kind_it != pending_.end();) {
    const PingValidationKind kind = kind_it->first;
    const std::size_t limit = ping_validation_kind_limit(kind);
    const std::size_t running = in_flight_count(kind);
    const std::size_t available = running >= limit ? 0 : limit - running;
    std::size_t taken = 0;
    auto& priorities = kind_it->second;
    for (auto priority_it = priorities.begin(); priority_it != priorities.end() && taken < available;) {
      std::deque<PingValidation>& queue = priority_it->second;
      while (!queue.empty() && taken < available) {
        PingValidation validation = std::move(queue.front());
        queue.pop_front();
        queued_.erase(validation.key);
        in_flight_.insert(validation.key);
        started.push_back(std::move(validation));
        ++taken;
      }
      priority_it = queue.empty() ? priorities.erase(priority_it) : std::next(priority_it);
    }
    if (taken > 0) in_flight_count_[kind] += taken;
    kind_it = priorities.empty() ? pending_.erase(kind_it) : std::next(kind_it);
  }
  return started;
}

void PingValidatorState::complete(PingValidation validation, PingStatusResult result) {
  in_flight_.erase(validation.key);
  if (auto found = in_flight_count_.find(validation.kind); found != in_flight_count_.end() && found->second > 0)
    --found->second;
  if (!validation.completion) return;
  std::vector<PingValidation> follow_ups = validation.completion(std::move(result));
  for (PingValidation& follow_up : follow_ups) (void)add(std::move(follow_up));
}

std::size_t PingValidatorState::queued_count() const {
  std::size_t count = 0;
  for (const auto& [kind, priorities] : pending_)
    for (const auto& [priority, queue] : priorities) count += queue.size();
  return count;
}

std::size_t PingValidatorState::in_flight_count() const {
  std::size_t count = 0;
  for (const auto& [kind, n] : in_flight_count_) count += n;
  return count;
}

std::size_t PingValidatorState::in_flight_count(PingValidationKind kind) const {
  const auto found = in_flight_count_.find(kind);
  return found == in_flight_count_.end() ? 0 : found->second;
}

std::string PingValidatorState::stopped_text() const {
  return "Ping validation processor stopped. " + std::to_string(queued_count()) + " queued, " +
         std::to_string(in_flight_count()) + " in-flight remaining.";
}

Awaitable<void> run_ping_validation_processor(StopToken stop, UnboundedReceiver<PingValidationBatch> receiver,
                                              std::shared_ptr<PingStatusCaller> status, std::string log_key) {
  auto running =
      on_own_strand(ping_validation_loop(std::move(stop), std::move(receiver), std::move(status), std::move(log_key)));
  co_await std::move(running);
}

}  // namespace lumerk
