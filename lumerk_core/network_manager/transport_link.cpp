#include "lumerk_core/network_manager/transport_link.h"

#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

NetworkManagerTransportLink::NetworkManagerTransportLink(NetworkManager& nm, std::shared_ptr<EnvelopeReceiver> receiver)
    : nm_(nm), receiver_(std::move(receiver)) {}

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
  if (!receiver_) co_return false;
  co_return co_await receiver_->on_recv_envelope(std::move(data), std::move(flow));
}

std::shared_ptr<InboundConnectionSink> NetworkManagerTransportLink::connection_manager() {
  std::optional<std::shared_ptr<InboundConnectionSink>> sink;
  if (auto cm = nm_.connection_manager()->inbound_sink()) sink = std::move(cm);
  return unwrap_or_log(std::move(sink));
}

}  // namespace lumerk
