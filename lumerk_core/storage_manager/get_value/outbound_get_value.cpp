// The GetValue fanout driver: parameters, seed nodes and the shared state
// with the caller's value, the fanout's run, and the best value it found.
#include "lumerk_core/storage_manager/get_value/outbound_get_value.h"

#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/fanout/fanout_result_text.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/storage_manager/fanout_context.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

namespace {

constexpr std::string_view kStorageLog = "stor";

}  // namespace

SubkeyGetResult subkey_get_result(GetResult result) {
  return SubkeyGetResult{result.opt_value.value_or(nullptr), result.opt_descriptor.value_or(nullptr)};
}

FanoutVerdict get_value_check_done(const FanoutResult& result) {
  return result.kind == FanoutResultKind::Incomplete ? FanoutVerdict::NotDone : FanoutVerdict::DoneStopLanes;
}

Awaitable<APIResult<OutboundGetResult>> outbound_get_value(std::shared_ptr<const StorageManager> storage_manager,
                                                           OpaqueRecordKey key, uint32_t subkey,
                                                           SafetySelection safety_selection,
                                                           SubkeyGetResult last_result, GetValueQuestion question) {
  const LumerkComponentRegistry registry = storage_manager->registry();
  const LumerkConfigInternalDHT& settings = internal_config().network.dht;
  const uint64_t node_count = settings.max_find_node_count;
  const uint64_t fanout_width = settings.get_value_fanout;
  const uint64_t consensus_count = settings.get_value_count;
  const uint64_t consensus_width = settings.consensus_width;
  const uint64_t timeout_us = uint64_t{settings.get_value_timeout_ms} * 1000;

  APIResult<std::optional<std::vector<NodeRef>>> context = fanout_context_for_record(*storage_manager, key);
  if (!context) co_return err(std::move(context.error()));
  std::vector<NodeRef> seed_nodes =
      retain_dht_capable_nodes(context->value_or(std::vector<NodeRef>{}), RoutingDomain::PublicInternet);

  std::optional<DHTSchema> schema;
  if (last_result.descriptor) {
    APIResult<DHTSchema> decoded = DHTSchema::decode(last_result.descriptor->schema_data);
    if (!decoded) co_return err(std::move(decoded.error()));
    schema = std::move(*decoded);
  }

  auto state = std::make_shared<GetFanoutState>();
  state->value = std::move(last_result.value);
  state->descriptor = std::move(last_result.descriptor);
  state->schema = std::move(schema);

  FanoutCall call;
  call.call_routine = get_value_call_routine(GetValueCallInputs{
      registry, state, key, subkey, std::move(safety_selection), RoutingDomain::PublicInternet, std::move(question)});
  call.check_done = get_value_check_done;
  call.hash_coordinate = HashCoordinate(key.kind(), BareHashCoordinate(key.bytes()));
  call.log_key = std::string(registry.log_key());
  call.node_filter = capability_node_filter({kDhtCapability});
  call.node_count = node_count;
  call.lane_count = fanout_width;
  call.consensus_count = consensus_count;
  call.consensus_width = consensus_width;
  call.timeout_us = timeout_us;

  std::optional<StopToken> stop_token = storage_manager->startup_lock().stop_token();
  if (!stop_token) co_return err(LumerkAPIError::not_initialized());
  call.routing_table = registry_component<RoutingTable>(registry);
  call.label = "outbound_get_value(" + std::to_string(unique_timestamp()) + ")";

  auto running = call.run(std::move(seed_nodes), std::move(*stop_token), false);
  RPCResult<FanoutResult> ran = co_await std::move(running);
  if (!ran) {
    core_log(log::Level::Debug, kStorageLog, registry.log_key(),
             [&] { return "GetValue fanout error: " + ran.error().to_string(); });
    co_return err(LumerkAPIError::from_rpc_error(ran.error()));
  }
  core_log(log::Level::Debug, kStorageLog, registry.log_key(),
           [&] { return "GetValue Fanout: " + fanout_result_long_text(*ran); });

  SubkeyGetResult found;
  {
    std::lock_guard lock(state->mutex);
    found = SubkeyGetResult{state->value, state->descriptor};
  }
  co_return OutboundGetResult{std::move(*ran), std::move(found)};
}

}  // namespace lumerk
