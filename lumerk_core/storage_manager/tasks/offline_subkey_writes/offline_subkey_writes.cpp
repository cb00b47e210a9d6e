// The offline subkey write task: the outcome check, the fold of a result,
// the write of one queued subkey and the pass.
#include "lumerk_core/storage_manager/tasks/offline_subkey_writes/offline_subkey_writes.h"

#include <fmt/format.h>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_tools/future_queue.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

namespace {

constexpr std::string_view kFacility = StorageManager::kLogFacility;

void debug(const StorageManager& sm, const std::function<std::string()>& text) {
  core_log(log::Level::Debug, kFacility, sm.log_key(), text);
}

std::string key_subkey(const OpaqueRecordKey& key, uint32_t subkey) {
  return key.to_string() + ":" + std::to_string(subkey);
}

RecordKey record_key_of(const OpaqueRecordKey& key) {
  return RecordKey(key.kind(), BareRecordKey{key.value(), std::nullopt});
}

}  // namespace

std::string WorkItemResult::debug_text() const {
  std::string results;
  for (const auto& [subkeys, result] : fanout_results) {
    if (!results.empty()) results += ", ";
    results += "(" + subkeys.debug_text() + ", " + std::string(to_string(result.kind)) +
               " consensus=" + std::to_string(result.consensus_nodes.size()) + ")";
  }
  return "WorkItemResult { work_item: " + work_item.debug_text() +
         ", written_subkeys: " + written_subkeys.debug_text() + ", fanout_results: [" + results + "] }";
}

void finish_offline_subkey_write(const StorageManager& storage_manager, const WorkItemResult& result) {
  debug(storage_manager, [&] { return "Offline write result: " + result.debug_text(); });
  const OpaqueRecordKey& key = result.work_item.opaque_record_key;
  const ValueSubkeyRangeSet unwritten = result.work_item.subkeys.difference(result.written_subkeys);
  storage_manager.with_inner([&](StorageManagerInner& inner) {
    OfflineSubkeyWrite* entry = inner.offline_subkey_writes.find(key);
    if (entry == nullptr) {
      core_log(log::Level::Warn, kFacility, storage_manager.log_key(),
               [&] { return "can't finish missing offline subkey write: ignoring key " + key.to_string(); });
      return;
    }
    entry->subkeys = entry->subkeys.union_with(unwritten);
    entry->subkeys_in_flight = entry->subkeys_in_flight.difference(result.written_subkeys);
    if (entry->subkeys.empty() && entry->subkeys_in_flight.empty()) {
      debug(storage_manager, [&] { return "offline subkey write finished key " + key.to_string(); });
      storage_manager.drop_offline_subkey_write(inner, key);
    }
  });

  if (result.fanout_results.empty()) return;
  const std::size_t width = internal_config().network.dht.consensus_width;
  if (!storage_manager.local_record_store()) return;
  const APIResult<bool> applied = storage_manager.apply_fanout_results(key, result.fanout_results, true, width);
  if (!applied) {
    core_log(log::Level::Error, kFacility, storage_manager.log_key(), [&] {
      return "Error processing fanout results for offline subkey write: " + applied.error().to_string();
    });
  } else if (!*applied) {
    debug(storage_manager,
          [&] { return "Offline subkey write succeeded but local record was deleted: " + key.to_string(); });
  }
}

