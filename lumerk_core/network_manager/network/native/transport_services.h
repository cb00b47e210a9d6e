// What the transports use of the parts above them, as narrow interfaces:
// the network manager (address filter, transfer statistics, the receive
// routine of every message) and the connection manager (inbound address
// locks, hand-over of accepted connections). The network manager and the
// connection manager implement them; tests use small doubles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/native/protocol/endpoints.h"
#include "lumerk_tools/async_tag_lock.h"
#include "lumerk_tools/asio.h"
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
  virtual Awaitable<void> accept_inbound_connection(ProtocolNetworkConnection connection,
                                                    AddressLockGuard guard) = 0;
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
  virtual std::shared_ptr<InboundConnectionSink> connection_manager() = 0;
};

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
