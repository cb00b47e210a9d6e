// Inspecting an opened record: the local store's sequence numbers, then,
// for a network scope, the InspectValue fanout seeded by scope, with the
// answering nodes recorded in the local record and both views merged into
// one report.
//
// Lock order: the startup lock (shared), then the record's peek lock in
// the storage manager's table, then the local store's own peek of the
// record in its table; `inner` only for short sections between awaits.
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/storage_manager/inspect_offline_subkeys.h"
#include "lumerk_core/storage_manager/inspect_record/outbound_inspect_value.h"
#include "lumerk_core/storage_manager/record_store/record_store_lock_wait.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

namespace {

constexpr TimestampDuration kInspectPeekLockLimit = 200'000;

struct OpenedForInspect {
  SafetySelection safety_selection;
  ValueSubkeyRangeSet offline_subkeys;
};

}  // namespace

Awaitable<APIResult<RecordReport>> StorageManager::inspect_record(RecordKey record_key, ValueSubkeyRangeSet subkeys,
                                                                  InspectScope scope) const {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);
  if (subkeys.empty()) subkeys = ValueSubkeyRangeSet::full();

  std::optional<StorageManagerRecordLockTable::PeekGuard> peek;
  if (scope != InspectScope::Local) {
    DurationLimitLog limit_log = [this](std::string message) {
      log(log::Level::Debug, "StorageManager::inspect_record lock: " + message);
    };
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto waiting = with_duration_limit(record_lock_table_.peek_lock(key), kInspectPeekLockLimit, std::move(limit_log));
    peek.emplace(co_await std::move(waiting));
  }

  std::vector<std::string> debug_lines;
  APIResult<OpenedForInspect> opened = with_inner([&](StorageManagerInner& inner) -> APIResult<OpenedForInspect> {
    const auto found = inner.opened_records.find(key);
    if (found == inner.opened_records.end())
      return err(LumerkAPIError::invalid_argument("record not open", "record_key", key.to_string()));
    const bool in_flight = inner.outbound_transaction_manager.transaction_handle_for_record(key).has_value();
    ValueSubkeyRangeSet offline = inspect_offline_subkeys(
        key, record_lock_table_.purpose_state(key), in_flight, inner.offline_subkey_writes.find(key), subkeys,
        [&](std::string line) { debug_lines.push_back(std::move(line)); });
    return OpenedForInspect{found->second.safety_selection, std::move(offline)};
  });
  for (std::string& line : debug_lines) log(log::Level::Debug, std::move(line));
  if (!opened) co_return err(std::move(opened.error()));

  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  InspectResult local;
  {
    auto store_peeking =
        timed_lock_wait(store->shared_settings(), log_inspect_record_lock, store->record_lock_table().peek_lock(key));
    const auto store_peek = co_await std::move(store_peeking);
    APIResult<std::optional<std::optional<InspectResult>>> inspected =
        store->inspect_local(registry(), key, subkeys, true);
    if (!inspected) co_return err(std::move(inspected.error()));
    if (*inspected && **inspected) local = std::move(***inspected);
  }

  if (scope == InspectScope::Local) {
    std::vector<std::optional<ValueSeqNum>> network(local.seqs.size());
    APIResult<RecordReport> report = check_inspect_result(std::move(local.subkeys), std::move(opened->offline_subkeys),
                                                          std::move(local.seqs), std::move(network));
    if (!report) log(log::Level::Error, "invalid record report generated: " + report.error().to_string());
    co_return report;
  }

  if (!is_online()) co_return err(LumerkAPIError::try_again("offline, try again later"));

  if (scope == InspectScope::SeededSet)
    for (std::optional<ValueSeqNum>& seq : local.seqs) seq = advance_seeded_seq(seq);

  const bool seeded = scope == InspectScope::SeededGet || scope == InspectScope::SeededSet;
  const bool use_set_parameters = scope == InspectScope::FreshSet || scope == InspectScope::SeededSet;
  InspectResult seed = seeded ? local : InspectResult{};
  auto self = std::static_pointer_cast<const StorageManager>(shared_from_this());
  auto fanning = outbound_inspect_value(std::move(self), key, subkeys, opened->safety_selection, std::move(seed),
                                        use_set_parameters);
  APIResult<OutboundInspectResult> fanned = co_await std::move(fanning);
  if (!fanned) co_return err(std::move(fanned.error()));
  InspectResult& network = fanned->inspect_result;

  std::vector<SubkeysFanoutResult> per_subkey;
  per_subkey.reserve(fanned->subkey_fanout_results.size());
  {
    auto result = fanned->subkey_fanout_results.begin();
    for (const auto& [first, last] : network.subkeys.ranges()) {
      for (uint64_t subkey = first; subkey <= last && result != fanned->subkey_fanout_results.end(); ++subkey, ++result)
        per_subkey.emplace_back(ValueSubkeyRangeSet::single(static_cast<uint32_t>(subkey)), *result);
    }
  }
  APIResult<bool> applied = apply_fanout_results(key, per_subkey, false, internal_config().network.dht.consensus_width);
  if (!applied) co_return err(std::move(applied.error()));
  if (!*applied)
    co_return err(LumerkAPIError::internal("record was locked for inspect but is now missing: " + key.to_string()));

  if (network.subkeys.empty()) {
    std::vector<std::optional<ValueSeqNum>> none(local.seqs.size());
    co_return check_inspect_result(std::move(local.subkeys), std::move(opened->offline_subkeys), std::move(local.seqs),
                                   std::move(none));
  }
  co_return check_inspect_result(std::move(network.subkeys), std::move(opened->offline_subkeys), std::move(local.seqs),
                                 std::move(network.seqs));
}

}  // namespace lumerk
