// The direct route of a record's rehydration, the choice of its subkeys
// and their queuing as offline subkey writes.
#include "lumerk_core/storage_manager/rehydrate/rehydrate.h"

#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/record_store/record_store_lock_wait.h"
#include "lumerk_core/storage_manager/rehydrate/rehydrate_transaction_set.h"

namespace lumerk {

namespace {

constexpr std::string_view kFacility = StorageManager::kLogFacility;

void debug(const StorageManager& sm, std::string text) {
  core_log(log::Level::Debug, kFacility, sm.log_key(), std::move(text));
}

// Each subkey of the network's result paired with its fanout result, in
// order.
std::vector<SubkeysFanoutResult> per_subkey_results(const OutboundInspectResult& network) {
  std::vector<SubkeysFanoutResult> out;
  out.reserve(network.subkey_fanout_results.size());
  auto result = network.subkey_fanout_results.begin();
  for (const auto& [first, last] : network.inspect_result.subkeys.ranges())
    for (uint64_t subkey = first; subkey <= last && result != network.subkey_fanout_results.end(); ++subkey, ++result)
      out.emplace_back(ValueSubkeyRangeSet::single(static_cast<uint32_t>(subkey)), *result);
  return out;
}

void queue_subkeys(StorageManager& sm, const OpaqueRecordKey& key, const ValueSubkeyRangeSet& selected,
                   const SafetySelection& safety_selection) {
  for (const auto& [first, last] : selected.ranges())
    for (uint64_t subkey = first; subkey <= last; ++subkey)
      sm.add_offline_subkey_write(key, static_cast<uint32_t>(subkey), safety_selection);
}

APIResult<bool> record_network_result(const StorageManager& sm, const OpaqueRecordKey& key,
                                      const OutboundInspectResult& network) {
  const std::vector<SubkeysFanoutResult> results = per_subkey_results(network);
  return sm.apply_fanout_results(key, results, false, internal_config().network.dht.consensus_width);
}

Awaitable<APIResult<OutboundInspectResult>> inspect_for_set(std::shared_ptr<const StorageManager> sm,
                                                            OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                            SafetySelection safety_selection) {
  auto inspecting = outbound_inspect_value(std::move(sm), std::move(key), std::move(subkeys),
                                           std::move(safety_selection), InspectResult{}, true);
  co_return co_await std::move(inspecting);
}

// The whole transaction set in one background transaction, the record
// (with its opened encryption key, if any) lending its safety selection
// to the members that are not open.
Awaitable<APIResult<ValueSubkeyRangeSet>> rehydrate_transaction_set_route(std::shared_ptr<StorageManager> sm,
                                                                          OpaqueRecordKey key,
                                                                          TransactionMembership membership,
                                                                          StopToken stop, uint64_t consensus_count) {
  std::optional<BareSharedSecret> encryption_key = sm->with_inner([&](const StorageManagerInner& inner) {
    const auto it = inner.opened_records.find(key);
    return it == inner.opened_records.end() ? std::nullopt : it->second.encryption_key;
  });
  RecordKey triggering(key.kind(), BareRecordKey{key.value(), std::move(encryption_key)});
  BackgroundAction<ValueSubkeyRangeSet> action = [sm, key, stop, consensus_count](std::vector<RecordKey> members,
                                                                                  OutboundTransactionHandle handle) {
    return rehydrate_transaction_set(sm, std::move(members), handle, key, stop, consensus_count);
  };
  auto running = background_transaction<ValueSubkeyRangeSet>(std::move(sm), std::move(membership),
                                                             std::move(triggering), std::move(action));
  co_return co_await std::move(running);
}

}  // namespace

std::string RehydrationReport::debug_text() const {
  return "RehydrationReport { record_key: " + record_key.to_string() + ", subkeys: " + subkeys.debug_text() +
         ", consensus_count: " + std::to_string(consensus_count) + ", rehydrated: " + rehydrated.debug_text() + " }";
}

ValueSubkeyRangeSet select_rehydration_subkeys(const InspectResult& local, const OutboundInspectResult* network,
                                               uint64_t consensus_count) {
  ValueSubkeyRangeSet selected;
  std::size_t i = 0;
  for (const auto& [first, last] : local.subkeys.ranges()) {
    for (uint64_t k = first; k <= last; ++k, ++i) {
      const auto subkey = static_cast<uint32_t>(k);
      // A damaged result (fewer entries than subkeys) selects nothing more.
      if (i >= local.seqs.size()) return selected;
      const std::optional<ValueSeqNum>& mine = local.seqs[i];
      if (!mine) continue;
      bool select = network == nullptr;
      if (!select) {
        const std::vector<std::optional<ValueSeqNum>>& theirs = network->inspect_result.seqs;
        const std::optional<ValueSeqNum> held = i < theirs.size() ? theirs[i] : std::nullopt;
        // A newer value on the network is never overwritten with ours,
        // however few nodes hold it.
        select = !held || *mine > *held ||
                 (*mine == *held && i < network->subkey_fanout_results.size() &&
                  network->subkey_fanout_results[i].consensus_nodes.size() < consensus_count);
      }
      if (select) selected.insert(subkey, subkey);
    }
  }
  return selected;
}

RehydrationReport rehydrate_all_subkeys(StorageManager& storage_manager, const OpaqueRecordKey& key,
                                        const ValueSubkeyRangeSet& subkeys, uint64_t consensus_count,
                                        const SafetySelection& safety_selection, const InspectResult& local) {
  const std::string record = "record=" + key.to_string() + " subkeys=" + subkeys.debug_text();
  debug(storage_manager, "Rehydrating all subkeys: " + record);
  ValueSubkeyRangeSet selected = select_rehydration_subkeys(local, nullptr, consensus_count);
  queue_subkeys(storage_manager, key, selected, safety_selection);
  if (selected.empty())
    debug(storage_manager, "Record wanted full rehydrating, but no subkey data available: " + record);
  else
    debug(storage_manager, "Record full rehydrating: " + record + " rehydrated=" + selected.debug_text());
  return RehydrationReport{key, subkeys, consensus_count, std::move(selected)};
}

APIResult<RehydrationReport> rehydrate_required_subkeys(StorageManager& storage_manager, const OpaqueRecordKey& key,
                                                        const ValueSubkeyRangeSet& subkeys, uint64_t consensus_count,
                                                        const SafetySelection& safety_selection,
                                                        const InspectResult& local,
                                                        const OutboundInspectResult& network) {
  ValueSubkeyRangeSet selected = select_rehydration_subkeys(local, &network, consensus_count);
  queue_subkeys(storage_manager, key, selected, safety_selection);
  const std::string record = "record=" + key.to_string() + " local_subkeys=" + local.subkeys.debug_text();
  if (selected.empty())
    debug(storage_manager, "Record did not need rehydrating: " + record);
  else
    debug(storage_manager, "Record rehydrating: " + record + " rehydrated=" + selected.debug_text());

  APIResult<bool> recorded = record_network_result(storage_manager, key, network);
  if (!recorded) return err(std::move(recorded.error()));
  if (!*recorded) debug(storage_manager, "record was rehydrated but was deleted locally: " + key.to_string());
  return RehydrationReport{key, subkeys, consensus_count, std::move(selected)};
}

Awaitable<APIResult<RehydrationReport>> rehydrate_record(std::shared_ptr<StorageManager> storage_manager,
                                                         OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                         uint64_t consensus_count, StopToken stop,
                                                         RehydrationInspect inspect) {
  StorageManager& sm = *storage_manager;
  auto entered = sm.startup_lock().enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  std::optional<LocalRecordStore> store = sm.local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());

