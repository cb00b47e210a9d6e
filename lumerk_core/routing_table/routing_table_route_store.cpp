// The routing table's part in the route store: the store's outlets into the
// registry (allocation events on the bus, dead routes to the application),
// the configured hop counts, its load at init and its save at every flush.
#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/table_store/table_store.h"

namespace lumerk {

std::shared_ptr<RouteSpecStore> RoutingTable::make_route_spec_store() const {
  const WeakLumerkComponentRegistry weak = deps_.entry_context->registry;
  RouteSpecStoreOutlets outlets;
  outlets.post_allocation_event = [weak](RouteAllocationEvent event) -> std::optional<std::string> {
    std::optional<LumerkComponentRegistry> reg = weak.upgrade();
    if (!reg) return std::nullopt;
    auto posted = reg->event_bus().post(std::move(event));
    if (!posted) return posted.error().to_string();
    return std::nullopt;
  };
  outlets.report_dead_routes = [weak](std::vector<RouteId> released, std::vector<RouteId> dropped) {
    std::optional<LumerkComponentRegistry> reg = weak.upgrade();
    if (!reg || !reg->update_callback()) return;
    (*reg->update_callback())(LumerkUpdate{DeadRouteReport{std::move(released), std::move(dropped)}});
  };
  outlets.own_node_ids = [weak]() -> NodeIdGroup {
    std::optional<LumerkComponentRegistry> reg = weak.upgrade();
    std::shared_ptr<RoutingTable> table = reg ? reg->lookup<RoutingTable>() : nullptr;
    return table ? table->node_ids() : NodeIdGroup{};
  };
  RouteHopCounts hop_counts;
  if (std::optional<LumerkComponentRegistry> reg = weak.upgrade())
    if (std::shared_ptr<const LumerkConfig> config = reg->config())
      hop_counts.default_route_hop_count = config->network.rpc.default_route_hop_count;
  return std::make_shared<RouteSpecStore>(deps_.entry_context->log_key, std::move(outlets), hop_counts);
}

Awaitable<void> RoutingTable::load_route_spec_store() {
  // A table made without a table store keeps an empty route store.
  std::shared_ptr<TableStore> table_store = registry().lookup<TableStore>();
  if (!table_store) co_return;
  auto loading = route_spec_store_->load(std::move(table_store), *this);
  co_await std::move(loading);
}

Awaitable<void> RoutingTable::save_route_spec_store() const {
  std::shared_ptr<TableStore> table_store = registry().lookup<TableStore>();
  if (!table_store) co_return;
  auto saving = route_spec_store_->save(std::move(table_store));
  (void)co_await std::move(saving);
}

}  // namespace lumerk
