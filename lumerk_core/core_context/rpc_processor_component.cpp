// The RPC processor as a component of the core: its routing table is the
// core's, its network hooks reach the network manager's address filter and
// online detector, and the network manager holds it as its parts' `rpc`
// neighbour.
#include "lumerk_core/core_context/rpc_processor_component.h"

#include "lumerk_core/core_context/network_neighbours.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/rpc_processor/rpc_routing_table.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/tools.h"

namespace lumerk {

namespace {

constexpr std::string_view kRpcComponentLog = "rpc";

// The network manager of the directory, looked up at each call: a core
// being freed may have released it while a message is still processed.
class NetworkManagerRPCHooks final : public RPCNetworkHooks {
 public:
  explicit NetworkManagerRPCHooks(std::weak_ptr<ComponentDirectory> directory) : directory_(std::move(directory)) {}

  void punish_node_id(const NodeId& id, PunishmentReason reason) override {
    if (auto nm = network_manager()) nm->address_filter().punish_node_id(id, reason);
  }
  void question_received(RoutingDomain domain) override { report(domain, OnlineDetectorReport::success()); }
  void answer_received(RoutingDomain domain) override { report(domain, OnlineDetectorReport::success()); }
  void record_lost_answer(RoutingDomain domain, std::vector<NodeId> node_ids, Timestamp send_ts, const Flow&) override {
    report(domain, OnlineDetectorReport::failure(std::move(node_ids), send_ts, FramingType::One));
  }
  bool is_offline(RoutingDomain domain) const override {
    auto nm = network_manager();
    return nm && nm->online_detector().is_offline(domain);
  }
  std::optional<Timestamp> recent_online_ts(RoutingDomain domain) const override {
    auto nm = network_manager();
    return nm ? nm->online_detector().recent_online_ts(domain) : std::nullopt;
  }

 private:
  void report(RoutingDomain domain, OnlineDetectorReport report) {
    if (auto nm = network_manager()) nm->online_detector().update(domain, std::move(report));
  }
  std::shared_ptr<NetworkManager> network_manager() const {
    const std::shared_ptr<ComponentDirectory> directory = directory_.lock();
    std::shared_ptr<NetworkManager> nm = directory ? directory->lookup<NetworkManager>() : nullptr;
    if (!nm) log::debug(kRpcComponentLog, "no network manager for the RPC processor's report");
    return nm;
  }

  std::weak_ptr<ComponentDirectory> directory_;
};

std::shared_ptr<RPCProcessor> make_rpc_processor(const LumerkComponentRegistry& registry,
                                                 const RPCHandlersWrapper& wrap) {
  const ComponentDirectoryHandle& directory = registry.component_directory();
  RPCProcessorDeps deps;
  deps.registry = directory;
  deps.routing_table = std::make_shared<RoutingTableRPCAdapter>(registry_component<RoutingTable>(registry)->weak());
  deps.network = std::make_shared<NetworkManagerRPCHooks>(directory);
  // Status, find node, app message, app call, return receipt, signal,
  // validate dial info and route go to the processor's own handlers, the
  // DHT questions to the DHT's; every other kind is ignored until its
  // handler exists.
  auto handlers = std::make_shared<ProcessorOperationHandlers>();
  handlers->attach_dht(std::make_shared<DhtOperationHandlers>(registry.downgrade()));
  deps.handlers = wrap ? wrap(handlers) : handlers;
  deps.event_bus = registry.event_bus();
  deps.route_stats = directory->lookup<RPCRouteStats>();
  deps.reply_route_stats = directory->lookup<RPCReplyRouteStats>();
  deps.update_callback = registry.update_callback();
  auto processor =
      std::make_shared<RPCProcessor>(std::move(deps), internal_config().network.rpc, available_concurrency());
  handlers->attach(processor);
  // Its component and the routing table's neighbours find it there.
  directory->register_component<RPCProcessor>(processor);
  // The external address discovery's questions go through it.
  directory->register_component<DiscoveryRpc>(std::make_shared<ProcessorDiscoveryRpc>(processor));
  // So do the signalled connections' signals.
  directory->register_component<SignalRpc>(std::make_shared<ProcessorSignalRpc>(processor));
  return processor;
}

}  // namespace

std::shared_ptr<RPCProcessor> core_rpc_processor(const LumerkComponentRegistry& registry,
                                                 const RPCHandlersWrapper& wrap) {
  if (std::shared_ptr<RPCProcessor> made = registry.component_directory()->lookup<RPCProcessor>()) return made;
  return make_rpc_processor(registry, wrap);
}

RPCProcessorComponent::RPCProcessorComponent(const LumerkComponentRegistry& registry)
    : ComponentAdapter(registry, core_rpc_processor(registry)) {}

Awaitable<Result<void, ErrorReport>> RPCProcessorComponent::init() { co_return Result<void, ErrorReport>{}; }

Awaitable<Result<void, ErrorReport>> RPCProcessorComponent::post_init() { co_return Result<void, ErrorReport>{}; }

Awaitable<void> RPCProcessorComponent::pre_terminate() { co_return; }

Awaitable<void> RPCProcessorComponent::terminate() { co_return; }

std::shared_ptr<RPCProcessor> registry_rpc_processor(const LumerkComponentRegistry& registry, SourceLocation location) {
  return registry_component<RPCProcessor>(registry, location);
}

}  // namespace lumerk
