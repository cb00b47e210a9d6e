#include "lumerk_core/network_manager/connections/send_data.h"

#include "lumerk_core/network_manager/connections/connection_errors.h"

namespace lumerk {

Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_to_dial_info(
    const StartupLock& native_network_startup_lock, std::shared_ptr<ConnectionManager> connection_manager,
    DialInfo dial_info, Message data) {
  using R = NetworkResult<UniqueFlow>;
  auto entered = native_network_startup_lock.enter();
  if (!entered) co_return err(ErrorReport(entered.error().to_string()));

  const ConnectionManagerContext& context = connection_manager->context();
  const uint64_t length = data.size();
  const Address ip = dial_info.address();
  std::optional<R> sent;

  if (dial_info.protocol_type() != ProtocolType::UDP) {
    auto op = connection_manager->get_or_create_connection(dial_info);
    auto r = co_await std::move(op);
    if (!r) co_return err(std::move(r.error()));
    if (!r->is_value()) co_return r->template failure_as<UniqueFlow>();
    const ConnectionHandle& handle = r->value();
    ConnectionSendResult queued = handle.send(std::move(data));
    if (!queued.is_sent()) co_return R::no_connection(make_error_code(ConnectionErrc::failed_to_send));
    sent = R::ok(handle.unique_flow());
  } else {
    const SocketAddress& remote = dial_info.socket_address();
    if (context.routing->is_own_dial_info_address(remote))
      co_return R::no_connection(make_error_code(ConnectionErrc::own_address_send));
    const std::optional<SocketAddress> local = context.net->preferred_local_address(dial_info);
    std::optional<RawUdpProtocolHandler> handler = context.net->find_udp_protocol_handler(remote, local);
    if (!handler) co_return R::no_connection(make_error_code(ConnectionErrc::no_udp_handler));
    auto op = handler->send_message(std::move(data), remote);
    auto r = co_await std::move(op);
    if (!r) co_return err(ErrorReport::from_io(r.error(), "failed to send data to dial info"));
    if (!r->is_value()) co_return r->template failure_as<UniqueFlow>();
    sent = R::ok(UniqueFlow{r->value(), std::nullopt});
  }

  context.network_manager->count_bytes_sent(ip, length);
  co_return std::move(*sent);
}

Awaitable<Result<SendDataToExistingFlowResult, ErrorReport>> send_data_to_existing_flow(
    std::shared_ptr<ConnectionManager> connection_manager, Flow flow, Message data) {
  using R = SendDataToExistingFlowResult;
  const ConnectionManagerContext& context = connection_manager->context();
  const Address ip = flow.remote.socket_address.address;
  const uint64_t length = data.size();

  if (flow.protocol_type() == ProtocolType::UDP) {
    std::optional<RawUdpProtocolHandler> handler =
        context.net->find_udp_protocol_handler(flow.remote.socket_address, flow.local);
    if (!handler) co_return R{std::nullopt, std::move(data)};
    // A copy goes out, so that the same bytes can be handed back.
    Message copy = data;
    auto op = handler->send_message(std::move(copy), flow.remote.socket_address);
    auto r = co_await std::move(op);
    if (!r) co_return err(ErrorReport::from_io(r.error(), "sending data to existing flow"));
    if (!r->is_value()) co_return R{std::nullopt, std::move(data)};
    context.network_manager->count_bytes_sent(ip, length);
    co_return R{UniqueFlow{r->value(), std::nullopt}, {}};
  }

  std::optional<ConnectionHandle> handle;
  if (auto entered = connection_manager->startup_lock().enter()) handle = connection_manager->get_connection_by_flow(flow);
  if (!handle) co_return R{std::nullopt, std::move(data)};
  ConnectionSendResult queued = handle->send(std::move(data));
  if (!queued.is_sent()) co_return R{std::nullopt, std::move(queued.message())};
  context.network_manager->count_bytes_sent(ip, length);
  co_return R{handle->unique_flow(), {}};
}

}  // namespace lumerk