Awaitable<APIResult<OfflineWriteOutcome>> push_offline_subkey(StorageManager& storage_manager, StopToken stop,
                                                              OpaqueRecordKey key, uint32_t subkey,
                                                              SafetySelection safety_selection,
                                                              const OfflineOutboundSet& outbound_set) {
  using Outcome = OfflineWriteOutcome;
  if (!storage_manager.is_online()) co_return Outcome{Outcome::Retry{}};

  auto reading = storage_manager.get_local_subkey(key, subkey, true);
  APIResult<GetResult> read = co_await std::move(reading);
  if (!read) {
    // A failing read says nothing of the value: the write is kept.
    debug(storage_manager, [&] {
      return "Offline subkey write had no subkey result: " + key_subkey(key, subkey) + " " + read.error().to_string();
    });
    co_return Outcome{Outcome::Retry{}};
  }
  if (!read->opt_value) {
    debug(storage_manager, [&] { return "Offline subkey write had no subkey value: " + key_subkey(key, subkey); });
    co_return Outcome{Outcome::Discard{}};
  }
  if (!read->opt_descriptor) {
    debug(storage_manager, [&] { return "Offline subkey write had no descriptor: " + key_subkey(key, subkey); });
    co_return Outcome{Outcome::Discard{}};
  }
  std::shared_ptr<const SignedValueData> value = *read->opt_value;
  std::shared_ptr<const SignedValueDescriptor> descriptor = *read->opt_descriptor;
  debug(storage_manager, [&] {
    return fmt::format("Offline subkey write: {} len={}", key_subkey(key, subkey), value->value_data.data_size());
  });

  auto setting = outbound_set ? outbound_set(storage_manager, key, subkey, safety_selection, value, descriptor)
                              : outbound_set_value(storage_manager, key, subkey, safety_selection, value, descriptor);
  auto raced = co_await race_first(std::move(setting), stop.async_wait(asio::deferred));
  if (!raced) {
    debug(storage_manager, [&] { return "writing offline subkey did not complete " + key_subkey(key, subkey); });
    co_return Outcome{Outcome::Retry{}};
  }
  APIResult<OutboundSetValueResult>& set = *raced;
  if (!set) {
    debug(storage_manager,
          [&] { return "failed to write offline subkey: " + key_subkey(key, subkey) + " " + set.error().to_string(); });
    co_return Outcome{Outcome::Retry{}};
  }
  if (set->fanout_result.kind == FanoutResultKind::Incomplete) {
    debug(storage_manager, [&] { return "Offline subkey write got partial result: " + key_subkey(key, subkey); });
    co_return Outcome{Outcome::Retry{}};
  }
  if (set->signed_value_data && !(set->signed_value_data->value_data == value->value_data)) {
    // A later write of this node, stored while ours was on its way, may be
    // what the network holds: ours was only superseded by it.
    auto rereading = storage_manager.get_local_subkey(key, subkey, false);
    APIResult<GetResult> now = co_await std::move(rereading);
    if (now && now->opt_value && (*now->opt_value)->value_data == set->signed_value_data->value_data) {
      storage_manager.with_inner(
          [&](StorageManagerInner& inner) { storage_manager.remove_offline_subkey_write(inner, key, subkey); });
      co_return Outcome{Outcome::Written{std::move(*set)}};
    }
    // The network holds another value: ours is not queued again, and the
    // one returned becomes the local value. The write was acknowledged to
    // its caller, so it is kept as not applied for the record's flushes.
    // Every value that can be built or decoded carries its number.
    const ValueSeqNum network_seq = set->signed_value_data->value_data.seq().value_or(0);
    core_log(log::Level::Info, kFacility, storage_manager.log_key(), [&] {
      return fmt::format("Offline subkey write not applied: {} seq {}, the network holds another value at seq {}",
                         key_subkey(key, subkey), value->value_data.seq().value_or(0), network_seq);
    });
    storage_manager.with_inner([&](StorageManagerInner& inner) {
      storage_manager.withdraw_offline_write_not_applied(inner, key, subkey, network_seq);
    });
    std::optional<LocalRecordStore> store = storage_manager.local_record_store();
    if (!store) co_return err(LumerkAPIError::not_initialized());
    auto locking = store->record_lock_table().lock_subkey(key, subkey, RecordStoreSubkeyLockPurpose::Set);
    const LocalRecordStore::SubkeyGuard guard = co_await std::move(locking);
    auto storing = storage_manager.set_local_subkey_locked(record_key_of(key), subkey, set->signed_value_data, guard);
    APIResult<void> stored = co_await std::move(storing);
    if (!stored) co_return err(std::move(stored.error()));
  }
  co_return Outcome{Outcome::Written{std::move(*set)}};
}

