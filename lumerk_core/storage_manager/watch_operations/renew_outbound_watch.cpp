// The renew of an outbound watch: the nodes its state lists asked at once,
// each under the id it gave, to carry on with the desired parameters; the
// answers merged in the order they come and recorded once.
//
// Lock order: the record's `Watch` lock (handed in, held throughout,
// released last), then `inner` before the calls and, with a result, once
// after them; never while a node is asked.
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/watch_operations/listed_per_node_states.h"
#include "lumerk_core/storage_manager/watch_operations/per_node_watch_calls.h"
#include "lumerk_core/storage_manager/watch_operations/watch_call_stream.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

struct RenewInputs {
  RecordKey record_key;
  OutboundWatchParameters params;
  // The node and watch id of each listed per-node watch, in list order.
  std::vector<std::pair<std::optional<NodeRef>, uint64_t>> nodes;
};

}  // namespace

Awaitable<void> StorageManager::renew_outbound_watch(StorageManagerRecordLock watch_lock) const {
  auto release = [&watch_lock] { StorageManagerRecordLock released = std::move(watch_lock); };
  if (!is_online()) {
    release();
    co_return;
  }
  const OpaqueRecordKey key = watch_lock.record();

  std::vector<std::string> warnings;
  std::optional<RenewInputs> inputs = with_inner([&](StorageManagerInner& inner) -> std::optional<RenewInputs> {
    OutboundWatchManager& manager = inner.outbound_watch_manager;
    OutboundWatch* watch = manager.watch(key);
    if (!watch) {
      warnings.emplace_back("watch being renewed should have still been in the table");
      return std::nullopt;
    }
    if (!watch->desired) {
      warnings.emplace_back("watch being renewed should have desired parameters");
      return std::nullopt;
    }
    if (!watch->state) {
      warnings.emplace_back("watch being renewed should have current state");
      return std::nullopt;
    }
    OutboundWatchState& state = *watch->state;
    RenewInputs in{watch->record_key, *watch->desired, {}};
    for (auto& [node_key, per_node] : take_listed_per_node_states(manager, state, warnings))
      in.nodes.emplace_back(std::move(per_node.watch_node_ref), per_node.watch_id);
    // Unchanged parameters ask only for the notifications still owed.
    if (state.params() == *watch->desired) in.params.count = state.remaining_count();
    return in;
  });
  for (std::string& warning : warnings) log(log::Level::Warn, std::move(warning));
  if (!inputs) {
    release();
    co_return;
  }

  std::vector<Awaitable<APIResult<OutboundWatchValueResult>>> calls;
  for (auto& [node, watch_id] : inputs->nodes)
    calls.push_back(
        outbound_watch_value_change(registry(), key, inputs->params, unwrap_or_log(std::move(node)), watch_id));
  std::optional<OutboundWatchValueResult> merged;
  auto taking = take_in_completion_order(std::move(calls), [&](APIResult<OutboundWatchValueResult> changed) {
    if (!changed) {
      log(log::Level::Debug, "Outbound watch change error: " + changed.error().to_string());
      return;
    }
    if (!merged) {
      merged = std::move(*changed);
      return;
    }
    merged->merge(std::move(*changed));
  });
  co_await std::move(taking);

  if (merged) {
    with_inner([&](StorageManagerInner& inner) {
      inner.outbound_watch_manager.set_watch_result(std::move(inputs->record_key), std::move(*merged));
    });
  }
  release();
}

}  // namespace lumerk
