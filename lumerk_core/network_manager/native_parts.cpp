#include "lumerk_core/network_manager/native_parts.h"

#include <algorithm>
#include <string>
#include <utility>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network/state/routing_domain_editor.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr Capability kRelayCapability = Capability::from_chars("RLAY");

class ManagedConnections final : public ManagedConnectionManager {
 public:
  explicit ManagedConnections(std::shared_ptr<ConnectionManager> cm) : cm_(std::move(cm)) {}
  Awaitable<Result<void, std::string>> startup() override {
    auto started = cm_->startup();
    if (!started) co_return err(std::string("connection manager is already started"));
    co_return Result<void, std::string>{};
  }
  Awaitable<void> shutdown() override { return cm_->shutdown(); }
  Result<StartupLockEnterGuard, StartupLockNotStartedError> enter() const override {
    return cm_->startup_lock().enter();
  }
  void add_relay_flow(const Flow& flow) override { cm_->connection_table().add_priority_flow(flow); }
  std::shared_ptr<InboundConnectionSink> inbound_sink() override { return cm_; }
  std::shared_ptr<StreamConnectionSends> stream_sends() override { return cm_; }
  void report_local_address_change(const std::set<Address>& addresses) override {
    cm_->report_local_address_change(addresses);
  }
  bool has_connection(const Flow& flow) const override { return cm_->get_connection_by_flow(flow).has_value(); }
  std::optional<ConnectionRefScope> try_connection_ref_scope(NetworkConnectionId id) override {
    return cm_->try_connection_ref_scope(id);
  }

 private:
  std::shared_ptr<ConnectionManager> cm_;
};

class ManagedReceipts final : public ManagedReceiptManager {
 public:
  ManagedReceipts(ReceiptManager receipts, const StartupLock* network_lock, std::shared_ptr<Crypto> crypto,
                  std::shared_ptr<const RoutingTable> routing_table)
      : receipts_(std::move(receipts)),
        network_lock_(network_lock),
        crypto_(std::move(crypto)),
        routing_table_(std::move(routing_table)) {}
  Awaitable<Result<void, std::string>> startup() override {
    auto started = receipts_.startup();
    if (!started) co_return err(started.error().to_string());
    co_return Result<void, std::string>{};
  }
  Awaitable<void> tick() override {
    receipts_.tick();
    co_return;
  }
  Awaitable<void> cancel_tasks() override { return receipts_.cancel_tasks(); }
  Awaitable<void> shutdown() override { return receipts_.shutdown(); }
  Awaitable<Result<SignedReceipt, ErrorReport>> generate_signed_receipt(TimestampDuration expiration_us,
                                                                        std::vector<uint8_t> extra_data) override {
    // The references live in this object, which the awaiting caller holds.
    co_return co_await lumerk::generate_signed_receipt(*network_lock_, *crypto_, *routing_table_, receipts_,
                                                       expiration_us, std::move(extra_data));
  }
  std::optional<ReceiptManager> receipts() const override { return receipts_; }

 private:
  ReceiptManager receipts_;
  const StartupLock* network_lock_;
  std::shared_ptr<Crypto> crypto_;
  std::shared_ptr<const RoutingTable> routing_table_;
};

// Made outside the coroutines: GCC 12 mishandles braced temporaries in them.
FilteredNetworkNodeRef unfiltered(NetworkNodeRefPtr node, Sequencing sequencing) {
  return FilteredNetworkNodeRef{std::move(node), std::nullopt, std::nullopt, std::nullopt, sequencing};
}

}  // namespace

std::shared_ptr<NetworkManager> PlatformEnvelopeTransport::network_manager() const {
  std::optional<std::shared_ptr<NetworkManager>> nm;
  if (auto found = directory_->lookup<NetworkManager>()) nm = std::move(found);
  return unwrap_or_log(std::move(nm));
}

Awaitable<Result<SendDataResult, ErrorReport>> PlatformEnvelopeTransport::send_data(FilteredNetworkNodeRef target,
                                                                                    std::optional<DialInfo> dial_info,
                                                                                    SharedBytes data) {
  const std::shared_ptr<NetworkManager> nm = network_manager();
  auto sending = nm->send_data(std::move(target), std::move(dial_info), std::move(data));
  co_return co_await std::move(sending);
}

Awaitable<Result<NetworkResult<void>, ErrorReport>> PlatformEnvelopeTransport::send_data_to_existing_flow(
    NetworkNodeRefPtr node, Sequencing sequencing, SharedBytes data) {
  const std::shared_ptr<NetworkManager> nm = network_manager();
  const SendDataTarget target = SendDataTarget::of(unfiltered(std::move(node), sequencing));
  auto sending = nm->send_data_cm_existing(target, sequencing, std::move(data));
  auto sent = co_await std::move(sending);
  if (!sent) co_return err(std::move(sent.error()));
  if (!sent->is_value()) co_return sent->template failure_as<void>();
  co_return NetworkResult<void>::ok();
}

