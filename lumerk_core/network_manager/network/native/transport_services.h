// What the transports use of the parts above them, as narrow interfaces:
// the network manager (address filter, transfer statistics, the receive
// routine of every message) and the connection manager (inbound address
// locks, hand-over of accepted connections, sends on stream connections).
// The network manager and the connection manager implement them (both lie
// above the transports); tests use small doubles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/native/protocol/endpoints.h"
#include "lumerk_core/net_base/online_detector/online_detector.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/shared_bytes.h"
#include "lumerk_tools/async_tag_lock.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/result.h"

namespace lumerk {

class ProtocolNetworkConnection;

using AddressLockTable = AsyncTagLockTable<SocketAddress>;
using AddressLockGuard = AsyncTagLockGuard<SocketAddress>;

class InboundConnectionSink {
 public:
  virtual ~InboundConnectionSink() = default;
  // The lock table keyed by remote socket address that keeps two inbound
  // connections from one address apart.
  virtual const AddressLockTable& address_lock_table() const = 0;
  // Takes a recognised inbound connection with the guard of its address
  // lock; returns once it has taken them (or dropped them when stopped).
  virtual Awaitable<void> accept_inbound_connection(ProtocolNetworkConnection connection, AddressLockGuard guard) = 0;
};

// Sent with the flow used (and, for a stream, the id of its connection), or
// not sent with the message bytes handed back unchanged.
struct SendDataToExistingFlowResult {
  std::optional<UniqueFlow> sent;
  SharedBytes not_sent;
  bool is_sent() const { return sent.has_value(); }
  static SendDataToExistingFlowResult sent_on(UniqueFlow flow) { return {std::move(flow), nullptr}; }
  static SendDataToExistingFlowResult handed_back(SharedBytes data) { return {std::nullopt, std::move(data)}; }
};

// The stream connections as the platform network's sends use them.
class StreamConnectionSends {
 public:
  virtual ~StreamConnectionSends() = default;
  // Queues the bytes on the live connection the table holds for the flow.
  // Not sent (the bytes handed back) when not started, when there is no
  // such connection or when it does not take them.
  virtual SendDataToExistingFlowResult send_on_flow_connection(const Flow& flow, SharedBytes data) = 0;
  // Queues the bytes on the best live connection to the TCP or WS dial
  // info, dialling one when there is none; the refusals of the dial are
  // outcomes.
  virtual Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_on_dial_info_connection(DialInfo dial_info,
                                                                                                 SharedBytes data) = 0;
};

class NetworkManagerServices {
 public:
  virtual ~NetworkManagerServices() = default;
  // The address filter's verdict on a remote IP address (an IPv6 address is
  // judged by its block).
  virtual bool is_ip_addr_punished(const Address& address) const = 0;
  virtual void count_bytes_sent(const Address& address, uint64_t bytes) = 0;
  virtual void count_bytes_received(const Address& address, uint64_t bytes) = 0;
  // The receive routine of every datagram and frame.
  virtual Awaitable<Result<bool, std::string>> on_recv_envelope(std::vector<uint8_t> data, Flow flow) = 0;
  // Where the listeners hand accepted stream connections.
  virtual std::shared_ptr<InboundConnectionSink> inbound_connection_sink() = 0;
  // The started connection manager's sends; nothing while it is stopped.
  virtual std::shared_ptr<StreamConnectionSends> connection_sends() = 0;

  // What a network-state update tells the network manager. A double that
  // does not watch the network state keeps these empty bodies.
  // The host's current interface addresses: connections from an address
  // that is gone are closed.
  virtual void report_local_address_change(const std::set<Address>& addresses) { (void)addresses; }
  // The node's routable addresses changed: the online detection of the
  // public internet starts afresh.
  virtual void report_routable_addresses_changed() {}
  // The framing types whose failures the online detector counts.
  virtual void set_enabled_framing_types(FramingTypeSet types) { (void)types; }
  // The low-level transports the protocols in use run on.
  virtual void set_low_level_protocols(LowLevelProtocolTypeSet protocols) { (void)protocols; }
  // The online detector's verdict on the domain.
  virtual bool is_offline(RoutingDomain domain) const {
    (void)domain;
    return false;
  }
};

// The stream half of every platform network's sends: through the started
// connection manager, counting what it takes. Without a started manager a
// flow send hands the bytes back and a dial-info send is refused.
SendDataToExistingFlowResult send_on_stream_flow(NetworkManagerServices& nm, const Flow& flow, SharedBytes data);
Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_to_stream_dial_info(
    std::shared_ptr<NetworkManagerServices> nm, DialInfo dial_info, SharedBytes data);

// The handle the transports keep of the component registry: through it they
// reach the network manager, whose absence is a broken invariant.
class TransportRegistry {
 public:
  explicit TransportRegistry(std::weak_ptr<NetworkManagerServices> network_manager)
      : network_manager_(std::move(network_manager)) {}
  std::shared_ptr<NetworkManagerServices> network_manager() const;

 private:
  std::weak_ptr<NetworkManagerServices> network_manager_;
};

using RegistryHandle = std::shared_ptr<const TransportRegistry>;

}  // namespace lumerk
