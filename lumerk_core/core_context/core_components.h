// The components of a network core as the registry sees them, and the
// start-up's registration of all of them in their fixed order:
//   1 ProtectedStore, 2 Crypto, 3 TableStore, 4 RoutingTable,
//   5 StorageManager, 6 NetworkManager, 7 RPCProcessor, 8 AttachmentManager.
// The RPC processor's component has a file of its own
// (rpc_processor_component.h): the network manager's neighbours take the
// processor from there, and it needs nothing of this file.
// The stores and the crypto component keep their own plain lifecycle
// members; the adapters here wire them to the core's configuration and
// siblings and give them the component interface.
#pragma once

#include <functional>
#include <memory>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_context/component_adapter.h"
#include "lumerk_core/core_context/routing_table_domains/routing_table_wiring.h"
#include "lumerk_core/core_context/rpc_processor_component.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/protected_store/protected_store.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/table_store/table_store.h"

namespace lumerk {

// What the protected store reads of the core's configuration; refuses a
// namespace that cannot be part of a file name.
Result<ProtectedStoreConfig, ErrorReport> protected_store_config(const LumerkConfig& config);

class ProtectedStoreComponent final : public ComponentAdapter<ProtectedStore> {
 public:
  explicit ProtectedStoreComponent(const LumerkComponentRegistry& registry);
  Awaitable<Result<void, ErrorReport>> init() override;
  Awaitable<Result<void, ErrorReport>> post_init() override;
  Awaitable<void> pre_terminate() override;
  Awaitable<void> terminate() override;
};

class CryptoComponent final : public ComponentAdapter<Crypto> {
 public:
  explicit CryptoComponent(const LumerkComponentRegistry& registry);
  Awaitable<Result<void, ErrorReport>> init() override;
  Awaitable<Result<void, ErrorReport>> post_init() override;
  Awaitable<void> pre_terminate() override;
  Awaitable<void> terminate() override;
  std::string debug_text() const override { return object()->debug_text(); }
};

class TableStoreComponent final : public ComponentAdapter<TableStore> {
 public:
  explicit TableStoreComponent(const LumerkComponentRegistry& registry);
  Awaitable<Result<void, ErrorReport>> init() override;
  Awaitable<Result<void, ErrorReport>> post_init() override;
  Awaitable<void> pre_terminate() override;
  Awaitable<void> terminate() override;
};

// The routing table, with the start-up lock the core made for it and the
// parts its neighbours supply; what they leave out the core fills in: the
// routing domains' controllers and answers, and the live-flow check.
class RoutingTableComponent final : public ComponentAdapter<RoutingTable> {
 public:
  RoutingTableComponent(const LumerkComponentRegistry& registry, std::shared_ptr<StartupLock> startup_lock,
                        RoutingTableParts parts = {}, RoutingDomainHooksAdjuster adjust_hooks = {});
  Awaitable<Result<void, ErrorReport>> init() override;
  Awaitable<Result<void, ErrorReport>> post_init() override;
  Awaitable<void> pre_terminate() override;
  Awaitable<void> terminate() override;
  std::string debug_text() const override { return object()->debug_text(); }
};

// The network manager, built on the native network (or the platform network
// the start-up options name). Its network key is derived from
// "network.network_key_password" at init.
class NetworkManagerComponent final : public ComponentAdapter<NetworkManager> {
 public:
  // The network of each start is made by `make_network`.
  NetworkManagerComponent(const LumerkComponentRegistry& registry, PlatformNetworkMaker make_network,
                          ResolverConfig resolver = {});
  Awaitable<Result<void, ErrorReport>> init() override;
  Awaitable<Result<void, ErrorReport>> post_init() override;
  Awaitable<void> pre_terminate() override;
  Awaitable<void> terminate() override;
  std::string debug_text() const override { return object()->debug_text(); }
};

// What a start-up may choose of the core's parts: the platform network its
// network manager starts on (the machine's sockets unless a test supplies
// the simulated network, so that whole cores run side by side on it).
struct StorageManagerTaskRoutines;

struct CoreStartupOptions {
  PlatformNetworkMaker make_platform_network = native_platform_network_maker();
  // Where the bootstrap's DNS queries go (the system's resolver by default).
  ResolverConfig resolver;
  // Changes the routing domains' hooks before their controllers are made
  // (a test keeps the core's tick off a routine it drives itself).
  RoutingDomainHooksAdjuster adjust_routing_domain_hooks;
  RPCHandlersWrapper wrap_rpc_handlers;
  // Changes the storage manager's tick-task routines before it is made (a
  // test keeps a task off the state it checks).
  std::function<void(StorageManagerTaskRoutines&)> adjust_storage_task_routines;
};

// Registers every component of the core in its fixed order.
void register_core_components(const LumerkComponentRegistry& registry, const CoreStartupOptions& options = {});
// The core's own components with these options, for
// api_startup_with_components.
RegisterComponents core_components_with(CoreStartupOptions options);

// Core-context accessors: a missing component stops the program.
std::shared_ptr<ProtectedStore> registry_protected_store(const LumerkComponentRegistry& registry,
                                                         SourceLocation location = SourceLocation::current());
std::shared_ptr<Crypto> registry_crypto(const LumerkComponentRegistry& registry,
                                        SourceLocation location = SourceLocation::current());
std::shared_ptr<TableStore> registry_table_store(const LumerkComponentRegistry& registry,
                                                 SourceLocation location = SourceLocation::current());
std::shared_ptr<RoutingTable> registry_routing_table(const LumerkComponentRegistry& registry,
                                                     SourceLocation location = SourceLocation::current());
std::shared_ptr<NetworkManager> registry_network_manager(const LumerkComponentRegistry& registry,
                                                         SourceLocation location = SourceLocation::current());

}  // namespace lumerk
