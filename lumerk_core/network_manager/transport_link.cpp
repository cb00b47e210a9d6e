#include "lumerk_core/network_manager/transport_link.h"

#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

NetworkManagerTransportLink::NetworkManagerTransportLink(NetworkManager& nm) : nm_(nm) {}

bool NetworkManagerTransportLink::is_ip_addr_punished(const Address& address) const {
  return nm_.address_filter().is_ip_addr_punished(address);
}

void NetworkManagerTransportLink::count_bytes_sent(const Address& address, uint64_t bytes) {
  nm_.count_bytes_sent(address, bytes);
}

void NetworkManagerTransportLink::count_bytes_received(const Address& address, uint64_t bytes) {
  nm_.count_bytes_received(address, bytes);
}

Awaitable<Result<bool, std::string>> NetworkManagerTransportLink::on_recv_envelope(std::vector<uint8_t> data,
                                                                                  Flow flow) {
  std::shared_ptr<InboundMessageHandler> receiver = nm_.receiver();
  if (!receiver) co_return false;
  co_return co_await receiver->on_recv_envelope(std::move(data), std::move(flow));
}

std::shared_ptr<InboundConnectionSink> NetworkManagerTransportLink::connection_manager() {
  std::optional<std::shared_ptr<InboundConnectionSink>> sink;
  if (auto cm = nm_.connection_manager()->inbound_sink()) sink = std::move(cm);
  return unwrap_or_log(std::move(sink));
}

std::shared_ptr<StreamConnectionSends> NetworkManagerTransportLink::connection_sends() {
  auto cm = nm_.opt_connection_manager();
  return cm ? cm->stream_sends() : nullptr;
}

void NetworkManagerTransportLink::report_local_address_change(const std::set<Address>& addresses) {
  if (auto cm = nm_.opt_connection_manager()) cm->report_local_address_change(addresses);
}

void NetworkManagerTransportLink::report_routable_addresses_changed() {
  nm_.online_detector().update(RoutingDomain::PublicInternet, OnlineDetectorReport::addresses_changed());
}

void NetworkManagerTransportLink::set_enabled_framing_types(FramingTypeSet types) {
  nm_.online_detector().set_enabled_framing_types(types);
}

void NetworkManagerTransportLink::set_low_level_protocols(LowLevelProtocolTypeSet protocols) {
  nm_.set_low_level_protocols(protocols);
}

bool NetworkManagerTransportLink::is_offline(RoutingDomain domain) const {
  return nm_.online_detector().is_offline(domain);
}

bool NetworkManagerTransportLink::is_client_allowlisted(const NodeId& id) { return nm_.check_client_allowlist(id); }

void NetworkManagerTransportLink::record_last_flow(const FilteredNetworkNodeRef& node, const Flow& flow,
                                                   Timestamp timestamp) {
  if (node.node) nm_.routing_domain_for_flow(node.node, flow, timestamp);
}

}  // namespace lumerk
