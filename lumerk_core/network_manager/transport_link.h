// The network manager as the transports and the envelope layer reach it:
// the address filter's verdict, the byte counts, the receive routine of
// every message, the sink of accepted stream connections, the client
// allowlist and the record of the flows that carried messages. The manager
// owns one link for its whole life; the transports hold it weakly through
// their registry handle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/envelopes/receive.h"
#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_core/network_manager/network_parts.h"

namespace lumerk {

class NetworkManager;

class NetworkManagerTransportLink final : public NetworkManagerServices, public EnvelopeNetworkHooks {
 public:
  // `nm` owns the link and outlives it.
  explicit NetworkManagerTransportLink(NetworkManager& nm);

  bool is_ip_addr_punished(const Address& address) const override;
  void count_bytes_sent(const Address& address, uint64_t bytes) override;
  void count_bytes_received(const Address& address, uint64_t bytes) override;
  // The started receive routine; without one the message is dropped (false).
  Awaitable<Result<bool, std::string>> on_recv_envelope(std::vector<uint8_t> data, Flow flow) override;
  // The started connection manager's sink; a broken invariant while stopped.
  std::shared_ptr<InboundConnectionSink> connection_manager() override;
  // The started connection manager's sends; nothing while stopped.
  std::shared_ptr<StreamConnectionSends> connection_sends() override;
  // To the started connection manager (nothing while stopped), the online
  // detector and the manager's record of the transports in use.
  void report_local_address_change(const std::set<Address>& addresses) override;
  void report_routable_addresses_changed() override;
  void set_enabled_framing_types(FramingTypeSet types) override;
  void set_low_level_protocols(LowLevelProtocolTypeSet protocols) override;
  bool is_offline(RoutingDomain domain) const override;

  // EnvelopeNetworkHooks (its count_bytes_received is the one above)
  bool is_client_allowlisted(const NodeId& id) override;
  void record_last_flow(const FilteredNetworkNodeRef& node, const Flow& flow, Timestamp timestamp) override;

 private:
  NetworkManager& nm_;
};

}  // namespace lumerk
