// The SetValue fanout: the record's known holders and closest nodes asked
// with the per-node call until enough of the closest accept.
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"
#include "lumerk_core/storage_manager/fanout_context.h"
#include "lumerk_core/storage_manager/set_value/outbound_set_value.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

namespace {

constexpr std::string_view kSetValueFanoutLog = "stor";

std::string set_value_nodes_text(const std::vector<NodeRef>& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ",";
    out += "\n    " + nodes[i].to_string();
  }
  return out + (nodes.empty() ? "]" : "\n  ]");
}

// The fanout result over several lines.
std::string set_value_fanout_result_text(const FanoutResult& result) {
  return "FanoutResult {\n  kind: " + std::string(to_string(result.kind)) +
         ",\n  consensus_nodes: " + set_value_nodes_text(result.consensus_nodes) +
         ",\n  value_nodes: " + set_value_nodes_text(result.value_nodes) + ",\n}";
}

}  // namespace

FanoutVerdict set_value_check_done(const FanoutResult& result) {
  return result.kind == FanoutResultKind::Incomplete ? FanoutVerdict::NotDone : FanoutVerdict::DoneStopLanes;
}

Awaitable<APIResult<OutboundSetValueResult>> outbound_set_value(
    const StorageManager& storage_manager, OpaqueRecordKey key, uint32_t subkey, SafetySelection safety_selection,
    std::shared_ptr<const SignedValueData> value, std::shared_ptr<const SignedValueDescriptor> descriptor) {
  const LumerkConfigInternalDHT settings = internal_config().network.dht;

  APIResult<std::optional<std::vector<NodeRef>>> context = fanout_context_for_record(storage_manager, key);
  if (!context) co_return err(std::move(context.error()));
  std::vector<NodeRef> init_nodes =
      retain_dht_capable_nodes(context->value_or(std::vector<NodeRef>{}), RoutingDomain::PublicInternet);

  APIResult<DHTSchema> schema = DHTSchema::decode(descriptor->schema_data);
  if (!schema) co_return err(std::move(schema.error()));

  auto state = std::make_shared<SetValueFanoutState>();
  state->current_value = std::move(value);

  const LumerkComponentRegistry registry = storage_manager.registry();
  SetValueCallInputs inputs{registry,
                            key,
                            subkey,
                            RoutingDomain::PublicInternet,
                            safety_selection,
                            std::move(*schema),
                            std::move(descriptor),
                            &storage_manager.descriptor_cache(),
                            state,
                            {}};

  FanoutCall call;
  call.label = "outbound_set_value(" + std::to_string(unique_timestamp()) + ")";
  call.log_key = std::string(registry.log_key());
  call.routing_table = registry_component<RoutingTable>(registry);
  call.hash_coordinate = HashCoordinate(key.kind(), BareHashCoordinate(key.bytes()));
  call.node_filter = capability_node_filter({kDhtCapability});
  call.call_routine = set_value_call_routine(std::move(inputs));
  call.check_done = set_value_check_done;
  call.node_count = settings.max_find_node_count;
  call.lane_count = settings.set_value_fanout;
  call.consensus_count = settings.set_value_count;
  call.consensus_width = settings.consensus_width;
  call.timeout_us = uint64_t{settings.set_value_timeout_ms} * 1000;

  // Without a stop token the manager is shutting down; the fanout refuses
  // to run without one.
  std::optional<StopToken> stop = storage_manager.startup_lock().stop_token();
  RPCResult<FanoutResult> ran = err(RPCError::internal("should have stop source"));
  if (stop) {
    auto running = call.run(std::move(init_nodes), std::move(*stop), false);
    ran = co_await std::move(running);
  }
  if (!ran) {
    log::debug(kSetValueFanoutLog, [&] { return "SetValue fanout error: " + ran.error().to_string(); });
    co_return err(LumerkAPIError::from_rpc_error(ran.error()));
  }
  log::debug(kSetValueFanoutLog, [&] { return "SetValue Fanout: " + set_value_fanout_result_text(*ran); });

  std::shared_ptr<const SignedValueData> settled;
  {
    std::lock_guard lock(state->mutex);
    settled = state->current_value;
  }
  co_return OutboundSetValueResult{std::move(*ran), std::move(settled)};
}

}  // namespace lumerk
