// The parts of one start, made afresh by the network manager: the platform
// network (native unless the manager was given another maker), the
// connection manager over it, the receipt manager, the relay workers, and
// the envelope send and receive paths that join them with the neighbours
// above (routing table, RPC processor, bootstrap).
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network/state/domain_edit_requests.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/race.h"

namespace lumerk {

namespace {

constexpr Capability kPartsRelayCapability = Capability::from_chars("RLAY");

// Made outside the coroutines: GCC 12 mishandles braced temporaries in them.
FilteredNetworkNodeRef unfiltered_node(NetworkNodeRefPtr node, Sequencing sequencing) {
  return FilteredNetworkNodeRef{std::move(node), std::nullopt, std::nullopt, std::nullopt, sequencing};
}

// Sending for the envelope layer: to a node through the network manager's
// send (a named dial info, else the node's contact method), to a node over
// its existing flow (the inbound relay), or back on a given flow through
// the platform network. The network manager is found in the directory: the
// parts it owns do not hold it.
class PlatformEnvelopeTransport final : public EnvelopeTransport {
 public:
  PlatformEnvelopeTransport(std::shared_ptr<PlatformNetwork> net, ComponentDirectoryHandle directory)
      : net_(std::move(net)), directory_(std::move(directory)) {}

  Awaitable<Result<SendDataResult, ErrorReport>> send_data(FilteredNetworkNodeRef target,
                                                           std::optional<DialInfo> dial_info,
                                                           SharedBytes data) override {
    const std::shared_ptr<NetworkManager> nm = network_manager();
    auto sending = nm->send_data(std::move(target), std::move(dial_info), std::move(data));
    co_return co_await std::move(sending);
  }
  // The network manager cuts short only the send's waits that may last.
  Awaitable<std::optional<Result<SendDataResult, ErrorReport>>> send_data_until_stopped(
      FilteredNetworkNodeRef target, std::optional<DialInfo> dial_info, SharedBytes data, StopToken stop) override {
    const std::shared_ptr<NetworkManager> nm = network_manager();
    std::exception_ptr failure;
    try {
      auto sending = nm->send_data(std::move(target), std::move(dial_info), std::move(data), stop);
      co_return co_await std::move(sending);
    } catch (...) {
      failure = std::current_exception();
    }
    if (stop.is_stopped() && detail::is_cancellation(failure)) co_return std::nullopt;
    std::rethrow_exception(failure);
  }
  // The node must be a routing-table NodeRef.
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_to_existing_flow(NetworkNodeRefPtr node,
                                                                                 Sequencing sequencing,
                                                                                 SharedBytes data) override {
    const std::shared_ptr<NetworkManager> nm = network_manager();
    const SendDataTarget target = SendDataTarget::of(unfiltered_node(std::move(node), sequencing));
    auto sending = nm->send_data_cm_existing(target, sequencing, std::move(data));
    auto sent = co_await std::move(sending);
    if (!sent) co_return err(std::move(sent.error()));
    if (!sent->is_value()) co_return sent->template failure_as<void>();
    co_return NetworkResult<void>::ok();
  }
  Awaitable<Result<bool, ErrorReport>> send_on_flow(Flow flow, SharedBytes data) override {
    // A stopped network sends nothing: not sent, not an error.
    if (!net_->is_started()) co_return false;
    auto sending = net_->send_data_to_existing_flow(std::move(flow), std::move(data));
    auto sent = co_await std::move(sending);
    if (!sent) co_return err(std::move(sent.error()));
    co_return sent->is_sent();
  }

 private:
  // A broken invariant when the directory holds none.
  std::shared_ptr<NetworkManager> network_manager() const {
    std::optional<std::shared_ptr<NetworkManager>> nm;
    if (auto found = directory_->lookup<NetworkManager>()) nm = std::move(found);
    return unwrap_or_log(std::move(nm));
  }

