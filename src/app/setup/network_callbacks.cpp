#include "src/app/setup/network_callbacks.h"

#include <utility>

#include "lumerk_tools/spawn.h"
#include "src/app/network_tasks/network_tasks.h"

namespace tarnwick_app {

using messenger::MessengerServiceState;
using messenger::NetworkService;

std::function<void(std::string_view, lumerk::Awaitable<void>)> detached_spawner(lumerk::Executor runtime) {
  return [runtime](std::string_view name, lumerk::Awaitable<void> task) {
    lumerk::spawn_unjoined_on(runtime, name, std::move(task));
  };
}

std::shared_ptr<messenger::IncomingQueue> program_incoming_queue(lumerk::Runtime& runtime) {
  return messenger::IncomingQueue::make(runtime.blocking_executor());
}

messenger::RouteRegistrationCallback route_registration_callback(
    std::shared_ptr<MessengerServiceState> state, NetworkServiceSlot slot,
    std::function<void(std::string_view, lumerk::Awaitable<void>)> spawn) {
  return std::make_shared<const std::function<void(std::vector<uint8_t>)>>(
      [state = std::move(state), slot = std::move(slot), spawn = std::move(spawn)](std::vector<uint8_t> blob) {
        std::optional<NetworkService> service = slot->get();
        if (!service || !spawn) return;
        spawn("register_rendezvous", messenger::register_rendezvous_task(state, std::move(blob), std::move(*service)));
      });
}

}  // namespace tarnwick_app
