// StorageManager::send_value_change and the sending of one notification.
#include "lumerk_core/storage_manager/value_change_send.h"

#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kFacility = "stor";

// The watcher's target as a destination under the value changes' safety
// selection.
Awaitable<APIResult<Destination>> value_change_destination(const ValueChangeSendPath& path, const Target& target) {
  const SafetySelection selection = value_change_safety_selection();
  if (const NodeId* node_id = std::get_if<NodeId>(&target.value)) {
    auto resolving = path.resolve_node(*node_id, selection);
    RPCResult<std::optional<NodeRef>> node = co_await std::move(resolving);
    if (!node) co_return err(LumerkAPIError::from_rpc_error(node.error()));
    if (!*node) co_return err(LumerkAPIError::from_rpc_error(RPCError::network("could not resolve node id")));
    co_return Destination::direct(FilteredNodeRef(std::move(**node), NodeRefFilter{}, Sequencing::PreferOrdered),
                                  selection);
  }
  SharedPrivateRoute route = path.remote_private_route(std::get<RouteId>(target.value));
  if (!route) co_return err(LumerkAPIError::from_rpc_error(RPCError::network("could not get remote private route")));
  co_return Destination::private_route(std::move(route), selection);
}

Awaitable<APIResult<void>> send_value_change_steps(const ValueChangeSendPath& path, const std::string& log_key,
                                                   ValueChangedInfo info) {
  if (!path.is_online()) co_return err(LumerkAPIError::try_again("network is not available"));
  auto finding = value_change_destination(path, info.target);
  APIResult<Destination> dest = co_await std::move(finding);
  if (!dest) co_return err(std::move(dest.error()));

  // Only for the debug line of an outcome other than a value.
  std::string context;
  if (log::enabled(log::Level::Debug)) context = ": dest=" + dest->debug_text() + " vc=" + info.debug_text();

  std::optional<SignedValueData> value;
  if (info.value) value = *info.value;
  RPCResult<RPCOperationValueChanged> operation = set_value_changed(std::move(info.record_key), std::move(info.subkeys),
                                                                    info.count, info.watch_id, std::move(value));
  if (!operation) co_return err(LumerkAPIError::from_rpc_error(operation.error()));

  auto sending = path.send_statement(std::move(*dest), std::move(*operation));
  RPCNetworkResult<> sent = co_await std::move(sending);
  if (!sent) co_return err(LumerkAPIError::from_rpc_error(sent.error()));
  if (!sent->is_value() && log::enabled(log::Level::Debug)) {
    std::string payload;
    if (const auto* text = sent->service_unavailable_text()) payload = *text;
    if (const auto* text = sent->invalid_message_text()) payload = *text;
    if (const auto* e = sent->io_error()) payload = e->message();
    core_log(log::Level::Debug, kFacility, log_key,
             detail::network_result_log_text(sent->kind(), payload, "send_value_change", context,
                                             SourceLocation::current()));
  }
  co_return APIResult<void>{};
}

}  // namespace

ValueChangeSendPath value_change_send_path(const StorageManager& storage_manager) {
  std::shared_ptr<const StorageManager> sm =
      std::static_pointer_cast<const StorageManager>(storage_manager.shared_from_this());
  std::shared_ptr<RPCProcessor> rpc = registry_component<RPCProcessor>(sm->registry());
  std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(sm->registry());
  ValueChangeSendPath path;
  path.is_online = [sm] { return sm->is_online(); };
  path.resolve_node = [rpc](NodeId node_id, SafetySelection selection) {
    return rpc->resolve_node(std::move(node_id), std::move(selection));
  };
  path.remote_private_route = [table](const RouteId& id) -> SharedPrivateRoute {
    const std::shared_ptr<RouteSpecStore>& store = table->route_spec_store();
    return unwrap_or_log(store ? std::optional(store) : std::nullopt)->best_remote_private_route(id);
  };
  path.send_statement = [rpc](Destination dest, RPCOperationValueChanged operation) {
    return rpc->rpc_call_value_changed(std::move(dest), std::move(operation));
  };
  return path;
}

Awaitable<void> send_value_change_over(ValueChangeSendPath path, std::string log_key, ValueChangedInfo info) {
  auto sending = send_value_change_steps(path, log_key, std::move(info));
  APIResult<void> sent = co_await std::move(sending);
  if (!sent)
    core_log(log::Level::Debug, kFacility, log_key, "Failed to send value change: " + sent.error().to_string());
}

Awaitable<void> StorageManager::send_value_change(ValueChangedInfo info) const {
  return send_value_change_over(value_change_send_path(*this), std::string(log_key()), std::move(info));
}

}  // namespace lumerk
