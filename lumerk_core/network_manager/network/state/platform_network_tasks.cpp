#include "lumerk_core/network_manager/network/state/platform_network_tasks.h"

#include "lumerk_tools/log.h"

namespace lumerk {

PlatformNetworkTasks::PlatformNetworkTasks(std::shared_ptr<NetworkStateKeeper> keeper, std::optional<Routine> upnp)
    : keeper_(std::move(keeper)), has_upnp_(upnp.has_value()) {
  for (RoutingDomain domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    std::unique_ptr<Task> task(
        new Task(Task::new_tick_task("confirm_dial_info_task_" + std::string(to_string(domain)), 1)));
    task->set_routine([keeper = keeper_, domain](StopToken stop, Timestamp, Timestamp) {
      return keeper->confirm_dial_info_task_routine(domain, std::move(stop));
    });
    confirm_dial_info_tasks_.insert_or_assign(domain, std::move(task));
  }
  network_interfaces_task_.set_routine([keeper = keeper_](StopToken stop, Timestamp, Timestamp) {
    return keeper->interfaces_task_routine(std::move(stop));
  });
  if (upnp) {
    upnp_task_.set_routine(
        [routine = std::move(*upnp)](StopToken stop, Timestamp, Timestamp) { return routine(std::move(stop)); });
  } else {
    // Never ticked: there is no gateway manager.
    upnp_task_.set_routine([](StopToken, Timestamp, Timestamp) -> Awaitable<Result<void, ErrorReport>> {
      co_return Result<void, ErrorReport>{};
    });
  }
}

Awaitable<Result<void, ErrorReport>> PlatformNetworkTasks::tick() {
  if (!keeper_->routing_domain_detect_address_changes().empty()) {
    auto interfaces = co_await network_interfaces_task_.tick();
    if (!interfaces) co_return interfaces;
    std::vector<RoutingDomain> due;
    for (RoutingDomain domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet})
      if (keeper_->needs_dial_info_confirmation(domain)) due.push_back(domain);
    for (RoutingDomain domain : due) {
      auto confirmed = co_await confirm_dial_info_tasks_.at(domain)->tick();
      if (!confirmed) co_return confirmed;
    }
  }
  if (has_upnp_) {
    auto upnp = co_await upnp_task_.tick();
    if (!upnp) co_return upnp;
  }
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> PlatformNetworkTasks::cancel() {
  log::debug("net", "stopping upnp task");
  auto upnp = co_await upnp_task_.stop();
  if (!upnp) log::warn("net", "upnp_task not stopped: " + upnp.error().to_string());
  log::debug("net", "stopping network interfaces task");
  auto interfaces = co_await network_interfaces_task_.stop();
  if (!interfaces) log::warn("net", "network_interfaces_task not stopped: " + interfaces.error().to_string());
  co_await stop_confirmations();
}

Awaitable<void> PlatformNetworkTasks::stop_confirmations() {
  for (auto& [domain, task] : confirm_dial_info_tasks_) {
    const std::string name(to_string(domain));
    log::debug("net", "stopping confirm dial info task for routing domain: " + name);
    auto confirm = co_await task->stop();
    if (!confirm)
      log::warn("net",
                "confirm_dial_info_task for routing domain " + name + " not stopped: " + confirm.error().to_string());
  }
}

std::vector<std::string> PlatformNetworkTasks::confirm_dial_info_task_names() const {
  std::vector<std::string> names;
  for (const auto& [domain, task] : confirm_dial_info_tasks_) names.push_back(task->name());
  return names;
}

bool PlatformNetworkTasks::confirm_dial_info_task_running(RoutingDomain domain) const {
  return confirm_dial_info_tasks_.at(domain)->is_running();
}

}  // namespace lumerk
