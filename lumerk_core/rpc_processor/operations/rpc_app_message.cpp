// The app message operation, both sides: the statement that carries up to
// 32768 bytes of the application's own data, and its delivery to the
// application through the update callback.
//
// Only statements that reach this node over one of its private routes (or
// over a sender's safety route, which names no sender either) are
// delivered; a statement sent to this node directly is refused, whether
// or not the routing table knows its sender, so the application never
// learns a sender's node id from here.
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"

namespace lumerk {

NetworkResult<std::optional<RouteId>> RPCProcessor::app_route_id(const MessageHeader& header,
                                                                 std::string_view not_available) const {
  using R = NetworkResult<std::optional<RouteId>>;
  static const Capability kAppMessageCapability = Capability::from_chars("APPM");
  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  const SharedPeerInfo published = table->own_peer_info(header.routing_domain());
  if (!published || !published->node_info().has_capability(kAppMessageCapability))
    return R::service_unavailable(std::string(not_available));

  const auto* private_routed = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&header.detail.value);
  if (!private_routed) return R::ok(std::nullopt);
  const std::shared_ptr<RpcRouteStore> store =
      send_path_component<RpcRouteStore>(*deps_.registry, "no route store in the registry");
  std::optional<RouteId> route_id = store->get_route_id_for_key(private_routed->private_route);
  if (!route_id)
    return R::invalid_message("private route does not exist for key: " + private_routed->private_route.to_string());
  return R::ok(std::move(route_id));
}

Awaitable<RPCNetworkResult<>> RPCProcessor::rpc_call_app_message(Destination dest, std::vector<uint8_t> message) {
  auto guard = startup_lock_.enter();
  if (!guard) co_return err(RPCError::try_again("not started up: " + guard.error().to_string()));
  RPCResult<RPCOperationAppMessage> app_message = set_app_message(std::move(message));
  if (!app_message) co_return err(std::move(app_message.error()));
  auto sending = statement(std::move(dest), RPCStatement(RPCStatementDetail{std::move(*app_message)}), std::nullopt);
  co_return co_await std::move(sending);
}

RPCNetworkResult<> RPCProcessor::process_app_message(RPCMessage msg) {
  using R = NetworkResult<void>;
  NetworkResult<std::optional<RouteId>> route_id = app_route_id(msg.header, "app message is not available");
  if (!route_id.is_value()) return route_id.failure_as<void>();

  const RPCStatement* statement = msg.operation.kind().as_statement();
  if (!statement) return err(RPCError::internal("not a statement"));
  const auto* app_message = std::get_if<RPCOperationAppMessage>(&statement->detail().value);
  if (!app_message) return err(RPCError::internal("not an app message"));

  if (msg.opt_sender_nr || std::holds_alternative<RPCMessageHeaderDetailDirect>(msg.header.detail.value))
    return R::invalid_message("Direct BareNodeId senders are not allowed for AppMessage");

  if (deps_.update_callback) {
    ReceivedAppMessage received{std::nullopt, std::move(route_id).value(), app_message->fields().message};
    (*deps_.update_callback)(LumerkUpdate{std::move(received)});
  }
  return R::ok();
}

}  // namespace lumerk
