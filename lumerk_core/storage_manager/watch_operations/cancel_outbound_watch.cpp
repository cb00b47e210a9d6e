// The cancel of an outbound watch: the nodes its state lists asked at once
// to drop their per-node watches, the per-node states of those that
// answered removed, and the state cleared whatever the outcomes.
//
// Lock order: the record's `Watch` lock (handed in, held throughout,
// released last), then `inner` before the calls and once after them;
// never while a node is asked.
#include <cstddef>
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

// What a per-node cancel uses of a listed per-node state.
struct CancelEntry {
  PerNodeKey key;
  std::optional<NodeRef> node;
  uint64_t watch_id = 0;
  SafetySelection safety_selection;
  std::optional<KeyPair> watcher;
};

// A node's outcome, by its place in the cancel list.
using CancelOutcome = std::pair<std::size_t, APIResult<bool>>;

Awaitable<CancelOutcome> cancel_on_node(LumerkComponentRegistry registry, OpaqueRecordKey record_key, std::size_t index,
                                        CancelEntry entry) {
  auto cancelling = outbound_watch_value_cancel(std::move(registry), std::move(record_key),
                                                std::move(entry.safety_selection), std::move(entry.watcher),
                                                unwrap_or_log(std::move(entry.node)), entry.watch_id);
  APIResult<bool> cancelled = co_await std::move(cancelling);
  co_return CancelOutcome{index, std::move(cancelled)};
}

}  // namespace

Awaitable<void> StorageManager::cancel_outbound_watch(StorageManagerRecordLock watch_lock) const {
  auto release = [&watch_lock] { StorageManagerRecordLock released = std::move(watch_lock); };
  if (!is_online()) {
    release();
    co_return;
  }
  const OpaqueRecordKey key = watch_lock.record();

  std::vector<std::string> warnings;
  std::optional<std::vector<CancelEntry>> entries =
      with_inner([&](StorageManagerInner& inner) -> std::optional<std::vector<CancelEntry>> {
        OutboundWatchManager& manager = inner.outbound_watch_manager;
        OutboundWatch* watch = manager.watch(key);
        if (!watch) {
          warnings.emplace_back("watch being cancelled should have still been in the table");
          return std::nullopt;
        }
        if (!watch->state) {
          warnings.emplace_back("watch being cancelled should have current state");
          return std::nullopt;
        }
        std::vector<CancelEntry> out;
        for (auto& [node_key, s] : take_listed_per_node_states(manager, *watch->state, warnings))
          out.push_back(CancelEntry{node_key, std::move(s.watch_node_ref), s.watch_id, std::move(s.safety_selection),
                                    std::move(s.opt_watcher)});
        return out;
      });
  for (std::string& warning : warnings) log(log::Level::Warn, std::move(warning));
  warnings.clear();
  if (!entries) {
    release();
    co_return;
  }

  std::vector<Awaitable<CancelOutcome>> calls;
  for (std::size_t i = 0; i < entries->size(); ++i) calls.push_back(cancel_on_node(registry(), key, i, (*entries)[i]));
  std::vector<PerNodeKey> cancelled;
  auto taking = take_in_completion_order(std::move(calls), [&](CancelOutcome outcome) {
    // Dropped or never known there: either way the node holds no watch.
    if (outcome.second) {
      cancelled.push_back((*entries)[outcome.first].key);
      return;
    }
    log(log::Level::Debug, "Outbound watch cancel error: " + outcome.second.error().to_string());
  });
  co_await std::move(taking);

  with_inner([&](StorageManagerInner& inner) {
    OutboundWatchManager& manager = inner.outbound_watch_manager;
    for (const PerNodeKey& node_key : cancelled)
      if (manager.per_node_states.erase(node_key) == 0)
        warnings.emplace_back("per-node watch being cancelled should have still been in the table");
    if (OutboundWatch* watch = manager.watch(key)) {
      watch->state.reset();
      return;
    }
    warnings.emplace_back("watch being cancelled should have still been in the table");
  });
  for (std::string& warning : warnings) log(log::Level::Warn, std::move(warning));
  release();
}

}  // namespace lumerk
