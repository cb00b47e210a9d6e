// What the network manager uses of the parts it starts and stops and of the
// subsystems around it, as narrow interfaces: the platform network, the
// connection manager, the receipt manager, the relay workers, routing-table
// node references and the routing domains' flow assignment. The real parts
// implement them; tests use recording doubles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_core/network_manager/types/dial_info.h"
#include "lumerk_core/network_manager/types/protocol_type.h"
#include "lumerk_core/network_manager/types/routing_domain.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// How a platform network's start-up ended when it did not fail.
enum class PlatformStartup : uint8_t { Started, BindRetry };

// The platform (socket) network as the network manager starts, ticks and
// stops it, and as the address check asks it about listeners and dial info.
class ManagedPlatformNetwork {
 public:
  virtual ~ManagedPlatformNetwork() = default;
  // Binds every listener; BindRetry asks the caller to undo and try later.
  virtual Awaitable<Result<PlatformStartup, std::string>> startup() = 0;
  virtual bool is_started() const = 0;
  // Its own periodic work; the first error among it.
  virtual Awaitable<Result<void, std::string>> tick() = 0;
  // Stops its own periodic work and waits for it.
  virtual Awaitable<void> cancel_tasks() = 0;
  // Closes every listener and socket and waits for their tasks.
  virtual Awaitable<void> shutdown() = 0;

  // The domains whose external-address changes this node detects; empty
  // while not started.
  virtual std::set<RoutingDomain> routing_domain_detect_address_changes() const = 0;
  // The bound listener for the pair, or nothing.
  virtual std::optional<SocketAddress> local_listener_address(ProtocolType protocol,
                                                              AddressType address_type) const = 0;
  // Asks for the domain's dial info to be detected and confirmed again;
  // false when the request was not taken.
  virtual bool routing_domain_request_confirm_dial_info(RoutingDomain domain) = 0;
};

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
};

// The sending end of the relay queue; the envelope layer defines what goes
// through it.
class RelayQueueSender {
 public:
  virtual ~RelayQueueSender() = default;
};

// One start of the relay workers: the queue's sending end and the body of
// each worker, which runs until the token fires.
struct RelayWorkerSet {
  std::shared_ptr<RelayQueueSender> sender;
  std::function<Awaitable<void>(uint32_t index, StopToken stop)> worker;
};

// Creates the network parts afresh for every start-up.
class NetworkPartsFactory {
 public:
  virtual ~NetworkPartsFactory() = default;
  // `transports` is the network manager's handle for the transports.
  virtual std::shared_ptr<ManagedPlatformNetwork> new_platform_network(const RegistryHandle& transports) = 0;
  virtual std::shared_ptr<ManagedConnectionManager> new_connection_manager() = 0;
  virtual std::shared_ptr<ManagedReceiptManager> new_receipt_manager() = 0;
  // A relay queue holding at most `queue_size` requests, and its workers.
  virtual RelayWorkerSet new_relay_workers(uint32_t queue_size) = 0;
};

// The dial information of a node's info in one routing domain: its own dial
// info details and those of each of its relays.
struct NodeDialInfo {
  std::vector<DialInfoDetail> dial_info_detail_list;
  std::vector<std::vector<DialInfoDetail>> relay_dial_info_detail_lists;
};

// This node's own peer info as published in a routing domain.
struct PublishedPeerInfo {
  std::vector<DialInfoDetail> dial_info_detail_list;
};

// A counted reference to a routing-table entry.
class NetworkNodeRef {
 public:
  virtual ~NetworkNodeRef() = default;
  // Records the flow as the node's last one for its protocol and address
  // type, unless the node is punished.
  virtual void record_last_flow(const Flow& flow, Timestamp timestamp) = 0;
  // The node's peer info in the domain lists one of this node's ids as
  // its relay.
  virtual bool uses_this_node_as_relay(RoutingDomain domain) const = 0;
  // A copy of the node's dial information in the domain, or nothing when
  // it has no node info there.
  virtual std::optional<NodeDialInfo> node_info_copy(RoutingDomain domain) const = 0;
  virtual std::string to_string() const = 0;
};

using NetworkNodeRefPtr = std::shared_ptr<NetworkNodeRef>;

// The routing domains' assignment of flows, reached through the registry.
class FlowRoutingDomains {
 public:
  virtual ~FlowRoutingDomains() = default;
  virtual std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const = 0;
};

}  // namespace lumerk
