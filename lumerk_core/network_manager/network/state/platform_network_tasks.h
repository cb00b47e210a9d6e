// The periodic tasks of a platform network, each with a period of one
// second: the interfaces task, one dial-info confirmation task per routing
// domain ("confirm_dial_info_task_" and the domain's name) and the UPnP
// task. A tick runs the interfaces task and the confirmation tasks of the
// domains that need one while some domain detects its address changes, then
// the UPnP task when there is a gateway manager; the first task error ends
// it. The routines hold the network state keeper, never the network.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/state/network_state_keeper.h"
#include "lumerk_tools/tick_task.h"

namespace lumerk {

class PlatformNetworkTasks {
 public:
  using Routine = std::function<Awaitable<Result<void, ErrorReport>>(StopToken)>;

  // `upnp` is the UPnP task's routine; none without a gateway manager.
  PlatformNetworkTasks(std::shared_ptr<NetworkStateKeeper> keeper, std::optional<Routine> upnp);
  PlatformNetworkTasks(const PlatformNetworkTasks&) = delete;
  PlatformNetworkTasks& operator=(const PlatformNetworkTasks&) = delete;

  Awaitable<Result<void, ErrorReport>> tick();
  // Stops the UPnP task, the interfaces task and each confirmation task, in
  // this order; failures are logged.
  Awaitable<void> cancel();
  // Stops each confirmation task (a running confirmation sees its stop
  // token fire and is waited for); failures are logged.
  Awaitable<void> stop_confirmations();

  // The confirmation tasks' names, in domain order.
  std::vector<std::string> confirm_dial_info_task_names() const;
  bool has_upnp() const { return has_upnp_; }
  bool interfaces_task_running() const { return network_interfaces_task_.is_running(); }
  bool confirm_dial_info_task_running(RoutingDomain domain) const;

 private:
  using Task = TickTask<ErrorReport>;

  std::shared_ptr<NetworkStateKeeper> keeper_;
  bool has_upnp_;
  Task upnp_task_ = Task::new_tick_task("upnp_task", 1);
  Task network_interfaces_task_ = Task::new_tick_task("network_interfaces_task", 1);
  std::map<RoutingDomain, std::unique_ptr<Task>> confirm_dial_info_tasks_;
};

}  // namespace lumerk
