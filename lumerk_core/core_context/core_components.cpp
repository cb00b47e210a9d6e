#include "lumerk_core/core_context/core_components.h"

#include "lumerk_core/attachment_manager/attachment_manager.h"
#include "lumerk_core/component/core_events.h"
#include "lumerk_core/core_context/bootstrap_neighbours_adapter.h"
#include "lumerk_core/core_context/network_neighbours.h"
#include "lumerk_core/core_context/peer_refresh_searches_adapter.h"
#include "lumerk_core/core_context/routing_table_domains/routing_table_wiring.h"
#include "lumerk_core/core_context/storage_watch_destinations.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/bootstrap/direct_bootstrap.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/rpc_processor/route_store_rpc/route_store_services.h"
#include "lumerk_core/rpc_processor/route_store_rpc/route_test_services.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/storage_manager/record_key.h"
#include "lumerk_core/storage_manager/storage_manager_component.h"
#include "lumerk_core/storage_manager/tasks/task_table/storage_manager_task_table.h"
#include "lumerk_tools/tools.h"

namespace lumerk {

Result<ProtectedStoreConfig, ErrorReport> protected_store_config(const LumerkConfig& config) {
  // The namespace becomes part of the fallback file's name.
  if (!config.namespace_.empty() && !is_valid_file_name(config.namespace_))
    return err(ErrorReport("'namespace' must not be an invalid filename"));
  ProtectedStoreConfig c;
  c.program_name = config.program_name;
  c.network_namespace = config.namespace_;
  c.directory = config.protected_store.directory;
  c.delete_keys = config.protected_store.delete_;
  c.allow_insecure_fallback = config.protected_store.allow_insecure_fallback;
  c.always_use_insecure_storage = config.protected_store.always_use_insecure_storage;
  return c;
}

namespace {

std::shared_ptr<ProtectedStore> make_protected_store(const LumerkComponentRegistry& registry) {
  // The configuration is immutable for the core's life: the store keeps it,
  // not the registry.
  std::shared_ptr<const LumerkConfig> config = registry.config();
  auto read_config = [config] {
    auto c = protected_store_config(*config);
    return c ? std::move(*c) : ProtectedStoreConfig{};
  };
  auto store = std::make_shared<ProtectedStore>(std::move(read_config), std::string(registry.log_key()));
  // The table store finds it in the directory.
  registry.component_directory()->register_component<ProtectedStore>(store);
  return store;
}

std::shared_ptr<TableStore> make_table_store(const LumerkComponentRegistry& registry) {
  std::shared_ptr<const LumerkConfig> config = registry.config();
  auto tables = std::make_shared<const TableRegistry>(
      TableRegistry{registry.component_directory(), [config] { return config; }, std::string(registry.log_key())});
  // The core's tick, through its event bus.
  EventBus bus = registry.event_bus();
  TickEvents ticks;
  ticks.subscribe = [bus](TickEvents::Handler handler) mutable {
    return bus.subscribe<TickEvent>(
        [handler = std::move(handler)](std::shared_ptr<const TickEvent>) { return handler(); });
  };
  ticks.unsubscribe = [bus](const EventBusSubscription& sub) mutable { bus.unsubscribe(sub); };
  return TableStore::create_registered(std::move(tables), std::move(ticks));
}

// The routing table as the RPC decoders read peer infos with it; held
// weakly, as the directory outlives the table.
class TablePeerInfoRouting final : public PeerInfoRoutingTable {
 public:
  explicit TablePeerInfoRouting(const std::shared_ptr<RoutingTable>& table) : table_(table) {}
  std::optional<RoutingDomain> routing_domain_for_received_node_info(RoutingDomain received_in,
                                                                     const NodeInfo& node_info) const override {
    const std::shared_ptr<RoutingTable> table = table_.lock();
    return table ? table->received_node_info_routing_domain(received_in, node_info) : std::nullopt;
  }
  APIResult<NodeId> generate_node_id_hash(const PublicKey& key) const override {
    const std::shared_ptr<RoutingTable> table = table_.lock();
    if (!table) return err(LumerkAPIError::not_initialized());
    return table->generate_node_id_hash(key);
  }
  std::optional<PublicKey> public_key(CryptoKind kind) const override {
    const std::shared_ptr<RoutingTable> table = table_.lock();
    if (!table) return std::nullopt;
    return table->public_keys().typed_group_get(kind);
  }

