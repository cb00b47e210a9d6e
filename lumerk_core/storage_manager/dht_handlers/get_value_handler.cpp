// The GetValue handler: this node's copy of one subkey of a record kept for
// other nodes, with the record's descriptor when asked, and the peers it
// knows closer to the record.
#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

DhtOperationHandlers::DhtOperationHandlers(WeakLumerkComponentRegistry registry, ConsensusWidth consensus_width,
                                           ValueChangedHandoff value_changed)
    : registry_(std::move(registry)),
      consensus_width_(std::move(consensus_width)),
      value_changed_(std::move(value_changed)) {
  if (!consensus_width_) consensus_width_ = &dht_consensus_width;
}

Awaitable<RPCNetworkResult<>> DhtOperationHandlers::process_get_value_q(RPCMessage msg) {
  const DhtOperationParams& op = dht_operation_params(DhtOperation::GetValue);
  const LumerkComponentRegistry registry =
      unwrap_or_log_with_message(registry_.upgrade(), "no component registry for the GetValue handler");
  const std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(registry);

  RPCNetworkResult<const RPCOperationGetValueQ*> checked = dht_question_of<RPCOperationGetValueQ>(op, msg, *table);
  if (!checked) co_return err(std::move(checked.error()));
  if (!checked->is_value()) co_return checked->failure_as<void>();
  const GetValueQFields q = checked->value()->fields();

  NetworkResult<PeerList> closer = dht_closer_peers(*table, msg.header.routing_domain(), q.key);
  if (!closer.is_value()) co_return closer.failure_as<void>();
  PeerList peers = std::move(closer).value();

  log::debug(kDhtLog, [&] {
    return "IN <=== GetValueQ(" + q.key.to_string() + " #" + std::to_string(q.subkey) +
           (q.want_descriptor ? " +wantdesc" : "") + ") <== " + dht_sender_text(msg);
  });

  bool accepted = false;
  std::optional<SignedValueData> value;
  std::optional<SignedValueDescriptor> descriptor;
  if (!dht_not_close_enough(peers.size(), consensus_width_())) {
    const std::shared_ptr<StorageManager> storage = registry_component<StorageManager>(registry);
    // Only the handle is copied under the inner mutex; the read waits
    // without it.
    std::optional<RemoteRecordStore> store =
        storage->with_inner([](const StorageManagerInner& inner) { return inner.remote_record_store; });
    if (!store) co_return err(RPCError::internal(LumerkAPIError::not_initialized().to_string()));
    auto reading = store->get_subkey(q.key, q.subkey, q.want_descriptor);
    APIResult<GetResult> got = co_await std::move(reading);
    if (!got) co_return err(RPCError::internal(got.error().to_string()));
    accepted = true;
    if (got->opt_value && *got->opt_value) value = **got->opt_value;
    if (q.want_descriptor && got->opt_descriptor && *got->opt_descriptor) descriptor = **got->opt_descriptor;
  }

  log::debug(kDhtLog, [&] {
    return "IN ===> GetValueA(" + q.key.to_string() + " #" + std::to_string(q.subkey) + (accepted ? " +accept" : "") +
           (descriptor ? " +desc" : "") + " peers=" + std::to_string(peers.size()) + ") ==> " + dht_sender_text(msg);
  });

  RPCResult<RPCOperationGetValueA> answer =
      RPCOperationGetValueA::create(accepted, std::move(value), std::move(peers), std::move(descriptor));
  if (!answer) co_return err(std::move(answer.error()));
  const std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(registry);
  auto answering = processor->answer(std::move(msg), RPCAnswer(RPCAnswerDetail{std::move(*answer)}));
  co_return co_await std::move(answering);
}

}  // namespace lumerk
