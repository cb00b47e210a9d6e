// The TransactBegin fanout's call for one node: the descriptor mode, the
// one resend with the descriptor, the judgement of the answer, and the
// registration of an accepting node's transaction.
#include "lumerk_core/storage_manager/transaction/node_begin/transact_begin_call.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

namespace {

constexpr std::string_view kTransactBeginCallLog = "network_result";

// The routes of one answered question, for the context.
void keep_reply_routes(OutboundTransactBeginContext& context, const WaitableReplyContext& reply) {
  std::lock_guard lock(context.mutex);
  if (reply.opt_safety_route_ref) context.route_refs.push_back(*reply.opt_safety_route_ref);
  if (reply.opt_reply_private_route_ref) context.route_refs.push_back(*reply.opt_reply_private_route_ref);
}

// The mode of the first question: Want without a descriptor, else Have
// for a node known to hold it (the look-up refreshes it), else Send.
TransactDescriptorMode first_descriptor_mode(OutboundTransactBeginContext& context, DescriptorCache& cache,
                                             const DescriptorCacheKey& cache_key) {
  std::lock_guard lock(context.mutex);
  if (!context.descriptor) return TransactDescriptorMode::want();
  if (cache.touch(cache_key)) return TransactDescriptorMode::have(context.descriptor);
  return TransactDescriptorMode::send(context.descriptor);
}

}  // namespace

void merge_transact_begin_seqs(SeqList& merged, const SeqList& answer) {
  if (merged.empty()) {
    merged = answer;
    return;
  }
  const std::size_t n = std::min(merged.size(), answer.size());
  for (std::size_t i = 0; i < n; ++i)
    if (answer[i] && (!merged[i] || *merged[i] < *answer[i])) merged[i] = answer[i];
}

SafetySelection transact_begin_route_selection(const SafetySelection& record_selection,
                                               const WaitableReplyContext& reply_context) {
  const SafetySpec* spec = record_selection.safety_spec();
  if (!spec || !reply_context.opt_safety_route_ref) return record_selection;
  SafetySpec pinned = *spec;
  pinned.preferred_route = reply_context.opt_safety_route_ref->set_id;
  return SafetySelection::safe(std::move(pinned));
}

