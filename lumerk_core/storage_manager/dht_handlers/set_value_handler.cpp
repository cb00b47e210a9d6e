// The SetValue handler: another node offers one signed subkey value of a
// record for this node's remote record store. Where the answer will go is
// worked out before anything else, so the write can spare the asker's own
// watches from the change marks.
#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

Awaitable<RPCNetworkResult<>> DhtOperationHandlers::process_set_value_q(RPCMessage msg) {
  const DhtOperationParams& op = dht_operation_params(DhtOperation::SetValue);
  const LumerkComponentRegistry registry =
      unwrap_or_log_with_message(registry_.upgrade(), "no component registry for the SetValue handler");
  const std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(registry);

  RPCNetworkResult<const RPCOperationSetValueQ*> checked = dht_question_of<RPCOperationSetValueQ>(op, msg, *table);
  if (!checked) co_return err(std::move(checked.error()));
  if (!checked->is_value()) co_return checked->failure_as<void>();
  const SetValueQFields& q = checked->value()->fields();
  const OpaqueRecordKey key = q.key;
  const uint32_t subkey = q.subkey;
  auto value = std::make_shared<const SignedValueData>(q.value);
  std::shared_ptr<const SignedValueDescriptor> descriptor =
      q.descriptor ? std::make_shared<const SignedValueDescriptor>(*q.descriptor) : nullptr;

  const std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(registry);
  std::shared_ptr<RpcRouteStore> found_routes = registry.component_directory()->lookup<RpcRouteStore>();
  const std::shared_ptr<RpcRouteStore> routes =
      unwrap_or_log(found_routes ? std::optional(std::move(found_routes)) : std::nullopt);
  RPCNetworkResult<Target> target = dht_respond_to_target(*processor, *routes, msg);
  if (!target) co_return err(std::move(target.error()));
  if (!target->is_value()) co_return target->failure_as<void>();

  NetworkResult<PeerList> closer = dht_closer_peers(*table, msg.header.routing_domain(), key);
  if (!closer.is_value()) co_return closer.failure_as<void>();
  PeerList peers = std::move(closer).value();

  log::debug(kDhtLog, [&] {
    return "IN <=== SetValueQ(" + key.to_string() + " #" + std::to_string(subkey) + " " +
           value->value_data.debug_text() + (descriptor ? " +desc" : "") + ") <== " + dht_sender_text(msg);
  });

  bool accepted = false;
  bool need_descriptor = false;
  std::optional<SignedValueData> newer;
  if (!dht_not_close_enough(peers.size(), consensus_width_())) {
    const std::shared_ptr<StorageManager> storage = registry_component<StorageManager>(registry);
    auto handling =
        storage->handle_remote_set_value(key, subkey, value, std::move(descriptor), std::move(target->value()));
    RemoteSetValueOutcome handled = co_await std::move(handling);
    if (!handled) co_return err(RPCError::internal(handled.error().to_string()));
    if (!handled->is_value()) co_return handled->failure_as<void>();
    const RemoteSetValueResult& result = handled->value();
    accepted = true;
    need_descriptor = result.needs_descriptor();
    if (const std::shared_ptr<const SignedValueData> held = result.newer_value()) newer = *held;
  }

  log::debug(kDhtLog, [&] {
    return "IN ===> SetValueA(" + key.to_string() + " #" + std::to_string(subkey) + (accepted ? " +accept" : "") +
           (need_descriptor ? " +needdesc" : "") + (newer ? newer->value_data.debug_text() : std::string()) +
           " peers=" + std::to_string(peers.size()) + ") ==> " + dht_sender_text(msg);
  });

  RPCResult<RPCOperationSetValueA> answer =
      RPCOperationSetValueA::create(accepted, need_descriptor, std::move(newer), std::move(peers));
  if (!answer) co_return err(std::move(answer.error()));
  auto answering = processor->answer(std::move(msg), RPCAnswer(RPCAnswerDetail{std::move(*answer)}));
  co_return co_await std::move(answering);
}

}  // namespace lumerk
