#include "lumerk_core/rpc_processor/fanout/node_search.h"

#include <mutex>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"

namespace lumerk {

NodeSearchSettings NodeSearchSettings::from_config() {
  const LumerkConfigInternalDHT& dht = internal_config().network.dht;
  return {dht.max_find_node_count, dht.resolve_node_fanout, uint64_t{dht.resolve_node_timeout_ms} * 1000};
}

bool node_search_usable(const NodeRef& node) {
  return node.state_at_least(monotonic_timestamp(), BucketEntryState::Initial) && node.has_any_dial_info();
}

Awaitable<RPCResult<std::optional<NodeRef>>> search_node(std::shared_ptr<const RoutingTable> routing_table,
                                                         NodeId node_id, FanoutCallRoutine call_routine,
                                                         std::optional<StopToken> stop_token,
                                                         NodeSearchSettings settings) {
  Result<std::optional<NodeRef>, ErrorReport> first_look = routing_table->lookup_node_ref(node_id);
  if (!first_look) co_return err(RPCError::internal(first_look.error().to_string()));
  std::optional<NodeRef> first_entry = std::move(*first_look);
  if (first_entry && node_search_usable(*first_entry)) co_return std::move(first_entry);

  struct FoundSlot {
    std::mutex mutex;
    std::optional<NodeRef> node;
  };
  auto found = std::make_shared<FoundSlot>();
  FanoutCall call;
  call.label = "public_internet_peer_search(" + std::to_string(unique_timestamp()) + ")";
  call.routing_table = routing_table;
  call.hash_coordinate = hash_coordinate_of(node_id);
  call.call_routine = std::move(call_routine);
  call.check_done = [routing_table, node_id, found](const FanoutResult&) {
    Result<std::optional<NodeRef>, ErrorReport> looked_up = routing_table->lookup_node_ref(node_id);
    if (!looked_up || !*looked_up || !node_search_usable(**looked_up)) return FanoutVerdict::NotDone;
    std::lock_guard lock(found->mutex);
    found->node = std::move(**looked_up);
    return FanoutVerdict::DoneStopLanes;
  };
  call.node_count = settings.seed_count;
  call.lane_count = settings.lane_count;
  call.consensus_count = 0;
  call.consensus_width = 0;
  call.timeout_us = settings.timeout_us;
  // One unreachable peer near the target (common behind a NAT) must not
  // end the search: a rejection gives up no other candidate.
  call.rejections_cut = false;

  if (!stop_token) co_return err(RPCError::ignore("shutting down"));
  auto running = call.run({}, std::move(*stop_token), true);
  RPCResult<FanoutResult> ran = co_await std::move(running);
  if (!ran) co_return err(std::move(ran.error()));
  if (ran->kind == FanoutResultKind::Timeout) co_return std::move(first_entry);
  std::optional<NodeRef> node;
  {
    std::lock_guard lock(found->mutex);
    node = std::move(found->node);
  }
  co_return node ? std::move(node) : std::move(first_entry);
}

}  // namespace lumerk