  debug(sm, "Checking for record rehydration: " + key.to_string() + " " + subkeys.debug_text() + " @ consensus " +
                std::to_string(consensus_count));
  const ValueSubkeyRangeSet effective = subkeys.empty() ? ValueSubkeyRangeSet::full() : subkeys;

  APIResult<std::optional<TransactionMembership>> membership = store->transaction_membership_of(key);
  if (!membership) co_return err(std::move(membership.error()));
  if (*membership) {
    auto rehydrating = rehydrate_transaction_set_route(storage_manager, key, std::move(**membership), std::move(stop),
                                                       consensus_count);
    APIResult<ValueSubkeyRangeSet> written = co_await std::move(rehydrating);
    if (!written) co_return err(std::move(written.error()));
    co_return RehydrationReport{key, effective, consensus_count, std::move(*written)};
  }

  // The direct route, under the record's peek lock to its end.
  auto peeking = sm.record_lock_table().peek_lock(key);
  const StorageManagerRecordLockTable::PeekGuard peek = co_await std::move(peeking);

  struct Found {
    bool in_transaction = false;
    std::optional<SafetySelection> opened_safety;
  };
  const Found found = sm.with_inner([&](const StorageManagerInner& inner) {
    Found f;
    f.in_transaction = inner.outbound_transaction_manager.transaction_handle_for_record(key).has_value();
    if (const auto it = inner.opened_records.find(key); it != inner.opened_records.end())
      f.opened_safety = it->second.safety_selection;
    return f;
  });
  if (found.in_transaction) co_return err(LumerkAPIError::try_again("not rehydrating while records is in transaction"));
  std::optional<SafetySelection> safety_selection = found.opened_safety;
  if (!safety_selection) {
    APIResult<std::optional<SafetySelection>> stored = store->safety_selection_of(key);
    if (!stored) co_return err(std::move(stored.error()));
    if (!*stored) co_return err(LumerkAPIError::key_not_found(key));
    safety_selection = std::move(*stored);
  }

  InspectResult local;
  {
    auto store_peeking =
        timed_lock_wait(store->shared_settings(), log_inspect_record_lock, store->record_lock_table().peek_lock(key));
    const auto store_peek = co_await std::move(store_peeking);
    APIResult<std::optional<std::optional<InspectResult>>> inspected =
        store->inspect_local(sm.registry(), key, effective, true);
    if (!inspected) co_return err(std::move(inspected.error()));
    if (*inspected && **inspected) local = std::move(***inspected);
  }

  if (!sm.is_online()) co_return err(LumerkAPIError::try_again("offline, try again later"));

  const InspectResult held = local.with_values_only();
  if (!inspect) inspect = inspect_for_set;
  auto inspecting = inspect(storage_manager, key, held.subkeys, *safety_selection);
  APIResult<OutboundInspectResult> network = co_await std::move(inspecting);
  if (!network) co_return err(std::move(network.error()));

  APIResult<bool> recorded = record_network_result(sm, key, *network);
  if (!recorded) co_return err(std::move(recorded.error()));
  if (!*recorded)
    co_return err(LumerkAPIError::internal("record was locked for inspect but is now missing: " + key.to_string()));

  if (network->inspect_result.subkeys.empty() || !network->inspect_result.opt_descriptor)
    co_return rehydrate_all_subkeys(sm, key, effective, consensus_count, *safety_selection, held);
  co_return rehydrate_required_subkeys(sm, key, effective, consensus_count, *safety_selection, held, *network);
}

}  // namespace lumerk
