// The routing table's stop at detach: the tick subscription first, so that
// no tick restarts a task, then the tick tasks, the controllers' tasks, the
// ping validation processor and the controllers, all under the start-up
// lock held exclusively. The contents stay; the final save is terminate's.
#include <array>
#include <memory>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/tick_task_stops.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kShutdownFacility = "rtab";

std::vector<SharedDomainController> controller_snapshot(
    std::mutex& mutex, const std::unordered_map<RoutingDomain, SharedDomainController>& map) {
  std::vector<SharedDomainController> out;
  std::lock_guard lock(mutex);
  out.reserve(map.size());
  for (const auto& [domain, controller] : map)
    if (controller) out.push_back(controller);
  return out;
}

}  // namespace

void RoutingTable::set_tick_subscription(EventBusSubscription subscription) {
  std::lock_guard lock(tick_subscription_mutex_);
  tick_subscription_ = std::move(subscription);
}

void RoutingTable::set_ping_validation_processor(StopSource stop_source, MustJoinHandle<void> join_handle) {
  std::lock_guard lock(ping_processor_mutex_);
  ping_validation_stop_source_ = std::move(stop_source);
  ping_validation_join_handle_ = std::move(join_handle);
}

std::optional<UnboundedReceiver<PingValidationBatch>> RoutingTable::take_ping_validation_receiver() {
  std::lock_guard lock(ping_receiver_mutex_);
  if (!ping_validation_receiver_taken_) {
    ping_validation_receiver_taken_ = true;
    return std::optional<UnboundedReceiver<PingValidationBatch>>(std::move(ping_validation_receiver_));
  }
  std::optional<UnboundedReceiver<PingValidationBatch>> taken;
  if (ping_validation_receiver_next_) taken.emplace(std::move(*ping_validation_receiver_next_));
  ping_validation_receiver_next_.reset();
  return taken;
}

Awaitable<void> stop_tick_tasks(std::span<const TickTaskStop> stops, std::string_view facility,
                                std::string_view log_key) {
  for (const TickTaskStop& stop : stops) {
    core_log(log::Level::Debug, facility, log_key, std::string(stop.stopping));
    auto stopping = stop.task->stop();
    TickTask<ErrorReport>::RunResult stopped = co_await std::move(stopping);
    if (!stopped)
      core_log(log::Level::Warn, facility, log_key, std::string(stop.not_stopped) + stopped.error().to_string());
  }
}

Awaitable<void> RoutingTable::cancel_tasks() {
  const std::array<TickTaskStop, 5> stops = {{
      {&flush_task_, "stopping flush task", "flush_task not stopped: "},
      {&rolling_transfers_task_, "stopping rolling transfers task", "rolling_transfers_task not stopped: "},
      {&update_state_stats_task_, "stopping update state stats task", "update_state_stats_task not stopped: "},
      {&rolling_answers_task_, "stopping rolling answers task", "rolling_answers_task not stopped: "},
      {&kick_buckets_task_, "stopping kick buckets task", "kick_buckets_task not stopped: "},
  }};
  auto stopping_tasks = stop_tick_tasks(stops, kShutdownFacility, log_key());
  co_await std::move(stopping_tasks);

  core_log(log::Level::Debug, kShutdownFacility, log_key(), "stopping routing domain controller task");
  for (const SharedDomainController& controller : controller_snapshot(controllers_mutex_, controllers_)) {
    if (!deps_.parts.stop_controller_tasks) break;
    auto stopping = deps_.parts.stop_controller_tasks(controller);
    co_await std::move(stopping);
  }
}

Awaitable<void> RoutingTable::shutdown() {
  core_log(log::Level::Debug, kShutdownFacility, log_key(), "stopping routing table tasks");
  auto locking = startup_lock_->shutdown();
  auto locked = co_await std::move(locking);
  StartupLockGuard guard = unwrap_or_log_with_message(std::move(locked), "should be started up");

  std::optional<EventBusSubscription> subscription;
  {
    std::lock_guard lock(tick_subscription_mutex_);
    subscription = std::exchange(tick_subscription_, std::nullopt);
  }
  if (subscription) registry().event_bus().unsubscribe(*subscription);

  core_log(log::Level::Debug, kShutdownFacility, log_key(), "cancelling routing table tasks");
  auto cancelling = cancel_tasks();
  co_await std::move(cancelling);

  core_log(log::Level::Debug, kShutdownFacility, log_key(), "stopping ping validation processor");
  std::optional<MustJoinHandle<void>> join_handle;
  {
    std::optional<StopSource> stop_source;
    std::lock_guard lock(ping_processor_mutex_);
    stop_source = std::exchange(ping_validation_stop_source_, std::nullopt);
    join_handle = std::exchange(ping_validation_join_handle_, std::nullopt);
  }  // the stop source fires here, once the mutex is released
  if (join_handle) {
    auto joining = join_handle->join();
    co_await std::move(joining);
  }

  // A new queue: what was queued and not processed is dropped, and the next
  // start-up finds a receiving end to take.
  {
    auto [sender, receiver] = unbounded_queue<PingValidationBatch>();
    std::optional<UnboundedSender<PingValidationBatch>> old_sender;
    {
      std::lock_guard lock(ping_sender_mutex_);
      old_sender.emplace(std::move(ping_validation_sender_));
      std::destroy_at(&ping_validation_sender_);
      std::construct_at(&ping_validation_sender_, std::move(sender));
    }
    std::optional<UnboundedReceiver<PingValidationBatch>> old_receiver;
    std::lock_guard lock(ping_receiver_mutex_);
    if (!ping_validation_receiver_taken_) {
      ping_validation_receiver_taken_ = true;
      ping_validation_receiver_.clear();
    }
    if (ping_validation_receiver_next_) old_receiver.emplace(std::move(*ping_validation_receiver_next_));
    ping_validation_receiver_next_.reset();
    ping_validation_receiver_next_.emplace(std::move(receiver));
  }

  core_log(log::Level::Debug, kShutdownFacility, log_key(), "shutting down routing domain controllers");
  for (const SharedDomainController& controller : controller_snapshot(controllers_mutex_, controllers_)) {
    core_log(log::Level::Debug, kShutdownFacility, log_key(),
             "  shutting down routing domain controller: " + std::string(to_string(controller->routing_domain())));
    if (!deps_.parts.shutdown_controller) continue;
    auto shutting_down = deps_.parts.shutdown_controller(controller);
    co_await std::move(shutting_down);
  }
  core_log(log::Level::Debug, kShutdownFacility, log_key(), "finished shutting down routing domain controllers");

  update_routing_domain_health(RoutingDomainSet{});
  std::move(guard).success();
}

}  // namespace lumerk
