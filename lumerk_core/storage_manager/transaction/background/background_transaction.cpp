// One background run's preparation (gate, probe, member checks, temporary
// opens, begin), its teardown, and the clean-up of a run let go half-way.
#include "lumerk_core/storage_manager/transaction/background/background_transaction.h"

#include <map>
#include <string>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/transaction/begin/begin_transaction.h"
#include "lumerk_core/storage_manager/transaction/rollback/rollback_transaction.h"
#include "lumerk_core/storage_manager/transaction/rollback/transaction_rollback.h"

namespace lumerk {

namespace {

using StoredMembership = APIResult<std::optional<std::optional<TransactionMembership>>>;

void log_background(const StorageManager& storage_manager, std::string message) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, storage_manager.registry().log_key(), std::move(message));
}

OpaqueRecordKey opaque_of(const RecordKey& record_key) {
  return OpaqueRecordKey(record_key.kind(), record_key.value().key);
}

// A run's transaction that outlived its run: rolled back and dropped once
// its records are free, inside a start-up lock entry of its own.
Awaitable<void> abandoned_run_rollback(LumerkComponentRegistry registry, OutboundTransactionHandle handle) {
  std::shared_ptr<StorageManager> storage_manager = registry.lookup<StorageManager>();
  if (!storage_manager) co_return;
  auto entered = storage_manager->startup_lock().enter();
  if (!entered) co_return;
  auto rolling_back =
      rollback_transaction_entered(storage_manager, *entered, handle, RollbackFailurePolicy::DropLocally);
  APIResult<void> rolled = co_await std::move(rolling_back);
  if (!rolled)
    log_background(*storage_manager, std::string(kBackgroundTeardownFailedPrefix) + rolled.error().to_string());
}

}  // namespace

BackgroundTransactionRun::BackgroundTransactionRun(StartupLockEnterGuard entered,
                                                   std::shared_ptr<StorageManager> storage_manager)
    : entered_(std::move(entered)), storage_manager_(std::move(storage_manager)) {}

BackgroundTransactionRun::BackgroundTransactionRun(BackgroundTransactionRun&& other) noexcept
    : entered_(std::exchange(other.entered_, std::nullopt)),
      storage_manager_(std::move(other.storage_manager_)),
      temporary_opens_(std::exchange(other.temporary_opens_, {})),
      record_keys_(std::move(other.record_keys_)),
      handle_(std::exchange(other.handle_, std::nullopt)),
      torn_down_(other.torn_down_) {}

BackgroundTransactionRun::~BackgroundTransactionRun() {
  if (!storage_manager_) return;
  if (handle_ && !torn_down_) abandon_transaction();
  remove_temporary_opens();
}

void BackgroundTransactionRun::remove_temporary_opens() {
  if (temporary_opens_.empty()) return;
  storage_manager_->with_inner([&](StorageManagerInner& inner) {
    for (const auto& [key, made] : temporary_opens_) {
      // An open of the record by someone else since then stays.
      const auto it = inner.opened_records.find(key);
      if (it != inner.opened_records.end() && it->second == made) inner.opened_records.erase(it);
    }
  });
  temporary_opens_.clear();
}

void BackgroundTransactionRun::abandon_transaction() {
  StorageManager& sm = *storage_manager_;
  const OutboundTransactionHandle handle = *handle_;
  const std::optional<std::vector<OpaqueRecordKey>> keys = sm.with_inner([&](const StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.transaction_record_keys(handle);
  });
  if (!keys) return;
  log_background(sm, "background transaction abandoned, rolling back: " + handle.to_string());
  std::optional<std::vector<StorageManagerRecordLock>> locks =
      sm.record_lock_table().try_lock_records(*keys, StorageManagerLockPurpose::TransactRollback);
  if (locks) {
    // Dropped now; its Rollbacks go out on the background processor,
    // which keeps the records locked until they are done.
    rollback_guard_locked_failure(sm, std::make_shared<const std::vector<StorageManagerRecordLock>>(std::move(*locks)),
                                  handle);
    return;
  }
  (void)sm.background_operation_processor().add_future(abandoned_run_rollback(sm.registry(), handle));
}

