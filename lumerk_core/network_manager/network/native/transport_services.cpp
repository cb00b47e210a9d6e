#include "lumerk_core/network_manager/network/native/transport_services.h"

#include <optional>

#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

std::shared_ptr<NetworkManagerServices> TransportRegistry::network_manager() const {
  auto nm = network_manager_.lock();
  std::optional<std::shared_ptr<NetworkManagerServices>> found;
  if (nm) found = std::move(nm);
  return unwrap_or_log(std::move(found));
}

SendDataToExistingFlowResult send_on_stream_flow(NetworkManagerServices& nm, const Flow& flow, SharedBytes data) {
  auto connections = nm.connection_sends();
  if (!connections) return SendDataToExistingFlowResult::handed_back(std::move(data));
  const std::size_t len = data ? data->size() : 0;
  SendDataToExistingFlowResult result = connections->send_on_flow_connection(flow, std::move(data));
  if (result.is_sent()) nm.count_bytes_sent(flow.remote.socket_address.address, len);
  return result;
}

Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_to_stream_dial_info(
    std::shared_ptr<NetworkManagerServices> nm, DialInfo dial_info, SharedBytes data) {
  auto connections = nm->connection_sends();
  if (!connections) co_return NetworkResult<UniqueFlow>::service_unavailable("connection manager is not started");
  const std::size_t len = data ? data->size() : 0;
  const Address remote = dial_info.socket_address().address;
  auto sending = connections->send_on_dial_info_connection(std::move(dial_info), std::move(data));
  auto sent = co_await std::move(sending);
  if (!sent) co_return err(std::move(sent.error()));
  if (sent->is_value()) nm->count_bytes_sent(remote, len);
  co_return std::move(*sent);
}

}  // namespace lumerk
