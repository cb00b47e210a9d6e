// The change inspection of a watched record that is a member of a
// transaction set: a first look with inspect_record outside any
// transaction, then, only when the network holds something newer than
// both the local copy and what the watch reported already, a background
// transaction over the set in which the record's sequence numbers and
// values are read as the transaction sees them.
//
// Locks: none of its own. transaction_get takes its subkey's
// `TransactGet` lock and lets it go before the report waits for the
// record's `Watch` lock; the background run's start-up lock entry covers
// the whole of it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/transaction/background/background_transaction.h"
#include "lumerk_core/storage_manager/change_inspection/change_inspection_task.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_values.h"

namespace lumerk {

namespace {

void log_transactional_inspection(const StorageManager& storage_manager, std::string_view prefix,
                                  const LumerkAPIError& error) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, storage_manager.registry().log_key(),
           std::string(prefix) + error.to_string());
}

}  // namespace

RecordReport above_reported_seqs(const StorageManager& storage_manager, const OpaqueRecordKey& key,
                                 RecordReport report) {
  storage_manager.with_inner([&](const StorageManagerInner& inner) {
    const OutboundWatch* watch = inner.outbound_watch_manager.watch(key);
    if (!watch || !watch->state) return;
    const std::map<uint32_t, std::optional<ValueSeqNum>>& reported = watch->state->last_reported_subkey_seqs();
    std::size_t at = 0;
    for (const auto& [first, last] : report.subkeys.ranges()) {
      for (uint64_t subkey = first; subkey <= last && at < report.local_seqs.size(); ++subkey, ++at) {
        const auto it = reported.find(static_cast<uint32_t>(subkey));
        if (it == reported.end() || !it->second || *it->second == kNoValueSeqNum) continue;
        std::optional<ValueSeqNum>& local = report.local_seqs[at];
        if (!local || *it->second > *local) local = *it->second;
      }
    }
  });
  return report;
}

Awaitable<void> inspect_for_changes_transactional(std::shared_ptr<StorageManager> storage_manager,
                                                  OutboundTransactionHandle handle, RecordKey record_key,
                                                  ValueSubkeyRangeSet subkeys) {
  StorageManager& sm = *storage_manager;
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);
  APIResult<RecordReport> report =
      inspect_transaction_record(sm, handle, key, std::move(subkeys), InspectScope::FreshGet);
  if (!report) {
    log_transactional_inspection(sm, "Failed to inspect record for changes (transactional): ", report.error());
    co_return;
  }

  auto choosing = choose_change_inspection_report(above_reported_seqs(sm, key, std::move(*report)),
                                                  [storage_manager, handle, &record_key](uint32_t subkey) {
                                                    return transaction_get(storage_manager, handle, record_key, subkey);
                                                  });
  APIResult<std::optional<ChangeInspectionChoice>> chosen = co_await std::move(choosing);
  if (!chosen) {
    log_transactional_inspection(sm, "Failed to get changed record (transactional): ", chosen.error());
    co_return;
  }
  if (!*chosen) co_return;
  auto reporting = sm.change_inspect_report(std::move((*chosen)->value), record_key, key, std::move((*chosen)->subkeys),
                                            (*chosen)->subkey, true);
  co_await std::move(reporting);
}

Awaitable<APIResult<void>> background_transaction_change_inspection(std::shared_ptr<StorageManager> storage_manager,
                                                                    TransactionMembership membership,
                                                                    RecordKey record_key, ValueSubkeyRangeSet subkeys) {
  // Nothing newer anywhere: no transaction is begun for it.
  auto inspecting = storage_manager->inspect_record(record_key, subkeys, InspectScope::FreshGet);
  APIResult<RecordReport> report = co_await std::move(inspecting);
  if (!report) co_return err(std::move(report.error()));
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);
  if (above_reported_seqs(*storage_manager, key, std::move(*report)).changed_subkeys().empty())
    co_return APIResult<void>{};

  BackgroundAction<void> action = [storage_manager, record_key, subkeys](
                                      std::vector<RecordKey>,
                                      OutboundTransactionHandle handle) -> Awaitable<BackgroundActionResult<void>> {
    auto inspecting = inspect_for_changes_transactional(storage_manager, handle, record_key, subkeys);
    co_await std::move(inspecting);
    co_return BackgroundActionResult<void>{{}, false};
  };
  auto running = background_transaction<void>(std::move(storage_manager), std::move(membership), std::move(record_key),
                                              std::move(action));
  co_return co_await std::move(running);
}

}  // namespace lumerk
