// The InspectValue handler: which sequence numbers this node holds for the
// asked subkeys of a record kept for other nodes, with the record's
// descriptor when asked, and the peers it knows closer to the record. It
// only reads.
#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/record_store/record_store_lock_wait.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

Awaitable<RPCNetworkResult<>> DhtOperationHandlers::process_inspect_value_q(RPCMessage msg) {
  const DhtOperationParams& op = dht_operation_params(DhtOperation::InspectValue);
  const LumerkComponentRegistry registry =
      unwrap_or_log_with_message(registry_.upgrade(), "no component registry for the InspectValue handler");
  const std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(registry);

  RPCNetworkResult<const RPCOperationInspectValueQ*> checked =
      dht_question_of<RPCOperationInspectValueQ>(op, msg, *table);
  if (!checked) co_return err(std::move(checked.error()));
  if (!checked->is_value()) co_return checked->failure_as<void>();
  const InspectValueQFields q = checked->value()->fields();

  NetworkResult<PeerList> closer = dht_closer_peers(*table, msg.header.routing_domain(), q.key);
  if (!closer.is_value()) co_return closer.failure_as<void>();
  PeerList peers = std::move(closer).value();

  log::debug(kDhtLog, [&] {
    return "IN <=== InspectValueQ(" + q.key.to_string() + " " + q.subkeys.debug_text() +
           (q.want_descriptor ? " +wantdesc" : "") + ") <== " + dht_sender_text(msg);
  });

  bool accepted = false;
  SeqList seqs;
  std::optional<SignedValueDescriptor> descriptor;
  if (!dht_not_close_enough(peers.size(), consensus_width_())) {
    const ValueSubkeyRangeSet subkeys = q.subkeys.empty() ? ValueSubkeyRangeSet::full() : q.subkeys;
    const std::shared_ptr<StorageManager> storage = registry_component<StorageManager>(registry);
    // Only the handle is copied under the inner mutex; the lock wait
    // happens without it.
    std::optional<RemoteRecordStore> store =
        storage->with_inner([](const StorageManagerInner& inner) { return inner.remote_record_store; });
    if (!store) co_return err(RPCError::internal(LumerkAPIError::not_initialized().to_string()));
    std::optional<APIResult<std::optional<std::optional<InspectResult>>>> inspected;
    {
      // The peek covers the inspection, which takes no lock of its own.
      auto waiting = timed_lock_wait(store->shared_settings(), &log_inspect_record_lock,
                                     store->record_lock_table().peek_lock(q.key));
      [[maybe_unused]] const auto guard = co_await std::move(waiting);
      inspected.emplace(store->inspect_for_question(registry, q.key, subkeys, q.want_descriptor));
    }
    if (!*inspected) co_return err(RPCError::internal(inspected->error().to_string()));
    accepted = true;
    // A record not held, or no asked subkey within it: nothing to tell.
    if (**inspected && ***inspected) {
      InspectResult& result = ****inspected;
      seqs = std::move(result.seqs);
      if (q.want_descriptor && result.opt_descriptor) descriptor = *result.opt_descriptor;
    }
  }

  log::debug(kDhtLog, [&] {
    return "IN ===> InspectValueA(" + q.key.to_string() + " " + (accepted ? " +accept" : "") +
           (descriptor ? " +desc" : "") + " peers=" + std::to_string(peers.size()) + ") ==> " + dht_sender_text(msg) +
           " seqs:" + dht_seqs_text(seqs);
  });

  RPCResult<RPCOperationInspectValueA> answer =
      RPCOperationInspectValueA::create(accepted, std::move(seqs), std::move(peers), std::move(descriptor));
  if (!answer) co_return err(std::move(answer.error()));
  const std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(registry);
  auto answering = processor->answer(std::move(msg), RPCAnswer(RPCAnswerDetail{std::move(*answer)}));
  co_return co_await std::move(answering);
}

}  // namespace lumerk
