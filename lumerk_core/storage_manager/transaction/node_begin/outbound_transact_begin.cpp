// The TransactBegin fanout driver: its settings, seed nodes and initial
// descriptor, the done check and the consensus wait, and the result put
// together from what the calls gathered.
#include "lumerk_core/storage_manager/transaction/node_begin/outbound_transact_begin.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/fanout/fanout_result_text.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/fanout_context.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

namespace {

constexpr std::string_view kTransactBeginLog = "network_result";
constexpr uint64_t kMaxMicros = std::numeric_limits<uint64_t>::max();

std::string joined_node_texts(const std::vector<NodeRef>& nodes) {
  std::string out;
  for (const NodeRef& node : nodes) {
    if (!out.empty()) out += ", ";
    out += node.to_string();
  }
  return out;
}

}  // namespace

std::size_t transact_begin_done_threshold(std::size_t required) { return required + (required * 50 + 99) / 100; }

FanoutVerdict transact_begin_check_done(const FanoutResult& result, std::size_t required) {
  switch (result.kind) {
    case FanoutResultKind::Incomplete: return FanoutVerdict::NotDone;
    case FanoutResultKind::Timeout:
    case FanoutResultKind::Exhausted: return FanoutVerdict::DoneStopLanes;
    case FanoutResultKind::Consensus: break;
  }
  return result.consensus_nodes.size() < transact_begin_done_threshold(required) ? FanoutVerdict::DoneLetLanesFinish
                                                                                 : FanoutVerdict::DoneStopLanes;
}

uint64_t transact_begin_route_allowance_us(const SafetySelection& safety_selection) {
  const SafetySpec* spec = safety_selection.safety_spec();
  if (!spec || spec->hop_count <= 2) return 0;
  // (2h - 4) x 500,000 = (h - 2) x 1,000,000.
  const uint64_t over = spec->hop_count - 2;
  return over > kMaxMicros / 1'000'000 ? kMaxMicros : over * 1'000'000;
}

FanoutDoneGrace transact_begin_consensus_wait(std::shared_ptr<OutboundTransactBeginContext> context,
                                              std::size_t required, CryptoKind kind) {
  const TransactionBeginTimeout timeout =
      TransactionBeginTimeout::with_rpc_timeout_cap(context->node_begin_latencies, required, kind);
  return [timeout](FanoutResult result) {
    std::vector<NodeIdGroup> ids;
    ids.reserve(result.consensus_nodes.size());
    for (const NodeRef& node : result.consensus_nodes) ids.push_back(node.node_ids());
    return timeout(ids);
  };
}

Awaitable<APIResult<OutboundTransactBeginResult>> outbound_transact_begin(
    std::shared_ptr<const StorageManager> storage_manager, SharedOutboundTransactBeginParams params,
    TransactBeginQuestion question) {
  const LumerkComponentRegistry registry = storage_manager->registry();
  const std::string_view log_key = registry.log_key();
  const OutboundTransactionRecordParams& record_params = params->record_params;
  const OpaqueRecordKey key = record_params.opaque_record_key();
  const CryptoKind kind = key.kind();
  const std::size_t required = record_params.required_strict_consensus_count;
  const std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(registry);
  const LumerkConfigInternalDHT& settings = internal_config().network.dht;

  const uint64_t allowance = transact_begin_route_allowance_us(record_params.safety_selection);
  const uint64_t question_timeout = processor->timeout_us();
  const uint64_t timeout_us = question_timeout > kMaxMicros - allowance ? kMaxMicros : question_timeout + allowance;

  APIResult<std::optional<std::vector<NodeRef>>> known = fanout_context_for_record(*storage_manager, key);
  if (!known) co_return err(std::move(known.error()));
  std::vector<NodeRef> seed_nodes =
      retain_dht_capable_nodes(known->value_or(std::vector<NodeRef>{}), RoutingDomain::PublicInternet);
  core_log(log::Level::Debug, kTransactBeginLog, log_key, [&] {
    return "TransactBegin[" + key.to_string() + "] seed value-nodes (" + std::to_string(seed_nodes.size()) + "): [" +
           joined_node_texts(seed_nodes) + "]";
  });

  std::optional<LocalRecordStore> store = storage_manager->local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  APIResult<std::optional<SharedSignedValueDescriptor>> local_descriptor = store->descriptor_of(key);
  if (!local_descriptor) co_return err(std::move(local_descriptor.error()));

  auto context = std::make_shared<OutboundTransactBeginContext>();
  context->descriptor = local_descriptor->value_or(nullptr);

  FanoutCall call;
  call.label = "transact_begin(" + key.to_string() + " @ " + std::to_string(unique_timestamp()) + ")";
  call.log_key = std::string(log_key);
  call.routing_table = registry_component<RoutingTable>(registry);
  call.hash_coordinate = HashCoordinate(kind, BareHashCoordinate(key.bytes()));
  call.node_filter = capability_node_filter({kDhtCapability});
  call.call_routine = transact_begin_call_routine(
      TransactBeginCallInputs{registry, &storage_manager->descriptor_cache(), context, params, key, kind,
                              RoutingDomain::PublicInternet, std::move(question)});
  call.check_done = [required](const FanoutResult& result) { return transact_begin_check_done(result, required); };
  call.done_grace = transact_begin_consensus_wait(context, required, kind);
  call.node_count = settings.max_find_node_count;
  call.lane_count = settings.set_value_fanout;
  call.consensus_count = required;
  call.consensus_width = settings.consensus_width;
  call.timeout_us = timeout_us;

  std::optional<StopToken> stop_token = storage_manager->startup_lock().stop_token();
  if (!stop_token) co_return err(LumerkAPIError::not_initialized());
  auto running = call.run(std::move(seed_nodes), std::move(*stop_token), false);
  RPCResult<FanoutResult> ran = co_await std::move(running);
  if (!ran) co_return err(LumerkAPIError::from_rpc_error(ran.error()));

  std::lock_guard lock(context->mutex);
  core_log(log::Level::Debug, kTransactBeginLog, log_key, [&] {
    return "TransactBegin[" + key.to_string() + "] Fanout result: " + fanout_result_long_text(*ran) + " value_nodes=[" +
           joined_node_texts(ran->value_nodes) + "]";
  });
  // Reachable only when the local copy went away during the fanout and no
  // node returned the descriptor.
  if (!context->descriptor) co_return err(LumerkAPIError::internal("missing descriptor after begin fanout"));

  SeqList seqs;
  if (!ran->value_nodes.empty()) {
    seqs = context->seqs;
  } else {
    APIResult<DHTSchema> schema = DHTSchema::decode(context->descriptor->schema_data);
    if (!schema) co_return err(std::move(schema.error()));
    seqs.assign(schema->subkey_count(), std::nullopt);
  }
  co_return OutboundTransactBeginResult{std::move(params), std::move(*ran), std::move(seqs), context->descriptor,
                                        std::exchange(context->route_refs, {})};
}

}  // namespace lumerk