Awaitable<Result<bool, ErrorReport>> PlatformEnvelopeTransport::send_on_flow(Flow flow, SharedBytes data) {
  // A stopped network sends nothing: not sent, not an error.
  if (!net_->is_started()) co_return false;
  auto sending = net_->send_data_to_existing_flow(std::move(flow), std::move(data));
  auto sent = co_await std::move(sending);
  if (!sent) co_return err(std::move(sent.error()));
  co_return sent->is_sent();
}

PlatformNetworkMaker native_platform_network_maker(NetworkInterfaceSource interfaces) {
  return [interfaces](RegistryHandle transports, PlatformNetworkRegistry registry) -> std::shared_ptr<PlatformNetwork> {
    return std::make_shared<NativeNetwork>(std::move(transports), std::move(registry), interfaces);
  };
}

Result<void, std::string> NativeNetworkParts::ready(const ComponentDirectoryHandle& directory) const {
  std::string missing;
  auto note = [&missing](bool present, const char* name) {
    if (present) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  note(!neighbours_.routing_table.expired(), "routing table");
  note(neighbours_.rpc != nullptr, "RPC processor");
  note(neighbours_.bootstrap != nullptr, "bootstrap");
  note(directory && directory->lookup<PlatformRoutingDomains>() != nullptr, "routing domains");
  note(directory && directory->lookup<PlatformRoutingTable>() != nullptr, "platform routing table");
  if (!missing.empty()) return err("network parts are missing: " + missing);
  return {};
}

NetworkManagerComponents NativeNetworkParts::new_components(const NetworkPartsContext& context) {
  // Looked up for each start: a stopped network holds no sibling.
  std::optional<std::shared_ptr<Crypto>> found;
  if (context.directory)
    if (auto c = context.directory->lookup<Crypto>()) found = std::move(c);
  std::shared_ptr<Crypto> crypto = unwrap_or_log(std::move(found));
  PlatformNetworkRegistry registry;
  registry.directory = context.directory;
  registry.config = config_;
  registry.update_callback = context.update_callback;
  registry.event_bus = context.event_bus;
  registry.log_key = context.log_key;
  std::shared_ptr<PlatformNetwork> net = make_network_(context.transports, std::move(registry));
  const std::shared_ptr<const RoutingTable> routing_table = neighbours_.routing_table.lock();

  ConnectionManagerContext cm_context;
  cm_context.network_manager = context.network_manager;
  cm_context.address_filter = context.address_filter;
  cm_context.is_public_internet_offline = context.is_public_internet_offline;
  cm_context.net = net;
  cm_context.routing_table = routing_table;
  cm_context.event_bus = std::make_shared<EventBus>(context.event_bus);
  cm_context.max_connections = config_->network.max_connections;
  cm_context.connection_initial_timeout_ms = internal_config().network.connection_initial_timeout_ms;
  cm_context.connection_inactivity_timeout_ms = internal_config().network.connection_inactivity_timeout_ms;
  auto connections = ConnectionManager::create(std::move(cm_context));

  auto transport = std::make_shared<PlatformEnvelopeTransport>(net, context.directory);
  auto relays = std::make_shared<RelayWorkers>(transport, context.concurrency, context.queue_size);
  ReceiptManager receipts;

  OptionalNetworkKey network_key;
  if (context.network_key) network_key = context.network_key->value();

  EnvelopeReceiverDeps receive;
  receive.network_lock = context.network_lock;
  receive.crypto = crypto;
  receive.routing_table = routing_table;
  receive.address_filter = context.address_filter;
  receive.rpc = neighbours_.rpc;
  receive.hooks = context.hooks;
  receive.bootstrap = std::make_shared<DirectBootstrapAnswers>(neighbours_.bootstrap, transport);
  receive.relays = relays;
  receive.receipt_manager = receipts;
  receive.network_key = network_key;
  const auto& disabled = config_->capabilities.disable;
  receive.relay_capability_disabled = std::find(disabled.begin(), disabled.end(), kRelayCapability) != disabled.end();

  EnvelopeSenderDeps send;
  send.network_lock = context.network_lock;
  send.crypto = crypto;
  send.routing_table = routing_table;
  send.transport = transport;
  send.network_key = network_key;

  NetworkManagerComponents parts;
  parts.net = net;
  parts.connection_manager = std::make_shared<ManagedConnections>(connections);
  parts.receipt_manager =
      std::make_shared<ManagedReceipts>(receipts, context.network_lock, crypto, routing_table);
  parts.relay_workers = relays;
  parts.receiver = std::make_shared<const EnvelopeReceiver>(std::move(receive));
  parts.sender = std::make_shared<const EnvelopeSender>(std::move(send));
  return parts;
}

}  // namespace lumerk
