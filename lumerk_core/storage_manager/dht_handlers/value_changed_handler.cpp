// The ValueChanged handler: a node that holds one of this node's watches
// reports changed subkeys of the watched record. The handler only works out
// which node the statement is from; whether it counts (a live watch, placed
// with that node) is the storage side's to decide.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

Awaitable<RPCNetworkResult<>> DhtOperationHandlers::process_value_changed(RPCMessage msg) {
  using R = NetworkResult<void>;
  const LumerkComponentRegistry registry =
      unwrap_or_log_with_message(registry_.upgrade(), "no component registry for the ValueChanged handler");

  // No capability check: a node that serves no DHT may still watch.
  const RPCStatement* statement = msg.operation.kind().as_statement();
  if (!statement) co_return R::invalid_message("not a statement");
  const auto* changed = std::get_if<RPCOperationValueChanged>(&statement->detail().value);
  if (!changed) co_return R::invalid_message("not a value changed statement");
  ValueChangedFields f = changed->fields();

  // A statement over a safety route alone names no node a watch could have
  // been placed with; one over this node's private route is from the node
  // whose safety route it took.
  std::optional<NodeId> inbound_node_id;
  const RPCMessageHeaderDetail& detail = msg.header.detail;
  if (const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&detail.value)) {
    inbound_node_id = direct->envelope.sender_id();
  } else if (const auto* routed = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&detail.value)) {
    const std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(registry);
    APIResult<NodeId> hashed = table->generate_node_id_hash(routed->remote_safety_route);
    if (!hashed) co_return err(RPCError::internal(hashed.error().to_string()));
    inbound_node_id = std::move(*hashed);
  } else {
    co_return R::invalid_message("not processing value change over only a safety route");
  }

  log::debug(kDhtLog, [&] {
    return "IN <== ValueChanged(id=" + std::to_string(f.watch_id) + " " + f.key.to_string() + " #" +
           f.subkeys.debug_text() + "+" + std::to_string(f.count) +
           (f.value ? " " + f.value->value_data.debug_text() : std::string()) + ") from " +
           inbound_node_id->to_string() + " <= " + dht_sender_text(msg);
  });

  APIResult<NetworkResult<void>> handled = err(LumerkAPIError::internal("not handled"));
  if (value_changed_) {
    auto handing = value_changed_(std::move(f.key), std::move(f.subkeys), f.count, f.watch_id, std::move(f.value),
                                  std::move(*inbound_node_id));
    handled = co_await std::move(handing);
  } else {
    const std::shared_ptr<StorageManager> storage = registry_component<StorageManager>(registry);
    auto handing = storage->handle_value_changed(std::move(f.key), std::move(f.subkeys), f.count, f.watch_id,
                                                 std::move(f.value), std::move(*inbound_node_id));
    handled = co_await std::move(handing);
  }
  if (!handled) co_return err(RPCError::internal(handled.error().to_string()));
  co_return std::move(*handled);
}

}  // namespace lumerk
