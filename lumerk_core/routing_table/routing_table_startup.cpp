// The routing table's network start-up at attach: the controllers one by
// one (rolled back in start order when one fails), a health pass, the ping
// validation processor on a fresh stop source and the subscription of the
// table's tick to the core's TickEvent,
// all under the start-up lock held exclusively.
#include <memory>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/component/core_events.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {

namespace {

constexpr std::string_view kStartupFacility = "rtab";

// Without a processor or status caller the queue is held, unread, until
// the stop.
Awaitable<void> hold_ping_validations(StopToken stop, UnboundedReceiver<PingValidationBatch> receiver) {
  auto waiting = stop.wait();
  co_await std::move(waiting);
  receiver.clear();
}

}  // namespace

Awaitable<Result<void, ErrorReport>> RoutingTable::startup() {
  auto starting = startup_lock_->startup();
  if (!starting) co_return err(ErrorReport(starting.error().to_string()));
  StartupLockGuard guard = std::move(*starting);

  core_log(log::Level::Debug, kStartupFacility, log_key(), "starting routing domain controllers");
  std::vector<SharedDomainController> controllers;
  {
    std::lock_guard lock(controllers_mutex_);
    controllers.reserve(controllers_.size());
    for (const auto& [domain, controller] : controllers_)
      if (controller) controllers.push_back(controller);
  }
  std::vector<SharedDomainController> started;
  for (const SharedDomainController& controller : controllers) {
    core_log(log::Level::Debug, kStartupFacility, log_key(),
             "  starting routing domain controller: " + std::string(to_string(controller->routing_domain())));
    Result<void, ErrorReport> result{};
    if (deps_.parts.startup_controller) {
      auto starting_controller = deps_.parts.startup_controller(controller);
      result = co_await std::move(starting_controller);
    }
    if (result) {
      started.push_back(controller);
      continue;
    }
    core_log(log::Level::Debug, kStartupFacility, log_key(),
             "error starting routing domain controller: " + result.error().to_string());
    for (const SharedDomainController& done : started) {
      core_log(log::Level::Debug, kStartupFacility, log_key(),
               "  shutting down routing domain controller: " + std::string(to_string(done->routing_domain())));
      if (!deps_.parts.shutdown_controller) continue;
      auto shutting_down = deps_.parts.shutdown_controller(done);
      co_await std::move(shutting_down);
    }
    co_return err(std::move(result.error()));  // the guard goes unmarked: not started
  }
  core_log(log::Level::Debug, kStartupFacility, log_key(), "finished starting routing domain controllers");

  update_routing_domain_health(RoutingDomainSet{});

  core_log(log::Level::Debug, kStartupFacility, log_key(), "starting ping validation processor");
  std::optional<UnboundedReceiver<PingValidationBatch>> receiver = take_ping_validation_receiver();
  UnboundedReceiver<PingValidationBatch> queue =
      unwrap_or_log_with_message(std::move(receiver), "ping validation receiver already taken");
  StopSource stop_source;
  const StopToken token = stop_source.token();
  Awaitable<void> processor = deps_.parts.ping_validation_processor
                                  ? deps_.parts.ping_validation_processor(token, std::move(queue))
                              : ping_status_caller() ? ping_validation_processor(token, std::move(queue))
                                                     : hold_ping_validations(token, std::move(queue));
  MustJoinHandle<void> join_handle = spawn("ping validation processor", std::move(processor));
  std::optional<MustJoinHandle<void>> old_handle;
  std::optional<StopSource> old_source;
  {
    std::lock_guard lock(ping_processor_mutex_);
    old_handle = std::exchange(ping_validation_join_handle_, std::move(join_handle));
    old_source = std::exchange(ping_validation_stop_source_, std::move(stop_source));
  }  // what was left from before goes here, outside the mutex

  EventBusSubscription subscription = registry().event_bus().subscribe<TickEvent>(
      [weak = deps_.entry_context->registry](std::shared_ptr<const TickEvent>) {
        return run_routing_table_tick(weak);
      });
  set_tick_subscription(std::move(subscription));

  std::move(guard).success();
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