Awaitable<RPCResult<FanoutCallOutput>> transact_begin_node_call(TransactBeginCallInputs in, NodeRef node) {
  using D = FanoutCallDisposition;
  const std::string_view log_key = in.registry.log_key();
  auto debug = [&](auto&& text) { core_log(log::Level::Debug, kTransactBeginCallLog, log_key, text); };

  std::shared_ptr<StorageManager> storage_manager = registry_component<StorageManager>(in.registry);
  TransactBeginQuestion question = std::move(in.question);
  if (!question) {
    std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(in.registry);
    question = [processor](Destination dest, OpaqueRecordKey key, TransactDescriptorMode mode, KeyPair signer) {
      return processor->rpc_call_transact_begin(std::move(dest), std::move(key), std::move(mode), std::move(signer));
    };
  }
  OutboundTransactBeginContext& context = *in.context;
  DescriptorCache& cache = *unwrap_or_log(in.descriptor_cache ? std::optional(in.descriptor_cache) : std::nullopt);
  const OutboundTransactionRecordParams& record_params = in.params->record_params;

  // The fanout's queue admits only nodes with an id of the record's kind.
  const NodeId node_id = unwrap_or_log(node.node_ids().typed_group_get(in.crypto_kind));
  const DescriptorCacheKey cache_key{in.record_key, node_id};
  TransactDescriptorMode mode = first_descriptor_mode(context, cache, cache_key);

  const std::string node_text = node.to_string();
  const Destination dest = fanout_call_destination(node, in.routing_domain, record_params.safety_selection);
  const Timestamp start_ts = raw_timestamp();

  Answer<TransactBeginAnswer> answered;
  for (;;) {
    auto asking = question(dest, in.record_key, mode, record_params.signing_keypair);
    RPCNetworkResult<Answer<TransactBeginAnswer>> asked = co_await std::move(asking);
    if (!asked) co_return err(std::move(asked.error()));
    if (asked->is_timeout()) co_return fanout_call_output(D::Timeout);
    if (!asked->is_value()) co_return fanout_call_output(D::Disqualified);
    answered = std::move(*asked).value();
    // An accepting answer without a settled descriptor asks for it.
    const bool needs_descriptor = answered.answer.accepted && !answered.answer.descriptor;
    if (!needs_descriptor) break;
    if (std::holds_alternative<TransactDescriptorMode::Have>(mode.value)) {
      mode = TransactDescriptorMode::send(mode.descriptor());
      debug("Retrying to send descriptor");
      keep_reply_routes(context, answered.answer_context.reply_context);
      continue;
    }
    if (mode.sends())
      core_log(log::Level::Error, kTransactBeginCallLog, log_key,
               "Got 'need_descriptor' when descriptor was already sent: node=" + node_text +
                   " record_key=" + in.record_key.to_string());
    break;
  }

  const Timestamp end_ts = raw_timestamp();
  const TimestampDuration elapsed = end_ts > start_ts ? end_ts - start_ts : 0;
  const WaitableReplyContext& reply = answered.answer_context.reply_context;
  keep_reply_routes(context, reply);

  TransactBeginAnswer& answer = answered.answer;
  const std::string peer_count = std::to_string(answer.peers.size());
  if (!answer.accepted) {
    debug("TransactBegin missed, fanout call returned peers " + peer_count);
    co_return fanout_call_output(D::Rejected, std::move(answer.peers));
  }
  if (!answer.transaction_id) {
    debug("TransactBegin accepted but returned no transaction id, try again later");
    co_return fanout_call_output(D::Rejected, std::move(answer.peers));
  }

  SharedSignedValueDescriptor descriptor;
  {
    std::lock_guard lock(context.mutex);
    // A returned descriptor was checked against the record key (and under
    // Have or Send against ours) before the answer got here.
    descriptor = context.descriptor ? context.descriptor
                                    : (answer.descriptor ? answer.descriptor->descriptor : nullptr);
    if (!descriptor) {
      debug("TransactBegin record did not exist, fanout call returned peers " + peer_count);
      co_return fanout_call_output(D::Rejected, std::move(answer.peers));
    }
    if (mode.sends() || answer.descriptor) cache.insert(cache_key);

    APIResult<DHTSchema> schema = DHTSchema::decode(descriptor->schema_data);
    if (!schema) {
      debug("TransactBegin received invalid schema");
      co_return fanout_call_output(D::Disqualified);
    }
    const std::size_t subkey_count = schema->subkey_count();
    if (answer.seqs.size() != subkey_count) {
      debug("wrong number of seqs returned " + std::to_string(answer.seqs.size()) + " (wanted " +
            std::to_string(subkey_count) + ")");
      co_return fanout_call_output(D::Disqualified, std::move(answer.peers));
    }
    context.descriptor = descriptor;
    merge_transact_begin_seqs(context.seqs, answer.seqs);
  }

  // Later commands go the way the begin went: the node holds the
  // transaction for the route it came over.
  NodeTransactionParams registered{
      .opt_rtt = elapsed,
      .begin_seqs = answer.seqs,
      .dest = fanout_call_destination(node, in.routing_domain,
                                      transact_begin_route_selection(record_params.safety_selection, reply)),
      .descriptor = descriptor,
      .opaque_record_key = in.record_key,
      .node_ref = node,
      .transaction_handle = in.params->transaction_handle,
      .xid = *answer.transaction_id,
      .expiration = answer.expiration_ts,
  };
  APIResult<void> added = storage_manager->with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.new_local_node_transaction_id(std::move(registered));
  });
  if (!added) co_return err(RPCError::internal(added.error().to_string()));

  if (std::optional<NodeId> id = node.node_ids().typed_group_get(in.crypto_kind)) {
    TransactBeginAnswerTimes& latencies = *context.node_begin_latencies;
    std::lock_guard lock(latencies.mutex);
    latencies.times.insert_or_assign(*id, elapsed);
  }
  debug("TransactBegin fanout call returned peers " + peer_count);
  co_return fanout_call_output(D::Accepted, std::move(answer.peers));
}

FanoutCallRoutine transact_begin_call_routine(TransactBeginCallInputs inputs) {
  return [inputs = std::move(inputs)](NodeRef node) { return transact_begin_node_call(inputs, std::move(node)); };
}

}  // namespace lumerk
