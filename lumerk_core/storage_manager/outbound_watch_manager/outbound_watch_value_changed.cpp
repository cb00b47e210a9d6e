// A ValueChanged statement about one of this node's outbound watches: the
// check that it comes from a node holding the watch under the watch id it
// names, with that node's count kept, and the report of the change to the
// application.
//
// Lock order: the record's `Watch` lock (held by the caller of
// report_value_change), then `inner` for one short section; the update
// reaches the application after both are released.
#include <algorithm>
#include <string>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

bool OutboundWatchManager::update_per_node_state(const RecordKey& record_key, uint32_t count, const NodeId& node_id,
                                                 uint64_t watch_id) {
  OutboundWatch* w = watch(OpaqueRecordKey(record_key.kind(), record_key.value().key));
  if (!w || !w->state) return false;
  const PerNodeKey key{record_key, node_id};
  const std::vector<PerNodeKey>& nodes = w->state->nodes();
  if (std::find(nodes.begin(), nodes.end(), key) == nodes.end()) return false;

  auto it = per_node_states.find(key);
  if (it == per_node_states.end()) {
    core_log(log::Level::Warn, "stor", unwrap_or_log(opt_registry).log_key(),
             "Missing per node state in outbound watch: " + key.debug_text());
    return false;
  }
  OutboundWatchPerNodeState& state = it->second;
  if (state.watch_id != watch_id) {
    log_debug("stor", "Incorrect watch id for per node state in outbound watch: " + key.debug_text() + " " +
                          std::to_string(state.watch_id) + " != " + std::to_string(watch_id));
    return false;
  }

  const std::string statement = record_key.masked_text() + " @ " + node_id.to_string() +
                                " id=" + std::to_string(watch_id) + ": " + std::to_string(count);
  const std::string held = std::to_string(state.count);
  if (count > state.count) {
    // A node that owes more than it did is not trusted further: its
    // per-node watch ends, and the next prune drops it.
    log_debug("stor", "Watch count went backward: " + statement + " > " + held);
    state.count = 0;
    return false;
  }
  if (count == state.count) {
    log_debug("stor", "Watch count duplicate: " + statement + " == " + held);
  } else {
    log_debug("stor", "Watch count decremented: " + statement + " < " + held);
    state.count = count;
  }
  w->state->edit(per_node_states, outbound_watch_edit::ValueChanged{});
  return true;
}

Awaitable<APIResult<void>> StorageManager::report_value_change(StorageManagerRecordLock record_lock,
                                                               RecordKey record_key, ValueSubkeyRangeSet subkeys,
                                                               std::shared_ptr<const SignedValueData> value) const {
  // A value always comes with the subkey it belongs to, the first one.
  std::optional<std::pair<uint32_t, std::optional<ValueSeqNum>>> reported;
  if (value) reported.emplace(unwrap_or_log(subkeys.nth(0)), value->value_data.seq());

  const uint32_t count = with_inner([&](StorageManagerInner& inner) -> uint32_t {
    OutboundWatchManager& manager = inner.outbound_watch_manager;
    OutboundWatch* watch = manager.watch(record_lock.record());
    if (!watch || !watch->state) return 0;
    const uint32_t remaining = watch->state->remaining_count();
    const uint32_t next = remaining == 0 ? 0 : remaining - 1;
    watch->state->edit(manager.per_node_states, outbound_watch_edit::CountAndReport{next, reported});
    return next;
  });

  std::optional<ValueData> plain;
  if (value) {
    auto decrypting = decrypt_value_data(registry().component_directory(), record_key, value->value_data);
    APIResult<ValueData> decrypted = co_await std::move(decrypting);
    if (!decrypted) {
      // The notification stays counted: the node did send it.
      StorageManagerRecordLock released = std::move(record_lock);
      co_return err(std::move(decrypted.error()));
    }
    plain = std::move(*decrypted);
  }
  check_record_lock_key(std::move(record_lock), std::move(record_key), std::move(subkeys), count, std::move(plain));
  co_return APIResult<void>{};
}

}  // namespace lumerk
