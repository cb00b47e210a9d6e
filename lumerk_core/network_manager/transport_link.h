// The network manager as the transports reach it: the address filter's
// verdict, the byte counts, the receive routine of every message and the
// sink of accepted stream connections. The manager owns one link for its
// whole life; the transports hold it weakly through their registry handle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_core/network_manager/network_parts.h"

namespace lumerk {

class NetworkManager;

// The receive routine of every datagram and frame (the envelope layer).
class EnvelopeReceiver {
 public:
  virtual ~EnvelopeReceiver() = default;
  virtual Awaitable<Result<bool, std::string>> on_recv_envelope(std::vector<uint8_t> data, Flow flow) = 0;
};

class NetworkManagerTransportLink final : public NetworkManagerServices {
 public:
  // `nm` owns the link and outlives it.
  NetworkManagerTransportLink(NetworkManager& nm, std::shared_ptr<EnvelopeReceiver> receiver);

  bool is_ip_addr_punished(const Address& address) const override;
  void count_bytes_sent(const Address& address, uint64_t bytes) override;
  void count_bytes_received(const Address& address, uint64_t bytes) override;
  // Without a receiver the message is dropped (false).
  Awaitable<Result<bool, std::string>> on_recv_envelope(std::vector<uint8_t> data, Flow flow) override;
  // The started connection manager's sink; a broken invariant while stopped.
  std::shared_ptr<InboundConnectionSink> connection_manager() override;

 private:
  NetworkManager& nm_;
  std::shared_ptr<EnvelopeReceiver> receiver_;
};

}  // namespace lumerk
