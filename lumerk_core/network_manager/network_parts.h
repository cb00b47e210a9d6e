// What the network manager uses of the parts it starts and stops and of the
// subsystems around it, as narrow interfaces: the connection manager, the
// receipt manager, the relay workers, the envelope receive routine and the
// routing domains' flow assignment, beside the platform network
// (network/platform_network.h). The real parts implement them
// (native_parts.h); tests use recording doubles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/typed_key.h"
#include "lumerk_core/network_manager/address_filter/address_filter.h"
#include "lumerk_core/network_manager/connections/connection_ref_scope.h"
#include "lumerk_core/network_manager/envelopes/receipt_generation.h"
#include "lumerk_core/network_manager/envelopes/receive.h"
#include "lumerk_core/network_manager/envelopes/send.h"
#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/network_manager/types/dial_info.h"
#include "lumerk_core/network_manager/types/network_node_ref.h"
#include "lumerk_core/network_manager/types/protocol_type.h"
#include "lumerk_core/network_manager/types/routing_domain.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// The connection manager, as far as the network manager drives it.
class ManagedConnectionManager {
 public:
  virtual ~ManagedConnectionManager() = default;
  virtual Awaitable<Result<void, std::string>> startup() = 0;
  // Closes every connection and waits for their tasks; logs and does
  // nothing when not started.
  virtual Awaitable<void> shutdown() = 0;
  // A shared hold on its start-up lock.
  virtual Result<StartupLockEnterGuard, StartupLockNotStartedError> enter() const = 0;
  // Keeps the stream connection of the flow from eviction while this node
  // relays for the peer on it.
  virtual void add_relay_flow(const Flow& flow) = 0;
  // Where the listeners hand accepted stream connections.
  virtual std::shared_ptr<InboundConnectionSink> inbound_sink() = 0;
  // What the platform network's sends use of the stream connections.
  virtual std::shared_ptr<StreamConnectionSends> stream_sends() = 0;
  // The host's current local addresses: connections from an address that
  // is gone are closed. A double that keeps no connections ignores it.
  virtual void report_local_address_change(const std::set<Address>& addresses) { (void)addresses; }
  // Whether it holds the stream connection of the flow. A double that
  // keeps no connections holds none.
  virtual bool has_connection(const Flow& flow) const {
    (void)flow;
    return false;
  }
  // A hold on the stream connection that keeps it in use (a question's
  // wait for its answer); none when it is not held. A double that keeps no
  // connections holds none.
  virtual std::optional<ConnectionRefScope> try_connection_ref_scope(NetworkConnectionId id) {
    (void)id;
    return std::nullopt;
  }
};

// The receipt manager, as far as the network manager drives it.
class ManagedReceiptManager {
 public:
  virtual ~ManagedReceiptManager() = default;
  virtual Awaitable<Result<void, std::string>> startup() = 0;
  // Runs the time-out processing when a waiting receipt has expired.
  virtual Awaitable<void> tick() = 0;
  // Stops the time-out task and waits for it.
  virtual Awaitable<void> cancel_tasks() = 0;
  // Resets its state; logs and does nothing when not started.
  virtual Awaitable<void> shutdown() = 0;
  // Builds and signs a receipt of this node and records it as single-shot
  // until `expiration_us` from now. A part without a receipt manager of its
  // own issues none.
  virtual Awaitable<Result<SignedReceipt, ErrorReport>> generate_signed_receipt(TimestampDuration expiration_us,
                                                                                std::vector<uint8_t> extra_data);
  // The receipt manager itself (a shared handle): where returned receipts
  // are handed in. None for a part without one.
  virtual std::optional<ReceiptManager> receipts() const { return std::nullopt; }
};

// The started network parts: all present together. The receiver and the
// sender may be absent (messages are then dropped and sends refused).
struct NetworkManagerComponents {
  std::shared_ptr<PlatformNetwork> net;
  std::shared_ptr<ManagedConnectionManager> connection_manager;
  std::shared_ptr<ManagedReceiptManager> receipt_manager;
  std::shared_ptr<RelayWorkers> relay_workers;
  std::shared_ptr<const EnvelopeReceiver> receiver;
  std::shared_ptr<const EnvelopeSender> sender;
};

// What the network manager gives the parts it has made for one start.
struct NetworkPartsContext {
  // Where the parts find the crypto component and the routing table.
  ComponentDirectoryHandle directory;
  // The application's update callback and the core's log key, for the
  // platform network's registry accessors.
  UpdateCallback update_callback;
  std::string log_key;
  // The network manager's handle for the transports, and the manager
  // itself as the parts below it see it (held weakly: it owns the parts).
  RegistryHandle transports;
  std::weak_ptr<NetworkManagerServices> network_manager;
  std::weak_ptr<EnvelopeNetworkHooks> hooks;
  std::shared_ptr<AddressFilter> address_filter;
  // True while the public internet routing domain counts as offline.
  std::function<bool()> is_public_internet_offline;
  EventBus event_bus;
  // The network manager's start-up lock; it outlives the parts.
  const StartupLock* network_lock = nullptr;
  std::optional<SharedSecret> network_key;
  uint32_t concurrency = 0;
  uint32_t queue_size = 0;
};

// Creates the network parts afresh for every start-up.
class NetworkPartsFactory {
 public:
  virtual ~NetworkPartsFactory() = default;
  // Whether parts can be made with what `directory` holds: the text says
  // what is missing.
  virtual Result<void, std::string> ready(const ComponentDirectoryHandle& directory) const {
    (void)directory;
    return {};
  }
  virtual NetworkManagerComponents new_components(const NetworkPartsContext& context) = 0;
};


// The routing domains' assignment of flows, reached through the registry.
class FlowRoutingDomains {
 public:
  virtual ~FlowRoutingDomains() = default;
  virtual std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const = 0;
};

}  // namespace lumerk
