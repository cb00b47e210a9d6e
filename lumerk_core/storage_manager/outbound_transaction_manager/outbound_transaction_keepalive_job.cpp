// One keepalive exchange with a node, and what its reply changes.
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/dht_questions/transact_questions.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_keepalive_processor.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

LumerkComponentRegistry upgraded(const TransactionRegistry& registry) {
  return unwrap_or_log_with_message(registry.registry.upgrade(), "keepalive outlived its core");
}

}  // namespace

Awaitable<OutboundTransactionKeepaliveOutcome> send_transaction_keepalive(OutboundTransactionKeepaliveJob job) {
  const std::shared_ptr<RPCProcessor> rpc = registry_component<RPCProcessor>(upgraded(job.registry));
  const OutboundTransactionKeepaliveParams& params = *job.keepalive.params;
  const Timestamp start = raw_timestamp();
  auto asking = rpc->rpc_call_transact_command(params.dest, params.opaque_record_key, params.descriptor,
                                               params.rnxid.xid, TransactCommand::Get, std::nullopt, std::nullopt,
                                               nullptr);
  RPCNetworkResult<Answer<TransactCommandAnswer>> got = co_await std::move(asking);
  if (!got) co_return err(got.error().to_string());
  if (!got->is_value()) co_return OutboundTransactionKeepaliveReply{};
  const TransactCommandAnswer& answer = got->value().answer;
  const Timestamp now = raw_timestamp();
  // A node that no longer holds the transaction keeps nothing, whatever
  // duration it named.
  co_return OutboundTransactionKeepaliveReply{answer.transaction_valid ? answer.opt_expiration : std::nullopt,
                                              now >= start ? now - start : 0};
}

void record_keepalive_result(const TransactionRegistry& registry, const OutboundTransactionKeepalive& keepalive,
                             const OutboundTransactionKeepaliveReply& reply,
                             OutboundTransactionKeepaliveSchedule& schedule) {
  const LocalNodeTransactionId lnxid = keepalive.params->lnxid;
  auto remove = [&] {
    std::lock_guard lock(schedule.mutex);
    remove_node_transaction_keepalives(schedule.deadlines, lnxid);
  };
  if (!reply.opt_expiration) {
    // An answer without keeping the transaction ends its keepalives; no
    // answer leaves the next one to try again.
    if (reply.opt_rtt) remove();
    return;
  }
  const Timestamp expiration = *reply.opt_expiration;
  {
    std::lock_guard lock(keepalive.state->mutex);
    if (reply.opt_rtt) keepalive.state->opt_last_rtt = reply.opt_rtt;
    keepalive.state->opt_last_expiration = expiration;
  }
  const std::shared_ptr<StorageManager> storage_manager = registry_component<StorageManager>(upgraded(registry));
  const APIResult<bool> updated = storage_manager->with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.update_node_keepalive(lnxid, expiration, reply.opt_rtt);
  });
  if (!updated) {
    core_log(log::Level::Debug, kOutboundTransactionLogFacility, registry.log_key,
             "Keepalive result recording failed: keepalive=" + keepalive.debug_text() +
                 " expiration=" + format_timestamp_us(expiration) + ": " + updated.error().to_string());
    remove();
    return;
  }
  // Gone, or no longer at Begin: nothing left to keep alive.
  if (!*updated) remove();
}

}  // namespace lumerk