Awaitable<void> write_single_offline_subkey(StorageManager& storage_manager, StopToken stop, WorkItem item,
                                            OfflineOutboundSet outbound_set) {
  WorkItemResult result{item, {}, {}};
  for (std::size_t i = 0; i < item.subkeys.len(); ++i) {
    if (stop.is_stopped()) break;
    const uint32_t subkey = *item.subkeys.nth(i);
    auto pushing =
        push_offline_subkey(storage_manager, stop, item.opaque_record_key, subkey, item.safety_selection, outbound_set);
    APIResult<OfflineWriteOutcome> pushed = co_await std::move(pushing);
    if (!pushed) {
      debug(storage_manager, [&] { return "Offline subkey write failed: " + pushed.error().to_string(); });
      co_return;
    }
    if (std::holds_alternative<OfflineWriteOutcome::Retry>(pushed->value)) break;
    if (std::holds_alternative<OfflineWriteOutcome::Discard>(pushed->value)) {
      result.written_subkeys.insert(subkey, subkey);
      continue;
    }
    const FanoutResult& fanout = std::get<OfflineWriteOutcome::Written>(pushed->value).result.fanout_result;
    if (!check_set_fanout_outcome(storage_manager, item.opaque_record_key, subkey, fanout))
      result.written_subkeys.insert(subkey, subkey);
    result.fanout_results.emplace_back(ValueSubkeyRangeSet::single(subkey), fanout);
  }
  finish_offline_subkey_write(storage_manager, result);
}

Awaitable<Result<void, ErrorReport>> offline_subkey_writes_task_routine(LumerkComponentRegistry registry,
                                                                        StopToken stop, Timestamp, Timestamp,
                                                                        OfflineOutboundSet outbound_set) {
  std::shared_ptr<StorageManager> sm = registry_component<StorageManager>(registry);
  bool ended = false;
  FutureStream stream = [registry, stop, outbound_set, &ended]() -> Awaitable<std::optional<Awaitable<void>>> {
    if (ended) co_return std::nullopt;
    std::shared_ptr<StorageManager> storage_manager = registry_component<StorageManager>(registry);
    std::optional<WorkItem> item = storage_manager->next_offline_work_item();
    if (!item) {
      ended = true;
      co_return std::nullopt;
    }
    co_return std::optional<Awaitable<void>>([](std::shared_ptr<StorageManager> owner, StopToken stop, WorkItem item,
                                                OfflineOutboundSet outbound_set) -> Awaitable<void> {
      co_await write_single_offline_subkey(*owner, std::move(stop), std::move(item), std::move(outbound_set));
    }(storage_manager, stop, std::move(*item), outbound_set));
  };
  co_await drain_future_stream(std::move(stream), kMaxOfflineWorkItemsRunning, stop);

  // Whatever is still in flight is pending again; entries left with
  // nothing go, and every waiter of a record without an entry is released.
  sm->with_inner([&](StorageManagerInner& inner) {
    std::vector<OpaqueRecordKey> empty;
    for (auto& [key, entry] : inner.offline_subkey_writes) {
      entry.subkeys = entry.subkeys.union_with(entry.subkeys_in_flight);
      entry.subkeys_in_flight = ValueSubkeyRangeSet();
      if (entry.subkeys.empty()) empty.push_back(key);
    }
    for (const OpaqueRecordKey& key : empty) sm->drop_offline_subkey_write(inner, key);
    std::erase_if(inner.offline_write_waiters,
                  [&](const auto& w) { return inner.offline_subkey_writes.find(w.first) == nullptr; });
  });
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
