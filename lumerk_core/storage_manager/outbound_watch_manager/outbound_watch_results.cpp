// Recording what a watch operation achieved, and the change inspection of
// every established watch that the storage manager asks for when it comes
// online or after a long tick gap. Neither sends anything; both run under
// `inner`.
#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/outbound_watch_manager.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kWatchResultsLog = "stor";

// The per-node key of `node` for the record: its node id of the record's
// crypto kind, which every node a watch operation asks has.
PerNodeKey result_per_node_key(const RecordKey& record_key, const NodeRef& node,
                               SourceLocation location = SourceLocation::current()) {
  return PerNodeKey{record_key, unwrap_or_log(node.node_ids().typed_group_get(record_key.kind()), location)};
}

// The route id under which a per-node state names the reply route.
RouteId reply_route_id(const PublicKey& key) {
  const auto bytes = key.bytes();
  return RouteId(key.kind(), BareRouteId(std::vector<uint8_t>(bytes.begin(), bytes.end())));
}

}  // namespace

void OutboundWatchManager::log_warning(std::string_view target, std::string message) const {
  core_log(log::Level::Warn, target, opt_registry ? opt_registry->log_key() : std::string_view(), std::move(message));
}

void OutboundWatchManager::set_watch_result(RecordKey record_key, OutboundWatchValueResult result) {
  OutboundWatch* w = watch(OpaqueRecordKey(record_key.kind(), record_key.value().key));
  if (!w) {
    log_warning(kWatchResultsLog, "Outbound watch should have still been in the table");
    return;
  }
  if (!w->desired) {
    log_warning(kWatchResultsLog, "Watch with result should have desired params");
    return;
  }
  const OutboundWatchParameters desired = *w->desired;
  const std::optional<OutboundWatchParameters> old_params = w->state ? std::optional(w->state->params()) : std::nullopt;
  if (!w->state) w->state.emplace(desired);
  OutboundWatchState& state = *w->state;
  // The count the nodes were asked for: what remains while the parameters
  // stay, else the desired count. A per-node state holding less than its
  // node would take the node's next notification for a count gone
  // backward and end the watch there.
  const uint32_t asked_count = old_params && *old_params != desired ? desired.count : state.remaining_count();

  std::vector<PerNodeKey> added;
  std::set<PerNodeKey> removed;
  bool any_new = false;
  for (AcceptedWatch& accepted : result.accepted) {
    PerNodeKey key = result_per_node_key(record_key, accepted.node_ref);
    if (accepted.expiration != 0 && state.remaining_count() != 0) {
      // A node that carries on under the same watch id may have sent a
      // notification counted from before it took the new count, still on
      // its way: its state keeps the higher count it held, or that
      // notification would look like a count gone backward and end the
      // watch there.
      uint32_t count = asked_count;
      auto held = per_node_states.find(key);
      if (held != per_node_states.end() && held->second.watch_id == accepted.watch_id)
        count = std::max(count, held->second.count);
      OutboundWatchPerNodeState per_node{accepted.watch_id,
                                         desired.safety_selection,
                                         desired.opt_watcher,
                                         accepted.expiration,
                                         count,
                                         std::nullopt,
                                         std::move(accepted.node_ref),
                                         nullptr};
      // The reply route stays allocated as long as the per-node state
      // lives: the node notifies over it.
      if (accepted.opt_value_changed_route) {
        per_node.opt_value_changed_route = reply_route_id(accepted.opt_value_changed_route->route_key);
        per_node.opt_value_changed_route_ref =
            std::make_shared<const AllocatedRouteRef>(std::move(*accepted.opt_value_changed_route));
      }
      if (per_node_states.insert_or_assign(key, std::move(per_node)).second) any_new = true;
      added.push_back(std::move(key));
    } else {
      // No active watch on that node: its state and reply route go.
      per_node_states.erase(key);
      removed.insert(std::move(key));
    }
  }
  for (const NodeRef& node : result.rejected) {
    PerNodeKey key = result_per_node_key(record_key, node);
    per_node_states.erase(key);
    removed.insert(std::move(key));
  }
  // An ignored node's per-node watch may still be alive: its state stays.
  for (const NodeRef& node : result.ignored) removed.insert(result_per_node_key(record_key, node));
  // A node whose state a later entry of the same result removed is not
  // listed again: every listed node has a per-node state.
  std::erase_if(added, [&](const PerNodeKey& key) { return !per_node_states.contains(key); });

  state.edit(per_node_states, outbound_watch_edit::ApplyResult{desired, std::move(removed), std::move(added)});

  if (!old_params || *old_params != desired || any_new)
    enqueue_change_inspect(std::move(record_key), desired.subkeys, 0);
}

void StorageManager::change_inspect_all_watches() {
  with_inner([&](StorageManagerInner& inner) {
    OutboundWatchManager& manager = inner.outbound_watch_manager;
    std::vector<std::pair<RecordKey, ValueSubkeyRangeSet>> established;
    for (const auto& [_, w] : manager.outbound_watches)
      if (w.state) established.emplace_back(w.record_key, w.state->params().subkeys);
    if (established.empty()) return;
    log(log::Level::Debug, "change inspecting " + std::to_string(established.size()) + " watches");
    for (auto& [record_key, subkeys] : established)
      manager.enqueue_change_inspect(std::move(record_key), std::move(subkeys), 0);
  });
}

}  // namespace lumerk