Awaitable<void> BackgroundTransactionRun::teardown(bool committed) {
  torn_down_ = true;
  if (committed || !handle_) co_return;
  auto rolling_back =
      rollback_transaction_entered(storage_manager_, *entered_, *handle_, RollbackFailurePolicy::DropLocally);
  APIResult<void> rolled = co_await std::move(rolling_back);
  if (!rolled)
    log_background(*storage_manager_, std::string(kBackgroundTeardownFailedPrefix) + rolled.error().to_string());
}

Awaitable<APIResult<BackgroundTransactionRun>> prepare_background_transaction(
    std::shared_ptr<StorageManager> storage_manager, TransactionMembership membership, RecordKey triggering) {
  StorageManager& sm = *storage_manager;
  auto entered = sm.startup_lock().enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  if (!sm.foreground_is_idle()) co_return err(LumerkAPIError::try_again(std::string(kBackgroundDeferredText)));
  std::optional<LocalRecordStore> store = sm.local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());

  const std::vector<OpaqueRecordKey>& members = membership.record_set;
  std::optional<std::vector<StorageManagerRecordLockTable::PeekGuard>> peeks =
      sm.record_lock_table().peek_lock_set(members);
  if (!peeks) co_return err(LumerkAPIError::try_again(std::string(kBackgroundPeekContendedText)));

  // The local store is read before `inner` is taken (the two are never
  // held together); the answers are used in the order of the checks.
  const OpaqueRecordKey triggering_key = opaque_of(triggering);
  const APIResult<std::optional<SafetySelection>> stored_safety = store->safety_selection_of(triggering_key);
  std::vector<StoredMembership> stored;
  stored.reserve(members.size());
  for (const OpaqueRecordKey& key : members)
    stored.push_back(store->with_record_mut(
        key, [](const Record<LocalRecordDetail>& r) { return r.detail.transaction_membership; }));

  BackgroundTransactionRun run(std::move(*entered), storage_manager);
  std::map<OpaqueRecordKey, KeyPair> signers;
  APIResult<void> prepared = sm.with_inner([&](StorageManagerInner& inner) -> APIResult<void> {
    std::optional<SafetySelection> safety;
    if (const auto it = inner.opened_records.find(triggering_key); it != inner.opened_records.end()) {
      safety = it->second.safety_selection;
    } else {
      if (!stored_safety) return err(stored_safety.error());
      if (!*stored_safety) return err(LumerkAPIError::generic("triggering record missing for background transaction"));
      safety = **stored_safety;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      const OpaqueRecordKey& key = members[i];
      if (inner.outbound_transaction_manager.transaction_handle_for_record(key))
        return err(LumerkAPIError::try_again(std::string(kBackgroundMemberBusyPrefix) + key.to_string()));
      if (!stored[i]) return err(stored[i].error());
      if (!*stored[i])
        return err(LumerkAPIError::generic("background transaction member has no local record: " + key.to_string()));
      if (!**stored[i])
        return err(LumerkAPIError::generic("background transaction member has no stored operation signer: " +
                                           key.to_string()));
      signers.insert_or_assign(key, (***stored[i]).operation_signer);
      if (const auto it = inner.opened_records.find(key); it != inner.opened_records.end()) {
        run.record_keys_.emplace_back(key.kind(), BareRecordKey{key.value(), it->second.encryption_key});
        continue;
      }
      OpenedRecord made{std::nullopt, *safety, std::nullopt};
      inner.opened_records.emplace(key, made);
      run.temporary_opens_.emplace_back(key, std::move(made));
      run.record_keys_.emplace_back(key.kind(), BareRecordKey{key.value(), std::nullopt});
    }
    return {};
  });
  if (!prepared) co_return err(std::move(prepared.error()));

  BackgroundTransactionArgs args{std::move(*peeks), std::move(signers)};
  auto beginning = begin_transaction(storage_manager, run.record_keys_, std::move(args), std::nullopt);
  APIResult<OutboundTransactionHandle> begun = co_await std::move(beginning);
  if (!begun) co_return err(std::move(begun.error()));
  run.handle_ = *begun;
  co_return std::move(run);
}

}  // namespace lumerk
