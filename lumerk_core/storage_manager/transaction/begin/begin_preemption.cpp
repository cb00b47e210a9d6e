// The foreground begin's contention step: the scan for open transactions
// on its records and the rollback and drop of the background ones, under
// the locks of all their records.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/transaction/begin/begin_transaction.h"
#include "lumerk_core/storage_manager/transaction/rollback/transaction_rollback.h"

namespace lumerk {

namespace {

constexpr std::string_view kContentionFacility = "network_result";

void log_preemption(const StorageManager& storage_manager, std::string message) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, storage_manager.registry().log_key(), std::move(message));
}
void log_contention(const StorageManager& storage_manager, std::string message) {
  core_log(log::Level::Debug, kContentionFacility, storage_manager.registry().log_key(), std::move(message));
}

// What the scan found: a foreground holder stops the begin; otherwise the
// background transactions to pre-empt and their records outside the
// begin's own.
struct HolderScan {
  std::optional<OpaqueRecordKey> foreground_held;
  std::vector<OutboundTransactionHandle> preempt;
  std::vector<OpaqueRecordKey> other_records;
};

HolderScan scan_holders(const OutboundTransactionManager& manager, const std::vector<OpaqueRecordKey>& keys) {
  HolderScan scan;
  std::set<OpaqueRecordKey> others;
  for (const OpaqueRecordKey& key : keys) {
    const std::optional<OutboundTransactionHandle> handle = manager.transaction_handle_for_record(key);
    if (!handle) continue;
    const std::optional<OutboundTransactionKind> kind = manager.transaction_kind(*handle);
    if (!kind) continue;
    if (*kind == OutboundTransactionKind::Foreground) {
      scan.foreground_held = key;
      return scan;
    }
    if (std::find(scan.preempt.begin(), scan.preempt.end(), *handle) != scan.preempt.end()) continue;
    scan.preempt.push_back(*handle);
    for (OpaqueRecordKey& record : manager.transaction_record_keys(*handle).value_or(std::vector<OpaqueRecordKey>{}))
      if (std::find(keys.begin(), keys.end(), record) == keys.end()) others.insert(std::move(record));
  }
  scan.other_records.assign(others.begin(), others.end());
  return scan;
}

}  // namespace

std::string record_keys_text(const std::vector<OpaqueRecordKey>& keys) {
  std::string out;
  for (const OpaqueRecordKey& key : keys) {
    if (!out.empty()) out += ", ";
    out += key.to_string();
  }
  return out;
}

Awaitable<APIResult<void>> preempt_background_holders(std::shared_ptr<StorageManager> storage_manager,
                                                      std::vector<OpaqueRecordKey> keys) {
  const HolderScan scan = storage_manager->with_inner(
      [&](const StorageManagerInner& inner) { return scan_holders(inner.outbound_transaction_manager, keys); });
  if (scan.foreground_held) {
    log_contention(*storage_manager, "transaction begin contended on record " + scan.foreground_held->to_string() +
                                         " (foreground holder)");
    co_return err(LumerkAPIError::try_again("transaction begin contended"));
  }
  if (scan.preempt.empty()) co_return APIResult<void>{};

  // The rollback and the drop need every record of the transaction
  // locked; the begin already holds its own. Tried only: a record busy
  // elsewhere leaves every transaction as it is.
  std::optional<std::vector<StorageManagerRecordLock>> others;
  if (!scan.other_records.empty()) {
    others = storage_manager->record_lock_table().try_lock_records(scan.other_records,
                                                                   StorageManagerLockPurpose::TransactRollback);
    if (!others) {
      log_contention(*storage_manager, "transaction begin contended on records: [" +
                                           record_keys_text(scan.other_records) + "] (background holder busy)");
      co_return err(LumerkAPIError::try_again("transaction begin contended"));
    }
  }
  for (const OutboundTransactionHandle handle : scan.preempt) {
    log_preemption(*storage_manager, "pre-empting background transaction for foreground begin: " + handle.to_string());
    auto rolling_back = rollback_transaction_locked(storage_manager, handle);
    APIResult<void> rolled = co_await std::move(rolling_back);
    if (!rolled)
      log_preemption(*storage_manager, "pre-empted transaction rollback failed: " + rolled.error().to_string());
    auto dropping = drop_transaction_locked(storage_manager, handle);
    co_await std::move(dropping);
  }
  co_return APIResult<void>{};
}

}  // namespace lumerk
