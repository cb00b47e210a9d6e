#include "lumerk_core/core_context/routing_table_domains/routing_table_wiring.h"

#include <memory>
#include <mutex>
#include <optional>

#include "lumerk_core/core_context/routing_table_domains/platform_routing_domains.h"
#include "lumerk_core/core_context/routing_table_domains/routing_table_answers.h"
#include "lumerk_core/core_context/routing_table_domains/routing_table_domains.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/ping_validations.h"
#include "lumerk_core/routing_table/routing_domains/routing_table_controller_parts.h"

namespace lumerk {

namespace {

// The one strong hold on the controllers, from the table's creation to its
// terminate.
class RoutingDomainsOwner {
 public:
  explicit RoutingDomainsOwner(std::shared_ptr<RoutingDomainControllers> controllers)
      : controllers_(std::move(controllers)) {}
  std::weak_ptr<const RoutingDomainControllers> controllers() const {
    std::lock_guard lock(mutex_);
    return controllers_;
  }
  void release() {
    std::shared_ptr<RoutingDomainControllers> released;
    std::lock_guard lock(mutex_);
    released.swap(controllers_);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RoutingDomainControllers> controllers_;  // under mutex_
};

// The domains' ping passes, each finding the table and its controller in
// the directory when it runs (the controllers are made after these hooks).
void add_ping_validator_routines(RoutingDomainControllerHooks& hooks, const ComponentDirectoryHandle& directory) {
  const std::weak_ptr<ComponentDirectory> weak = directory;
  auto validator = std::make_shared<PublicInternetPingValidator>(directory_outbound_watch_destinations(weak));
  hooks.ping_validator_public_internet = [weak, validator](StopToken, Timestamp,
                                                           Timestamp cur_ts) -> Awaitable<Result<void, ErrorReport>> {
    const std::shared_ptr<ComponentDirectory> d = weak.lock();
    const std::shared_ptr<RoutingTable> table = d ? d->lookup<RoutingTable>() : nullptr;
    const auto controller = std::dynamic_pointer_cast<RoutingDomainController>(
        table ? table->routing_domain_controller(RoutingDomain::PublicInternet) : nullptr);
    if (!controller) co_return Result<void, ErrorReport>{};
    co_return validator->ping_validator_task_routine(*table, *controller, cur_ts);
  };
  hooks.ping_validator_local_network = [weak](StopToken, Timestamp,
                                              Timestamp cur_ts) -> Awaitable<Result<void, ErrorReport>> {
    const std::shared_ptr<ComponentDirectory> d = weak.lock();
    const std::shared_ptr<RoutingTable> table = d ? d->lookup<RoutingTable>() : nullptr;
    if (!table) co_return Result<void, ErrorReport>{};
    co_return local_network_ping_validator_task_routine(*table, cur_ts);
  };
}

}  // namespace

void add_routing_domains(const LumerkComponentRegistry& registry, RoutingTableDeps& deps,
                         std::function<bool()> network_started, const RoutingDomainHooksAdjuster& adjust_hooks) {
  const ComponentDirectoryHandle& directory = registry.component_directory();
  RoutingDomainControllerHooks hooks;
  hooks.purge_entries_with_overlapping_dial_info = [weak = std::weak_ptr<ComponentDirectory>(directory)](
                                                       RoutingDomain domain, const NodeInfo& own) {
    const std::shared_ptr<ComponentDirectory> d = weak.lock();
    const std::shared_ptr<RoutingTable> table = d ? d->lookup<RoutingTable>() : nullptr;
    return table ? table->purge_entries_overlapping_dial_info(domain, own) : std::size_t{0};
  };
  hooks.network_started = std::move(network_started);
  add_ping_validator_routines(hooks, directory);
  hooks.reset_after_node_info_change = [weak = std::weak_ptr<ComponentDirectory>(directory)] {
    const std::shared_ptr<ComponentDirectory> d = weak.lock();
    const std::shared_ptr<RoutingTable> table = d ? d->lookup<RoutingTable>() : nullptr;
    if (table) table->route_spec_store()->reset_after_node_info_change();
  };
  if (adjust_hooks) adjust_hooks(hooks);
  std::shared_ptr<RoutingDomainControllers> controllers = RoutingDomainControllers::create(registry, std::move(hooks));
  const std::weak_ptr<const RoutingDomainControllers> weak = controllers;
  // Their saved state goes with the table's, and they stop with it.
  if (!deps.parts.load_persisted_states) add_routing_table_controller_parts(deps.parts, controllers);
  if (!deps.parts.make_controller) deps.parts.make_controller = controllers->make_controller();
  if (!deps.parts.routing_domain_for_flow)
    deps.parts.routing_domain_for_flow = [weak](const Flow& flow) -> std::optional<RoutingDomain> {
      const std::shared_ptr<const RoutingDomainControllers> c = weak.lock();
      return c ? c->routing_domain_for_flow(flow) : std::nullopt;
    };
  if (!deps.parts.domains) deps.parts.domains = std::make_shared<ControllerRoutingTableDomains>(weak);
  if (!deps.own_peer_info) deps.own_peer_info = std::make_shared<WeakOwnPeerInfoSource>(weak);
  directory->register_component<PlatformRoutingDomains>(std::make_shared<ControllerPlatformRoutingDomains>(weak));
  directory->register_component<ConfirmationRoutingDomains>(
      std::make_shared<ControllerConfirmationRoutingDomains>(weak));
  directory->register_component<RoutingDomainsOwner>(std::make_shared<RoutingDomainsOwner>(std::move(controllers)));
}

void add_routing_table_answers(const LumerkComponentRegistry& registry, const std::shared_ptr<RoutingTable>& table) {
  const ComponentDirectoryHandle& directory = registry.component_directory();
  const std::shared_ptr<RoutingDomainsOwner> owner = directory->lookup<RoutingDomainsOwner>();
  std::weak_ptr<const RoutingDomainControllers> controllers;
  if (owner) controllers = owner->controllers();
  directory->register_component<PlatformRoutingTable>(
      std::make_shared<ControllerPlatformRoutingTable>(std::move(controllers), table->weak()));
  directory->register_component<AddressDetectionPeers>(std::make_shared<TableAddressDetectionPeers>(table->weak()));
  directory->register_component<NodePunishmentMarks>(std::make_shared<TablePunishmentMarks>(table->weak()));
}

void release_routing_domains(const LumerkComponentRegistry& registry) {
  if (const std::shared_ptr<RoutingDomainsOwner> owner = registry.component_directory()->lookup<RoutingDomainsOwner>())
    owner->release();
}

}  // namespace lumerk
