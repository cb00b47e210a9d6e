// The InspectValue fanout driver: parameters, seed nodes and tallies, the
// fanout's run, and one result per subkey from the final tallies.
#include "lumerk_core/storage_manager/inspect_record/outbound_inspect_value.h"

#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/fanout/fanout_result_text.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"
#include "lumerk_core/storage_manager/fanout_context.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

namespace {

constexpr std::string_view kStorageLog = "stor";
constexpr std::size_t kResultsPerLine = 32;

}  // namespace

InspectFanoutParameters InspectFanoutParameters::from_config(bool use_set_parameters) {
  const LumerkConfigInternalDHT& dht = internal_config().network.dht;
  if (use_set_parameters)
    return {dht.max_find_node_count, dht.set_value_count, dht.consensus_width, dht.set_value_fanout,
            uint64_t{dht.set_value_timeout_ms} * 1000};
  return {dht.max_find_node_count, dht.get_value_count, dht.consensus_width, dht.get_value_fanout,
          uint64_t{dht.get_value_timeout_ms} * 1000};
}

FanoutCheckDone inspect_fanout_done_check(std::shared_ptr<InspectFanoutState> state, uint64_t consensus_count) {
  return [state = std::move(state), consensus_count](const FanoutResult&) {
    std::lock_guard lock(state->mutex);
    if (state->tallies.empty()) return FanoutVerdict::NotDone;
    for (const SubkeySeqTally& tally : state->tallies)
      if (tally.consensus_nodes.size() < consensus_count) return FanoutVerdict::NotDone;
    return state->descriptor_info ? FanoutVerdict::DoneStopLanes : FanoutVerdict::NotDone;
  };
}

std::string inspect_fanout_debug_text(const FanoutResult& overall, const std::vector<FanoutResult>& subkey_results) {
  std::string out = "InspectValue Fanout: " + fanout_result_long_text(overall);
  if (subkey_results.size() == 1) return out + "\n" + fanout_result_long_text(subkey_results[0]);
  out += ":\n";
  for (std::size_t i = 0; i < subkey_results.size(); ++i) {
    if (i % kResultsPerLine == 0) {
      if (i) out += "\n";
      out += "    ";
    }
    out += fanout_result_short_text(subkey_results[i]) + ",";
  }
  return out;
}

APIResult<void> check_inspect_fanout_results(const LumerkComponentRegistry& registry,
                                             const InspectResult& inspect_result,
                                             const std::vector<FanoutResult>& subkey_results) {
  const uint64_t subkey_count = inspect_result.subkeys.len();
  if (subkey_count == subkey_results.size()) return {};
  core_log(log::Level::Error, kStorageLog, registry.log_key(), [&] {
    return "mismatch between subkeys returned and fanout results returned: " + std::to_string(subkey_count) +
           "!=" + std::to_string(subkey_results.size());
  });
  return err(LumerkAPIError::internal("subkey and fanout list length mismatched"));
}

Awaitable<APIResult<OutboundInspectResult>> outbound_inspect_value(
    std::shared_ptr<const StorageManager> storage_manager, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
    SafetySelection safety_selection, InspectResult seed, bool use_set_parameters, InspectValueQuestion question) {
  const LumerkComponentRegistry registry = storage_manager->registry();
  const ValueSubkeyRangeSet requested = subkeys;
  const InspectFanoutParameters params = InspectFanoutParameters::from_config(use_set_parameters);

  APIResult<std::optional<std::vector<NodeRef>>> context = fanout_context_for_record(*storage_manager, key);
  if (!context) co_return err(std::move(context.error()));
  std::vector<NodeRef> seed_nodes =
      retain_dht_capable_nodes(context->value_or(std::vector<NodeRef>{}), RoutingDomain::PublicInternet);

  std::optional<InspectDescriptorInfo> descriptor_info;
  if (seed.opt_descriptor) {
    APIResult<InspectDescriptorInfo> info = build_inspect_descriptor_info(seed.opt_descriptor, subkeys);
    if (!info) co_return err(std::move(info.error()));
    descriptor_info = std::move(*info);
  }

  auto state = std::make_shared<InspectFanoutState>();
  state->tallies.reserve(seed.seqs.size());
  for (const std::optional<ValueSeqNum>& seq : seed.seqs) state->tallies.push_back(SubkeySeqTally{seq, {}, {}});
  state->descriptor_info = std::move(descriptor_info);

  FanoutCall call;
  call.call_routine = inspect_value_call_routine(
      InspectValueCallInputs{registry, state, key, std::move(subkeys), std::move(safety_selection),
                             RoutingDomain::PublicInternet, params.consensus_count, std::move(question)});
  call.check_done = inspect_fanout_done_check(state, params.consensus_count);
  call.routing_table = registry_component<RoutingTable>(registry);
  call.hash_coordinate = HashCoordinate(key.kind(), BareHashCoordinate(key.bytes()));
  call.label = "outbound_inspect_value(" + std::to_string(unique_timestamp()) + ")";
  call.log_key = std::string(registry.log_key());
  call.node_filter = capability_node_filter({kDhtCapability});
  call.node_count = params.node_count;
  call.lane_count = params.fanout_width;
  call.consensus_count = params.consensus_count;
  call.consensus_width = params.consensus_width;
  call.timeout_us = params.timeout_us;

  std::optional<StopToken> stop_token = storage_manager->startup_lock().stop_token();
  if (!stop_token) co_return err(LumerkAPIError::not_initialized());

  auto running = call.run(std::move(seed_nodes), std::move(*stop_token), true);
  RPCResult<FanoutResult> ran = co_await std::move(running);
  if (!ran) co_return err(LumerkAPIError::from_rpc_error(ran.error()));
  const FanoutResult& overall = *ran;

  std::lock_guard lock(state->mutex);
  std::vector<FanoutResult> subkey_results;
  subkey_results.reserve(state->tallies.size());
  std::vector<std::optional<ValueSeqNum>> seqs;
  seqs.reserve(state->tallies.size());
  for (const SubkeySeqTally& tally : state->tallies) {
    const bool settled = tally.consensus_nodes.size() >= params.consensus_count;
    subkey_results.push_back(
        FanoutResult{settled ? FanoutResultKind::Consensus : overall.kind, tally.consensus_nodes, tally.value_nodes});
    seqs.push_back(tally.seq);
  }
  core_log(log::Level::Debug, kStorageLog, registry.log_key(),
           [&] { return inspect_fanout_debug_text(overall, subkey_results); });

  const std::optional<InspectDescriptorInfo>& info = state->descriptor_info;
  APIResult<InspectResult> inspected = check_subkey_results(registry, requested, "outbound_inspect_value",
                                                            info ? info->subkeys : ValueSubkeyRangeSet{},
                                                            std::move(seqs), info ? info->descriptor : nullptr);
  if (!inspected) co_return err(std::move(inspected.error()));
  APIResult<void> matched = check_inspect_fanout_results(registry, *inspected, subkey_results);
  if (!matched) co_return err(std::move(matched.error()));
  co_return OutboundInspectResult{std::move(subkey_results), std::move(*inspected)};
}

}  // namespace lumerk
