#include "lumerk_core/storage_manager/change_inspection/change_inspection_task.h"

#include <limits>
#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

namespace {

void log_inspection_line(const StorageManager& storage_manager, std::string message) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, storage_manager.registry().log_key(), std::move(message));
}

}  // namespace

Timestamp change_inspection_retry_ts(Timestamp now) {
  return now > std::numeric_limits<Timestamp>::max() - kChangeInspectionRetryDelayUs
             ? std::numeric_limits<Timestamp>::max()
             : now + kChangeInspectionRetryDelayUs;
}

Awaitable<void> plain_change_inspection_task(LumerkComponentRegistry registry, RecordKey record_key,
                                             OpaqueRecordKey key, ValueSubkeyRangeSet subkeys) {
  std::shared_ptr<StorageManager> storage_manager = registry_component<StorageManager>(registry);
  auto inspecting = storage_manager->inspect_for_changes(record_key, subkeys);
  APIResult<void> inspected = co_await std::move(inspecting);
  if (inspected) co_return;
  retry_failed_change_inspection(*storage_manager, std::move(record_key), key, std::move(subkeys), inspected.error(),
                                 monotonic_timestamp());
}

void retry_failed_change_inspection(const StorageManager& storage_manager, RecordKey record_key,
                                    const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys,
                                    const LumerkAPIError& error, Timestamp now) {
  log_inspection_line(storage_manager, "Failed to inspect record for changes, will retry: " + error.to_string());
  const Timestamp not_before = change_inspection_retry_ts(now);
  storage_manager.with_inner([&](StorageManagerInner& inner) {
    OutboundWatchManager& manager = inner.outbound_watch_manager;
    if (!manager.watch(key)) return;
    manager.enqueue_change_inspect(std::move(record_key), std::move(subkeys), not_before);
  });
}

Awaitable<void> transactional_change_inspection_task(LumerkComponentRegistry registry, RecordKey record_key,
                                                     OpaqueRecordKey, ValueSubkeyRangeSet subkeys,
                                                     TransactionMembership membership) {
  std::shared_ptr<StorageManager> storage_manager = registry_component<StorageManager>(registry);
  auto inspecting =
      background_transaction_change_inspection(storage_manager, std::move(membership), record_key, subkeys);
  APIResult<void> inspected = co_await std::move(inspecting);
  if (inspected) co_return;
  handle_transactional_inspection_failure(*storage_manager, std::move(record_key), std::move(subkeys),
                                          inspected.error(), monotonic_timestamp());
}

void handle_transactional_inspection_failure(const StorageManager& storage_manager, RecordKey record_key,
                                             ValueSubkeyRangeSet subkeys, const LumerkAPIError& error, Timestamp now) {
  if (error.variant() != LumerkAPIError::Variant::TryAgain) {
    log_inspection_line(storage_manager, "transactional change inspection failed: " + error.to_string());
    return;
  }
  const Timestamp not_before = change_inspection_retry_ts(now);
  storage_manager.with_inner([&](StorageManagerInner& inner) {
    inner.outbound_watch_manager.enqueue_change_inspect(std::move(record_key), std::move(subkeys), not_before);
  });
}

}  // namespace lumerk
