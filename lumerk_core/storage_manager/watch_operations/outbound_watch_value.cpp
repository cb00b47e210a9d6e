// The reconcile's WatchValue fanout: the watcher, the seed nodes, one call
// per selected node sharing the lists of answers, the nodes that answered
// recorded for the record, and the lists copied out.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/fanout/fanout_result_text.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"
#include "lumerk_core/storage_manager/fanout_context.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/watch_value/watch_value_call.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

namespace {

// Go on while no rule has decided; stop at consensus or once the
// candidates ran out (the run's own deadline makes a Timeout).
FanoutVerdict watch_fanout_check_done(const FanoutResult& result) {
  return result.kind == FanoutResultKind::Incomplete ? FanoutVerdict::NotDone : FanoutVerdict::DoneStopLanes;
}

}  // namespace

Awaitable<APIResult<OutboundWatchValueResult>> StorageManager::outbound_watch_value(
    RecordKey record_key, OutboundWatchParameters params, OutboundWatchPerNodeStates per_node) const {
  const LumerkComponentRegistry registry = this->registry();
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);
  const LumerkConfigInternalDHT& settings = internal_config().network.dht;

  KeyPair watcher = params.opt_watcher ? *params.opt_watcher
                                       : unwrap_or_log(anonymous_signing_keys().typed_group_get(record_key.kind()));

  APIResult<std::optional<std::vector<NodeRef>>> remembered = fanout_context_for_record(*this, key);
  if (!remembered) co_return err(std::move(remembered.error()));
  std::vector<NodeRef> init_nodes =
      retain_dht_capable_nodes(remembered->value_or(std::vector<NodeRef>{}), RoutingDomain::PublicInternet);

  auto context = std::make_shared<OutboundWatchValueContext>();
  auto env = std::make_shared<const OutboundWatchValueCallEnv>(OutboundWatchValueCallEnv{std::move(params),
                                                                                         context,
                                                                                         registry,
                                                                                         record_key,
                                                                                         std::move(watcher),
                                                                                         std::move(per_node),
                                                                                         RoutingDomain::PublicInternet,
                                                                                         {}});

  FanoutCall call;
  call.label = "outbound_watch_value(" + format_timestamp_us(unique_timestamp()) + ")";
  call.log_key = std::string(registry.log_key());
  call.routing_table = registry_component<RoutingTable>(registry);
  call.hash_coordinate = HashCoordinate(key.kind(), BareHashCoordinate(key.bytes()));
  call.node_count = settings.max_find_node_count;
  call.lane_count = settings.get_value_fanout;
  call.consensus_count = settings.get_value_count;
  call.consensus_width = settings.consensus_width;
  call.timeout_us = uint64_t{settings.get_value_timeout_ms} * 1000;
  call.node_filter = capability_node_filter({kDhtCapability});
  call.check_done = watch_fanout_check_done;
  call.call_routine = outbound_watch_value_call_routine(env);

  std::optional<StopToken> stop_token = startup_lock().stop_token();
  if (!stop_token) co_return err(LumerkAPIError::not_initialized());

  auto running = call.run(std::move(init_nodes), std::move(*stop_token), false);
  RPCResult<FanoutResult> ran = co_await std::move(running);
  if (!ran) {
    core_log(log::Level::Debug, "watch", registry.log_key(),
             [&] { return "WatchValue fanout error: " + ran.error().to_string(); });
    co_return err(LumerkAPIError::from_rpc_error(ran.error()));
  }
  core_log(log::Level::Debug, "dht", registry.log_key(),
           [&] { return "WatchValue Fanout: " + fanout_result_long_text(*ran); });

  const SubkeysFanoutResult results[] = {{ValueSubkeyRangeSet{}, std::move(*ran)}};
  APIResult<bool> recorded = apply_fanout_results(key, results, false, settings.consensus_width);
  if (!recorded) co_return err(std::move(recorded.error()));
  if (!*recorded)
    co_return err(
        LumerkAPIError::internal("Record went missing during watch operation despite lock: " + key.to_string()));

  co_return context->result();
}

}  // namespace lumerk