 private:
  std::weak_ptr<RoutingTable> table_;
};

std::shared_ptr<RoutingTable> make_routing_table(const LumerkComponentRegistry& registry,
                                                 std::shared_ptr<StartupLock> startup_lock, RoutingTableParts parts,
                                                 const RoutingDomainHooksAdjuster& adjust_hooks) {
  RoutingTableDeps deps;
  deps.entry_context = BucketEntryContext::of(registry);
  deps.startup_lock = std::move(startup_lock);
  deps.parts = std::move(parts);
  // The live-flow check asks the network manager's connection manager.
  if (!deps.parts.has_connection)
    deps.parts.has_connection = [directory = registry.component_directory()](const Flow& flow) {
      const std::shared_ptr<NetworkManager> nm = directory->lookup<NetworkManager>();
      return nm && nm->has_connection(flow);
    };
  // The table saves itself into the table store and loads itself back.
  if (!deps.parts.load_state)
    deps.parts.load_state = [](std::shared_ptr<RoutingTable> table) -> Awaitable<Result<void, ErrorReport>> {
      auto loading = table->load_state();
      co_return co_await std::move(loading);
    };
  if (!deps.parts.flush)
    deps.parts.flush = [](std::shared_ptr<RoutingTable> table) -> Awaitable<Result<void, ErrorReport>> {
      auto flushing = table->flush();
      co_await std::move(flushing);
      co_return Result<void, ErrorReport>{};
    };
  // The routing domains: their controllers and the questions the table,
  // the network manager and contact-method resolution ask of them.
  add_routing_domains(
      registry, deps,
      [directory = std::weak_ptr<ComponentDirectory>(registry.component_directory())] {
        const std::shared_ptr<ComponentDirectory> d = directory.lock();
        const std::shared_ptr<NetworkManager> nm = d ? d->lookup<NetworkManager>() : nullptr;
        return nm && nm->opt_net();
      },
      adjust_hooks);
  std::shared_ptr<RoutingTable> table = RoutingTable::create(std::move(deps));
  // The network manager's parts take it from here at each start, and the
  // RPC decoders read it as the routing table of peer infos.
  registry.component_directory()->register_component<RoutingTable>(table);
  registry.component_directory()->register_component<PeerInfoRoutingTable>(
      std::make_shared<TablePeerInfoRouting>(table));
  // What the network libraries ask of the table and its routing domains:
  // the platform network, the dial-info confirmation, the address detection
  // and the network state update find these in the directory.
  add_routing_table_answers(registry, table);
  // The public internet's peer refreshes search through the table and the
  // RPC processor.
  registry.component_directory()->register_component<PeerRefreshSearches>(
      std::make_shared<CorePeerRefreshSearches>(std::weak_ptr<ComponentDirectory>(registry.component_directory())));
  registry.component_directory()->register_component<NetworkStateRoutingTable>(
      std::make_shared<TableNetworkState>(table->weak()));
  return table;
}

std::shared_ptr<NetworkManager> make_network_manager(const LumerkComponentRegistry& registry,
                                                     PlatformNetworkMaker make_network, ResolverConfig resolver) {
  const ComponentDirectoryHandle& directory = registry.component_directory();
  // The routing table is registered before; the RPC processor is made here
  // (its own component, made next, takes the same one) and reached directly.
  NetworkNeighbours neighbours;
  neighbours.routing_table = directory->lookup<RoutingTable>();
  neighbours.rpc = core_rpc_processor(registry);
  // The bootstrap answers from the routing table with the configured list
  // and keys; its TXT lookups find the network manager in the directory.
  const LumerkConfigRoutingTable& boot = registry.config()->network.routing_table;
  neighbours.bootstrap = std::make_shared<RoutingTableBootstrapSource>(
      neighbours.routing_table, directory, directory->lookup<Crypto>(), boot.bootstrap, boot.bootstrap_keys);
  NetworkManagerEnvironment env{directory,
                                registry.event_bus(),
                                std::move(neighbours),
                                registry.update_callback(),
                                std::string(registry.log_key()),
                                std::move(resolver)};
  env.config = registry.config();
  env.make_network = std::move(make_network);
  auto settings = NetworkManagerSettings::from_internal(internal_config().network.rpc, available_concurrency());
  auto nm = std::make_shared<NetworkManager>(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                             std::nullopt, settings);
  // Its event handlers and tick tasks find it in the directory, and so does
  // the public internet's bootstrap, with the node searches.
  directory->register_component<NetworkManager>(nm);
  directory->register_component<BootstrapNeighbours>(
      std::make_shared<CoreBootstrapNeighbours>(nm, std::weak_ptr<ComponentDirectory>(directory)));
  return nm;
}

}  // namespace

ProtectedStoreComponent::ProtectedStoreComponent(const LumerkComponentRegistry& registry)
    : ComponentAdapter(registry, make_protected_store(registry)) {}

Awaitable<Result<void, ErrorReport>> ProtectedStoreComponent::init() {
  auto checked = protected_store_config(*config());
  if (!checked) co_return err(std::move(checked.error()));
  auto result = co_await object()->init();
  co_return result;
}

Awaitable<Result<void, ErrorReport>> ProtectedStoreComponent::post_init() {
  co_await object()->post_init();
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> ProtectedStoreComponent::pre_terminate() { co_await object()->pre_terminate(); }

Awaitable<void> ProtectedStoreComponent::terminate() { co_await object()->terminate(); }

CryptoComponent::CryptoComponent(const LumerkComponentRegistry& registry)
    : ComponentAdapter(registry, Crypto::create_registered(registry.component_directory())) {}

namespace {
Result<void, ErrorReport> to_report(Result<void, LumerkAPIError> r) {
  if (!r) return err(ErrorReport::from_api_error(std::move(r.error())));
  return {};
}
}  // namespace

Awaitable<Result<void, ErrorReport>> CryptoComponent::init() {
  auto result = co_await object()->init();
  co_return to_report(std::move(result));
}

Awaitable<Result<void, ErrorReport>> CryptoComponent::post_init() {
  auto result = co_await object()->post_init();
  co_return to_report(std::move(result));
}

Awaitable<void> CryptoComponent::pre_terminate() { co_await object()->pre_terminate(); }

Awaitable<void> CryptoComponent::terminate() { co_await object()->terminate(); }

TableStoreComponent::TableStoreComponent(const LumerkComponentRegistry& registry)
    : ComponentAdapter(registry, make_table_store(registry)) {}

Awaitable<Result<void, ErrorReport>> TableStoreComponent::init() {
  auto result = co_await object()->init();
  co_return result;
}

Awaitable<Result<void, ErrorReport>> TableStoreComponent::post_init() {
  co_await object()->post_init();
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> TableStoreComponent::pre_terminate() { co_await object()->pre_terminate(); }

Awaitable<void> TableStoreComponent::terminate() { co_await object()->terminate(); }

RoutingTableComponent::RoutingTableComponent(const LumerkComponentRegistry& registry,
                                             std::shared_ptr<StartupLock> startup_lock, RoutingTableParts parts,
                                             RoutingDomainHooksAdjuster adjust_hooks)
    : ComponentAdapter(registry,
                       make_routing_table(registry, std::move(startup_lock), std::move(parts), adjust_hooks)) {}

Awaitable<Result<void, ErrorReport>> RoutingTableComponent::init() {
  auto result = co_await object()->init();
  co_return result;
}

Awaitable<Result<void, ErrorReport>> RoutingTableComponent::post_init() {
  auto result = co_await object()->post_init();
  co_return result;
}

Awaitable<void> RoutingTableComponent::pre_terminate() { co_await object()->pre_terminate(); }

Awaitable<void> RoutingTableComponent::terminate() {
  co_await object()->terminate();
  // The routing domains' controllers hold the registry: they go with the
  // table.
  release_routing_domains(registry());
}

NetworkManagerComponent::NetworkManagerComponent(const LumerkComponentRegistry& registry,
                                                 PlatformNetworkMaker make_network, ResolverConfig resolver)
    : ComponentAdapter(registry, make_network_manager(registry, std::move(make_network), std::move(resolver))) {}

Awaitable<Result<void, ErrorReport>> NetworkManagerComponent::init() {
  std::optional<std::string> password = config()->network.network_key_password;
  co_await object()->derive_network_key(std::move(password));
  auto result = co_await object()->init();
  co_return to_report(std::move(result));
}

Awaitable<Result<void, ErrorReport>> NetworkManagerComponent::post_init() {
  auto result = co_await object()->post_init();
  co_return to_report(std::move(result));
}

Awaitable<void> NetworkManagerComponent::pre_terminate() { (void)co_await object()->pre_terminate(); }

Awaitable<void> NetworkManagerComponent::terminate() { (void)co_await object()->terminate(); }

RegisterComponents core_components_with(CoreStartupOptions options) {
  return [options = std::move(options)](const LumerkComponentRegistry& r) { register_core_components(r, options); };
}

void register_core_components(const LumerkComponentRegistry& registry, const CoreStartupOptions& options) {
  auto protected_store = [](const LumerkComponentRegistry& r) { return std::make_shared<ProtectedStoreComponent>(r); };
  auto crypto = [](const LumerkComponentRegistry& r) { return std::make_shared<CryptoComponent>(r); };
  auto table_store = [](const LumerkComponentRegistry& r) { return std::make_shared<TableStoreComponent>(r); };
  registry.register_component(protected_store);
  registry.register_component(crypto);
  registry.register_component(table_store);
  auto routing_table = [adjust_hooks = options.adjust_routing_domain_hooks](const LumerkComponentRegistry& r,
                                                                            std::shared_ptr<StartupLock> startup_lock) {
    return std::make_shared<RoutingTableComponent>(r, std::move(startup_lock), RoutingTableParts{}, adjust_hooks);
  };
  registry.register_with_context(routing_table, std::make_shared<StartupLock>());
  // The send path's route store: the routing table's, found again at each
  // call (nothing while the routing table is not there), with the
  // compiled-route cache of the core. It also keeps the statistics of
  // received questions and answered exchanges over routes.
  const auto route_store_table = [weak = registry.downgrade()]() -> std::shared_ptr<RoutingTable> {
    std::optional<LumerkComponentRegistry> reg = weak.upgrade();
    return reg ? reg->lookup<RoutingTable>() : nullptr;
  };
  auto route_store = std::make_shared<RouteStoreServices>(
      [route_store_table]() -> std::shared_ptr<RouteSpecStore> {
        std::shared_ptr<RoutingTable> table = route_store_table();
        return table ? table->route_spec_store() : nullptr;
      },
      [route_store_table]() -> SharedPeerInfo {
        std::shared_ptr<RoutingTable> table = route_store_table();
        return table ? table->own_peer_info(RoutingDomain::PublicInternet) : nullptr;
      },
      // Route choice, assembly and compilation: the table, the crypto
      // component and the public internet's controller once they are there.
      [route_store_table, weak = registry.downgrade()]() -> RouteAllocationContext {
        RouteAllocationContext context;
        std::optional<LumerkComponentRegistry> reg = weak.upgrade();
        std::shared_ptr<RoutingTable> table = route_store_table();
        if (!reg || !table) return context;
        context.routing_table = table;
        context.crypto = reg->lookup<Crypto>();
        if (table->routing_domain_controller(RoutingDomain::PublicInternet))
          context.domain = public_internet_route_allocation_domain(*table);
        return context;
      });
  registry.component_directory()->register_component<RpcRouteStore>(route_store);
  registry.component_directory()->register_component<RPCReplyRouteStats>(route_store);
  registry.component_directory()->register_component<RPCRouteStats>(route_store);
  // The route tests' assembly, status results, online state and public
  // internet, through the same registry.
  registry.component_directory()->register_component<RouteTestServices>(core_route_test_services(registry.downgrade()));
  // The storage manager, after the table store its stores live in. The
  // DHT's checks of received answers and TransactBegin questions go in the
  // directory beside it.
  if (options.adjust_storage_task_routines) {
    registry.register_component([adjust = options.adjust_storage_task_routines](const LumerkComponentRegistry& r) {
      StorageManagerTaskRoutines routines = storage_manager_task_routines();
      adjust(routines);
      return std::static_pointer_cast<LumerkComponent>(std::make_shared<StorageManager>(r, std::move(routines)));
    });
  } else {
    registry.register_component(make_storage_manager);
  }
  register_storage_record_checks(registry.component_directory());
  // The public internet's watch keepalives go to the watches' nodes.
  registry.component_directory()->register_component<OutboundWatchDestinations>(
      storage_manager_watch_destinations(registry));
  // The network manager's parts take the processor made here.
  if (options.wrap_rpc_handlers) core_rpc_processor(registry, options.wrap_rpc_handlers);
  auto network_manager = [make_network = options.make_platform_network,
                          resolver = options.resolver](const LumerkComponentRegistry& r) {
    return std::make_shared<NetworkManagerComponent>(r, make_network, resolver);
  };
  registry.register_component(network_manager);
  auto rpc_processor = [](const LumerkComponentRegistry& r) { return std::make_shared<RPCProcessorComponent>(r); };
  registry.register_component(rpc_processor);
  // The attachment manager, last, with its fresh start-up context.
  auto attachment_manager = [](const LumerkComponentRegistry& r,
                               std::shared_ptr<AttachmentManagerStartupContext> context) {
    return std::make_shared<AttachmentManager>(r, std::move(context));
  };
  registry.register_with_context(attachment_manager, std::make_shared<AttachmentManagerStartupContext>());
}

std::shared_ptr<ProtectedStore> registry_protected_store(const LumerkComponentRegistry& registry,
                                                         SourceLocation location) {
  return registry_component<ProtectedStore>(registry, location);
}

std::shared_ptr<Crypto> registry_crypto(const LumerkComponentRegistry& registry, SourceLocation location) {
  return registry_component<Crypto>(registry, location);
}

std::shared_ptr<TableStore> registry_table_store(const LumerkComponentRegistry& registry, SourceLocation location) {
  return registry_component<TableStore>(registry, location);
}

std::shared_ptr<RoutingTable> registry_routing_table(const LumerkComponentRegistry& registry, SourceLocation location) {
  return registry_component<RoutingTable>(registry, location);
}

std::shared_ptr<NetworkManager> registry_network_manager(const LumerkComponentRegistry& registry,
                                                         SourceLocation location) {
  return registry_component<NetworkManager>(registry, location);
}

}  // namespace lumerk