  std::shared_ptr<PlatformNetwork> net_;
  ComponentDirectoryHandle directory_;
};

}  // namespace

// Every neighbour must be there: until the routing table, the RPC
// processor, the bootstrap, the routing domains' editors (which the
// platform network's state updates find in the directory) and the platform
// network's routing table (its sends' look-up of an address's domain and of
// the node's own socket addresses) exist in the core, start-up is refused.
std::string NetworkManager::missing_parts() const {
  std::string missing;
  auto note = [&missing](bool present, const char* name) {
    if (present) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  note(!neighbours_.routing_table.expired(), "routing table");
  note(neighbours_.rpc != nullptr, "RPC processor");
  note(neighbours_.bootstrap != nullptr, "bootstrap");
  note(registry_ && registry_->lookup<PlatformRoutingDomains>() != nullptr, "routing domains");
  note(registry_ && registry_->lookup<PlatformRoutingTable>() != nullptr, "platform routing table");
  return missing;
}

NetworkManagerComponents NetworkManager::make_components() {
  // Looked up for each start: a stopped network holds no sibling.
  std::optional<std::shared_ptr<Crypto>> found;
  if (auto c = registry_->lookup<Crypto>()) found = std::move(c);
  std::shared_ptr<Crypto> crypto = unwrap_or_log(std::move(found));
  if (!transport_registry_) {
    const std::weak_ptr<NetworkManagerServices> self = weak_from_this();
    transport_registry_ = std::make_shared<const TransportRegistry>(self);
  }
  PlatformNetworkRegistry net_registry;
  net_registry.directory = registry_;
  net_registry.config = config_;
  net_registry.update_callback = update_callback_;
  net_registry.event_bus = event_bus_;
  net_registry.log_key = log_key_;
  std::shared_ptr<PlatformNetwork> net = make_network_(transport_registry_, std::move(net_registry));
  const std::shared_ptr<const RoutingTable> routing_table = neighbours_.routing_table.lock();

  ConnectionManagerContext cm_context;
  cm_context.network_manager = weak_from_this();
  cm_context.address_filter = address_filter_;
  const OnlineDetector* online = &online_detector_;  // lives as long as this manager, which outlives its parts
  cm_context.is_public_internet_offline = [online] { return online->is_offline(RoutingDomain::PublicInternet); };
  cm_context.net = net;
  cm_context.routing_table = routing_table;
  cm_context.event_bus = std::make_shared<EventBus>(event_bus_);
  cm_context.max_connections = config_->network.max_connections;
  cm_context.connection_initial_timeout_ms = internal_config().network.connection_initial_timeout_ms;
  cm_context.connection_inactivity_timeout_ms = internal_config().network.connection_inactivity_timeout_ms;

  NetworkManagerComponents parts;
  parts.net = net;
  parts.connection_manager = ConnectionManager::create(std::move(cm_context));
  auto transport = std::make_shared<PlatformEnvelopeTransport>(net, registry_);
  parts.relay_workers = std::make_shared<RelayWorkers>(transport, concurrency_, queue_size_);
  parts.crypto = crypto;
  parts.routing_table = routing_table;

  OptionalNetworkKey network_key;
  if (network_key_) network_key = network_key_->value();
  const StartupLock* network_lock = startup_context_->startup_lock.get();

  EnvelopeReceiverDeps receive;
  receive.network_lock = network_lock;
  receive.crypto = crypto;
  receive.routing_table = routing_table;
  receive.address_filter = address_filter_;
  receive.rpc = neighbours_.rpc;
  receive.hooks = weak_from_this();
  receive.bootstrap = std::make_shared<DirectBootstrapAnswers>(neighbours_.bootstrap, transport);
  receive.relays = parts.relay_workers;
  receive.receipt_manager = parts.receipt_manager;
  receive.network_key = network_key;
  const auto& disabled = config_->capabilities.disable;
  receive.relay_capability_disabled = std::find(disabled.begin(), disabled.end(), kPartsRelayCapability) !=
                                      disabled.end();
  parts.receiver = std::make_shared<const EnvelopeReceiver>(std::move(receive));

  EnvelopeSenderDeps send;
  send.network_lock = network_lock;
  send.crypto = std::move(crypto);
  send.routing_table = routing_table;
  send.transport = std::move(transport);
  send.network_key = network_key;
  parts.sender = std::make_shared<const EnvelopeSender>(std::move(send));
  return parts;
}

}  // namespace lumerk
