#include "src/lumerk_service/stop_network.h"

#include <utility>

#include "lumerk_tools/spawn.h"

namespace messenger {

void stop_network(const NetworkService& service, ShellHandle shell) {
  if (service.stopping->exchange(true)) return;
  service.set_status_text("Lumerk: stopping\u2026");
  std::optional<NodeHandle> taken;
  service.node->with([&](std::optional<NodeHandle>& slot) { taken.swap(slot); });
  lumerk::spawn_unjoined("shutdown_network", shutdown_network(std::move(taken), std::move(shell)));
}

lumerk::Awaitable<void> shutdown_network(std::optional<NodeHandle> node, ShellHandle shell) {
  if (node) {
    if (node->route_id) {
      lumerk::APIResult<void> released = node->api.release_private_route(*node->route_id);
      if (!released)
        write_error_line("[Lumerk] release_private_route failed during shutdown: " + released.error().to_string());
    }
    auto detaching = node->api.detach();
    lumerk::APIResult<void> detached = co_await std::move(detaching);
    if (!detached) write_error_line("[Lumerk] detach during shutdown: " + detached.error().to_string());
    lumerk::LumerkAPI api = std::move(node->api);
    node.reset();
    auto shutting = std::move(api).shutdown();
    co_await std::move(shutting);
  }
  if (shell) shell(0);
  shell = nullptr;
}

}  // namespace messenger
