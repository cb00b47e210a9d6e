#include "lumerk_core/core_context/routing_table_domains/routing_table_wiring.h"

#include <memory>
#include <optional>

#include "lumerk_core/core_context/routing_table_domains/routing_table_domains.h"
#include "lumerk_core/routing_table/routing_domains/flow_routing_domains.h"

namespace lumerk {

void add_routing_domains(const LumerkComponentRegistry& registry, RoutingTableDeps& deps) {
  const ComponentDirectoryHandle& directory = registry.component_directory();
  RoutingDomainControllerHooks hooks;
  hooks.purge_entries_with_overlapping_dial_info = [directory](RoutingDomain domain, const NodeInfo& own) {
    const std::shared_ptr<RoutingTable> table = directory->lookup<RoutingTable>();
    return table ? table->purge_entries_overlapping_dial_info(domain, own) : std::size_t{0};
  };
  std::shared_ptr<RoutingDomainControllers> controllers = RoutingDomainControllers::create(registry, std::move(hooks));
  if (!deps.parts.make_controller) deps.parts.make_controller = controllers->make_controller();
  if (!deps.parts.routing_domain_for_flow)
    deps.parts.routing_domain_for_flow = [weak = std::weak_ptr<const RoutingDomainControllers>(controllers)](
                                             const Flow& flow) -> std::optional<RoutingDomain> {
      const std::shared_ptr<const RoutingDomainControllers> c = weak.lock();
      return c ? c->routing_domain_for_flow(flow) : std::nullopt;
    };
  if (!deps.parts.domains) deps.parts.domains = std::make_shared<ControllerRoutingTableDomains>(controllers);
  if (!deps.own_peer_info) deps.own_peer_info = controllers;
  directory->register_component<RoutingDomainControllers>(controllers);
  directory->register_component<FlowRoutingDomains>(std::make_shared<RoutingDomainFlowClassifier>(controllers));
  directory->register_component<ContactMethodRoutingDomains>(controllers);
}

}  // namespace lumerk
