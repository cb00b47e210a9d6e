// The commands on an inbound transaction on the remote record store: the
// locked steps of get, set, end, rollback and commit, and the store's
// operations that lock the record for them.
#include <optional>
#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_lock_wait.h"

namespace lumerk {

namespace {

using TxCommandResult = InboundTransactCommandResult;

TxCommandResult tx_invalid() { return TxCommandResult{TxCommandResult::Invalid{}}; }
TxCommandResult tx_invalid_arguments() { return TxCommandResult{TxCommandResult::InvalidArguments{}}; }
TxCommandResult tx_valid(Timestamp expiration, std::optional<uint32_t> opt_subkey = std::nullopt,
                         std::shared_ptr<const SignedValueData> opt_value = nullptr) {
  return TxCommandResult{TxCommandResult::Valid{std::nullopt, opt_subkey, expiration, std::move(opt_value)}};
}

void tx_log_debug(const RecordStoreSettings& settings, std::string text) {
  core_log(log::Level::Debug, "stor", settings.log_key, [&] { return std::move(text); });
}

// The strict and the lenient removal of a refused transaction: a failing
// removal is logged and does not change the command's outcome.
void tx_discard_strict(InboundTransactions& table, InboundTransactionId id, const RecordStoreSettings& settings) {
  if (auto dropped = table.drop_transaction(id); !dropped)
    core_log(log::Level::Error, "stor", settings.log_key, dropped.error().to_string());
}
void tx_discard_lenient(InboundTransactions& table, InboundTransactionId id, const RecordStoreSettings& settings) {
  if (auto dropped = table.try_drop_transaction(id); !dropped)
    core_log(log::Level::Error, "stor", settings.log_key, dropped.error().to_string());
}

Timestamp tx_extend(InboundTransaction& transaction, const RecordStoreSettings& settings) {
  transaction.expiration = inbound_transaction_expiration(settings.limits.transaction_timeout);
  return transaction.expiration;
}

// The subkey's value in the begin snapshot: null for no snapshot or an
// empty slot; InvalidArgument "subkey out of range" past its end.
APIResult<std::shared_ptr<const SignedValueData>> tx_snapshot_value(const InboundTransaction& transaction,
                                                                    uint32_t subkey) {
  if (!transaction.opt_snapshot) return std::shared_ptr<const SignedValueData>();
  const auto& slots = transaction.opt_snapshot->all_value_data;
  if (subkey >= slots.size())
    return err(LumerkAPIError::invalid_argument("subkey out of range", "subkey", std::to_string(subkey)));
  const auto& slot = slots[subkey];
  return slot ? (*slot)->signed_value_data : std::shared_ptr<const SignedValueData>();
}

// Whether `subkey` lies within the transaction's descriptor's schema.
APIResult<bool> tx_subkey_in_range(const InboundTransaction& transaction, uint32_t subkey) {
  auto schema = DHTSchema::decode(transaction.descriptor->schema_data);
  if (!schema) return err(std::move(schema.error()));
  return uint64_t{subkey} < schema->subkey_count();
}

InboundTransaction* tx_find_transaction(InboundTransactions& table, const OpaqueRecordKey& record_key,
                                        InboundTransactionId id) {
  InboundTransactionList* list = table.record_transactions_get(record_key);
  return list ? list->find(id) : nullptr;
}

std::string tx_end_lock_text(const LumerkAPIError& error) { return "end failed: " + error.to_string(); }

}  // namespace

// --- the locked steps

template <class Detail>
APIResult<InboundTransactCommandResult> RecordStoreInner<Detail>::inbound_transaction_get(
    const OpaqueRecordKey& record_key, InboundTransactionId transaction_id,
    std::optional<uint32_t> opt_subkey) requires std::is_same_v<Detail, RemoteRecordDetail> {
  const RecordStoreSettings& settings = record_index.settings();
  InboundTransaction* transaction = tx_find_transaction(inbound_transactions, record_key, transaction_id);
  if (transaction == nullptr) return tx_invalid();
  std::shared_ptr<const SignedValueData> value;
  if (opt_subkey) {
    auto in_range = tx_subkey_in_range(*transaction, *opt_subkey);
    if (!in_range) return err(std::move(in_range.error()));
    if (!*in_range) {
      tx_discard_strict(inbound_transactions, transaction_id, settings);
      return tx_invalid_arguments();
    }
    auto begin_value = tx_snapshot_value(*transaction, *opt_subkey);
    if (!begin_value) return err(std::move(begin_value.error()));
    value = std::move(*begin_value);
  }
  return tx_valid(tx_extend(*transaction, settings), opt_subkey, std::move(value));
}

template <class Detail>
std::shared_ptr<const SignedValueDescriptor> RecordStoreInner<Detail>::inbound_transaction_descriptor(
    const OpaqueRecordKey& record_key,
    InboundTransactionId transaction_id) const requires std::is_same_v<Detail, RemoteRecordDetail> {
  const InboundTransactionList* list = inbound_transactions.record_transactions_get(record_key);
  const InboundTransaction* transaction = list ? list->find(transaction_id) : nullptr;
  if (transaction == nullptr || list->lock == transaction_id) return nullptr;
  return transaction->descriptor;
}

template <class Detail>
APIResult<InboundTransactCommandResult> RecordStoreInner<Detail>::inbound_transaction_set(
    const OpaqueRecordKey& record_key, InboundTransactionId transaction_id, uint32_t subkey,
    std::shared_ptr<const SignedValueData> value,
    bool value_checked) requires std::is_same_v<Detail, RemoteRecordDetail> {
  const RecordStoreSettings& settings = record_index.settings();
  InboundTransactionList* list = inbound_transactions.record_transactions_get(record_key);
  if (list == nullptr) return tx_invalid();
  if (list->lock == transaction_id) {
    tx_discard_strict(inbound_transactions, transaction_id, settings);
    tx_log_debug(settings, "set after end");
    return tx_invalid();
  }
  InboundTransaction* transaction = list->find(transaction_id);
  if (transaction == nullptr) return tx_invalid();
  auto in_range = tx_subkey_in_range(*transaction, subkey);
  if (!in_range) return err(std::move(in_range.error()));
  if (!*in_range) {
    tx_discard_strict(inbound_transactions, transaction_id, settings);
    return tx_invalid_arguments();
  }
  auto old_value = tx_snapshot_value(*transaction, subkey);
  if (!old_value) return err(std::move(old_value.error()));
  // A value that is not the owner's or an allowed writer's for this
  // subkey, or that is too big, would be committed as it is: refused.
  if (!value_checked) {
    tx_discard_strict(inbound_transactions, transaction_id, settings);
    tx_log_debug(settings, "set value failed validation");
    return tx_invalid_arguments();
  }

  // Compared with the begin snapshot only, never with a staged value.
  const std::optional<ValueSeqNum> new_seq = value->value_data.seq();  // none: the all-ones number
  const std::optional<ValueSeqNum> old_seq = *old_value ? (*old_value)->value_data.seq() : std::optional<ValueSeqNum>();
  const bool accepted = new_seq && (!*old_value || !old_seq || *new_seq > *old_seq);
  std::shared_ptr<const SignedValueData> returned;
  if (accepted) {
    transaction->set_changed_subkey(subkey, std::move(value));
  } else {
    transaction->clear_changed_subkey(subkey);
    returned = std::move(*old_value);
  }
  return tx_valid(tx_extend(*transaction, settings), subkey, std::move(returned));
}

template <class Detail>
APIResult<InboundTransactionEndStage> RecordStoreInner<Detail>::end_inbound_transaction(
    const OpaqueRecordKey& record_key,
    InboundTransactionId transaction_id) requires std::is_same_v<Detail, RemoteRecordDetail> {
  using Stage = InboundTransactionEndStage;
  const RecordStoreSettings& settings = record_index.settings();
  InboundTransactionList* list = inbound_transactions.record_transactions_get(record_key);
  InboundTransaction* transaction = list ? list->find(transaction_id) : nullptr;
  if (transaction == nullptr) return Stage{Stage::Finished{tx_invalid()}};
  if (list->lock == transaction_id) {
    tx_log_debug(settings, "transaction ended twice, just extending expiration: id=" + std::to_string(transaction_id));
    return Stage{Stage::Finished{tx_valid(tx_extend(*transaction, settings))}};
  }
  if (transaction->changed_subkeys.empty()) {
    tx_discard_strict(inbound_transactions, transaction_id, settings);
    return Stage{Stage::Finished{tx_valid(0)}};
  }
  if (auto locked = list->lock_for(transaction_id); !locked) {
    const std::string text = tx_end_lock_text(locked.error());
    tx_discard_strict(inbound_transactions, transaction_id, settings);
    tx_log_debug(settings, text);
    return Stage{Stage::Finished{tx_invalid()}};
  }
  return Stage{Stage::SnapshotNeeded{record_key, transaction_id, transaction->opt_snapshot}};
}

template <class Detail>
APIResult<InboundTransactCommandResult> RecordStoreInner<Detail>::finish_end_inbound_transaction(
    InboundTransactionEndStage::SnapshotNeeded stage,
    APIResult<std::optional<SharedRecordSnapshot>> fresh) requires std::is_same_v<Detail, RemoteRecordDetail> {
  const RecordStoreSettings& settings = record_index.settings();
  if (!fresh) {
    tx_discard_lenient(inbound_transactions, stage.transaction_id, settings);
    tx_log_debug(settings, "end snapshot failed: " + fresh.error().to_string());
    return tx_invalid();
  }
  InboundTransactionList* list = inbound_transactions.record_transactions_get(stage.record_key);
  if (list == nullptr) return tx_invalid();
  if (inbound_snapshot_seqs(stage.opt_begin_snapshot) != inbound_snapshot_seqs(fresh->value_or(nullptr))) {
    tx_discard_lenient(inbound_transactions, stage.transaction_id, settings);
    tx_log_debug(settings, "end snapshot mismatch");
    return tx_invalid();
  }
  InboundTransaction* transaction = list->find(stage.transaction_id);
  if (transaction == nullptr) return tx_invalid();
  return tx_valid(tx_extend(*transaction, settings));
}

template <class Detail>
APIResult<InboundTransactCommandResult> RecordStoreInner<Detail>::rollback_inbound_transaction(
    const OpaqueRecordKey& record_key,
    InboundTransactionId transaction_id) requires std::is_same_v<Detail, RemoteRecordDetail> {
  const RecordStoreSettings& settings = record_index.settings();
  const auto& ids = inbound_transactions.transaction_id_allocator().all_transaction_ids();
  const auto bound = ids.find(transaction_id);
  if (bound == ids.end() || bound->second != record_key) {
    tx_log_debug(settings, "mismatched transaction id");
    return tx_invalid();
  }
  auto removed = inbound_transactions.try_drop_transaction(transaction_id);
  if (!removed) {
    core_log(log::Level::Error, "stor", settings.log_key, removed.error().to_string());
    return err(std::move(removed.error()));
  }
  if (!*removed) {
    tx_log_debug(settings, "missing transaction id");
    return tx_invalid();
  }
  return tx_valid(0);
}

template <class Detail>
APIResult<InboundTransactionCommitStep> RecordStoreInner<Detail>::commit_inbound_transaction(
    const OpaqueRecordKey& record_key,
    InboundTransactionId transaction_id) requires std::is_same_v<Detail, RemoteRecordDetail> {
  const RecordStoreSettings& settings = record_index.settings();
  InboundTransactionList* list = inbound_transactions.record_transactions_get(record_key);
  if (list == nullptr) return InboundTransactionCommitStep(tx_invalid());
  if (list->lock != transaction_id) {
    // Only a transaction of this record is discarded: an id named with
    // another record's key leaves that transaction alone.
    if (list->find(transaction_id) == nullptr) return InboundTransactionCommitStep(tx_invalid());
    tx_discard_strict(inbound_transactions, transaction_id, settings);
    tx_log_debug(settings, "bad lock state");
    return InboundTransactionCommitStep(tx_invalid());
  }
  const InboundTransaction* transaction = list->find(transaction_id);
  if (transaction == nullptr)
    return err(LumerkAPIError::internal("inbound transaction missing even though it is locked"));
  if (transaction->changed_subkeys.empty()) return err(LumerkAPIError::internal("no changes in locked transaction"));

  InboundTransactionCommitPlan plan;
  plan.values.assign(transaction->changed_subkeys.begin(), transaction->changed_subkeys.end());  // ascending
  if (record_index.record_cache.get_and_touch(RecordTableKey{record_key}) == nullptr) {
    auto created = Record<Detail>::create(monotonic_timestamp(), transaction->descriptor);
    if (!created) return err(std::move(created.error()));
    plan.new_record.emplace(std::move(*created));
  }
  return InboundTransactionCommitStep(std::move(plan));
}

template <class Detail>
APIResult<InboundTransactCommandResult> RecordStoreInner<Detail>::finish_commit_inbound_transaction(
    InboundTransactionId transaction_id) requires std::is_same_v<Detail, RemoteRecordDetail> {
  const RecordStoreSettings& settings = record_index.settings();
  auto removed = inbound_transactions.try_drop_transaction(transaction_id);
  if (!removed) {
    core_log(log::Level::Error, "stor", settings.log_key, removed.error().to_string());
    return err(std::move(removed.error()));
  }
  if (!*removed) {
    tx_log_debug(settings, "missing transaction id");
    return tx_invalid();
  }
  return tx_valid(0);
}

// --- the store's operations. Each runs on a copy of the store handle, so
// the store outlives the operation whoever holds the caller's handle.

namespace {

using TxCommandOutcome = APIResult<InboundTransactCommandResult>;
using TxRecordGuard = RemoteRecordStore::RecordGuard;

// The caller's frame holds `store` and `key` until the lock is given.
Awaitable<TxRecordGuard> tx_lock_for(const RemoteRecordStore& store, const OpaqueRecordKey& key,
                                     RecordStoreLockPurpose purpose, RecordStoreLockWaitEvent event) {
  // A free record is taken at once: no wait, so no limit timer to arm.
  if (std::optional<TxRecordGuard> at_once = store.record_lock_table().try_lock_record(key, purpose))
    co_return std::move(*at_once);
  auto locking = store.record_lock_table().lock_record(key, purpose);
  auto waiting = timed_lock_wait(store.shared_settings(), event, std::move(locking));
  co_return co_await std::move(waiting);
}

Awaitable<TxCommandOutcome> tx_get_in(RemoteRecordStore self, OpaqueRecordKey key, InboundTransactionId id,
                                      std::optional<uint32_t> opt_subkey) {
  auto locking = tx_lock_for(self, key, RecordStoreLockPurpose::TransactGet, log_inbound_transaction_get_lock);
  TxRecordGuard guard = co_await std::move(locking);
  co_return self.with_inner(
      [&](RemoteRecordStore::Inner& inner) { return inner.inbound_transaction_get(key, id, opt_subkey); });
}

Awaitable<TxCommandOutcome> tx_set_in(RemoteRecordStore self, OpaqueRecordKey key, InboundTransactionId id,
                                      uint32_t subkey, std::shared_ptr<const SignedValueData> value,
                                      InboundTransactionValueCheck check) {
  auto locking = tx_lock_for(self, key, RecordStoreLockPurpose::TransactSet, log_inbound_transaction_set_lock);
  TxRecordGuard guard = co_await std::move(locking);
  std::shared_ptr<const SignedValueDescriptor> descriptor = self.with_inner(
      [&](const RemoteRecordStore::Inner& inner) { return inner.inbound_transaction_descriptor(key, id); });
  bool checked = false;
  if (descriptor) {
    // With `inner` released: the check runs on the CPU pool.
    auto checking = check(key, std::move(descriptor), value, subkey);
    checked = co_await std::move(checking);
  }
  co_return self.with_inner([&](RemoteRecordStore::Inner& inner) {
    return inner.inbound_transaction_set(key, id, subkey, std::move(value), checked);
  });
}

Awaitable<TxCommandOutcome> tx_end_in(RemoteRecordStore self, OpaqueRecordKey key, InboundTransactionId id) {
  auto locking = tx_lock_for(self, key, RecordStoreLockPurpose::TransactEnd, log_end_inbound_transaction_lock);
  TxRecordGuard guard = co_await std::move(locking);
  APIResult<InboundTransactionEndStage> stage =
      self.with_inner([&](RemoteRecordStore::Inner& inner) { return inner.end_inbound_transaction(key, id); });
  if (!stage) co_return err(std::move(stage.error()));
  if (auto* finished = std::get_if<InboundTransactionEndStage::Finished>(&stage->value))
    co_return std::move(finished->result);
  auto needed = std::get<InboundTransactionEndStage::SnapshotNeeded>(std::move(stage->value));
  // `inner` released, the record lock kept: nothing changes the record
  // between the two steps.
  auto snapping = self.take_snapshot(needed.record_key);
  APIResult<std::optional<SharedRecordSnapshot>> fresh = co_await std::move(snapping);
  co_return self.with_inner([&](RemoteRecordStore::Inner& inner) {
    return inner.finish_end_inbound_transaction(std::move(needed), std::move(fresh));
  });
}

Awaitable<TxCommandOutcome> tx_rollback_in(RemoteRecordStore self, OpaqueRecordKey key, InboundTransactionId id) {
  auto locking =
      tx_lock_for(self, key, RecordStoreLockPurpose::TransactRollback, log_rollback_inbound_transaction_lock);
  TxRecordGuard guard = co_await std::move(locking);
  co_return self.with_inner(
      [&](RemoteRecordStore::Inner& inner) { return inner.rollback_inbound_transaction(key, id); });
}

Awaitable<TxCommandOutcome> tx_commit_in(RemoteRecordStore self, OpaqueRecordKey key, InboundTransactionId id) {
  auto locking = tx_lock_for(self, key, RecordStoreLockPurpose::TransactCommit, log_commit_inbound_transaction_lock);
  std::vector<TxRecordGuard> guards;
  guards.push_back(co_await std::move(locking));
  APIResult<InboundTransactionCommitStep> step =
      self.with_inner([&](RemoteRecordStore::Inner& inner) { return inner.commit_inbound_transaction(key, id); });
  if (!step) co_return err(std::move(step.error()));
  if (auto* done = std::get_if<InboundTransactCommandResult>(&*step)) co_return std::move(*done);
  auto plan = std::get<InboundTransactionCommitPlan>(std::move(*step));

  // The writes with the held guard, never the store's own locking forms.
  if (plan.new_record) {
    auto creating = self.new_record_locked(key, std::move(*plan.new_record), guards.front());
    if (APIResult<void> created = co_await std::move(creating); !created) co_return err(std::move(created.error()));
  }
  RecordSubkeyWrites writes{RecordTableKey{key}, {}};
  writes.writes.reserve(plan.values.size());
  for (auto& [subkey, value] : plan.values)
    writes.writes.push_back(SubkeyWrite{subkey, std::make_shared<const RecordData>(std::move(value))});
  std::vector<RecordSubkeyWrites> batch;
  batch.push_back(std::move(writes));
  // Deferred: the values join the change log for the periodic flush, as an
  // incoming SetValue's do; the watches are marked once the write holds.
  auto writing = self.set_subkeys_multiple_records_locked(std::move(batch), WatchChangeMode::mark_all(), true, guards);
  if (APIResult<void> written = co_await std::move(writing); !written) {
    core_log(log::Level::Error, "stor", self.settings().log_key,
             "set_subkeys_single_record failed in commit: " + written.error().to_string());
    co_return err(std::move(written.error()));
  }
  co_return self.with_inner(
      [&](RemoteRecordStore::Inner& inner) { return inner.finish_commit_inbound_transaction(id); });
}

}  // namespace

template <class Detail>
Awaitable<APIResult<InboundTransactCommandResult>> RecordStore<Detail>::inbound_transaction_get(
    OpaqueRecordKey record_key, InboundTransactionId transaction_id,
    std::optional<uint32_t> opt_subkey) const requires std::is_same_v<Detail, RemoteRecordDetail> {
  return tx_get_in(*this, std::move(record_key), transaction_id, opt_subkey);
}

template <class Detail>
Awaitable<APIResult<InboundTransactCommandResult>> RecordStore<Detail>::inbound_transaction_set(
    OpaqueRecordKey record_key, InboundTransactionId transaction_id, uint32_t subkey,
    std::shared_ptr<const SignedValueData> value,
    InboundTransactionValueCheck check_value) const requires std::is_same_v<Detail, RemoteRecordDetail> {
  return tx_set_in(*this, std::move(record_key), transaction_id, subkey, std::move(value), std::move(check_value));
}

template <class Detail>
Awaitable<APIResult<InboundTransactCommandResult>> RecordStore<Detail>::end_inbound_transaction(
    OpaqueRecordKey record_key,
    InboundTransactionId transaction_id) const requires std::is_same_v<Detail, RemoteRecordDetail> {
  return tx_end_in(*this, std::move(record_key), transaction_id);
}

template <class Detail>
Awaitable<APIResult<InboundTransactCommandResult>> RecordStore<Detail>::rollback_inbound_transaction(
    OpaqueRecordKey record_key,
    InboundTransactionId transaction_id) const requires std::is_same_v<Detail, RemoteRecordDetail> {
  return tx_rollback_in(*this, std::move(record_key), transaction_id);
}

template <class Detail>
Awaitable<APIResult<InboundTransactCommandResult>> RecordStore<Detail>::commit_inbound_transaction(
    OpaqueRecordKey record_key,
    InboundTransactionId transaction_id) const requires std::is_same_v<Detail, RemoteRecordDetail> {
  return tx_commit_in(*this, std::move(record_key), transaction_id);
}

template APIResult<InboundTransactCommandResult> RecordStoreInner<RemoteRecordDetail>::inbound_transaction_get(
    const OpaqueRecordKey&, InboundTransactionId, std::optional<uint32_t>);
template std::shared_ptr<const SignedValueDescriptor>
RecordStoreInner<RemoteRecordDetail>::inbound_transaction_descriptor(const OpaqueRecordKey&,
                                                                     InboundTransactionId) const;
template APIResult<InboundTransactCommandResult> RecordStoreInner<RemoteRecordDetail>::inbound_transaction_set(
    const OpaqueRecordKey&, InboundTransactionId, uint32_t, std::shared_ptr<const SignedValueData>, bool);
template APIResult<InboundTransactionEndStage> RecordStoreInner<RemoteRecordDetail>::end_inbound_transaction(
    const OpaqueRecordKey&, InboundTransactionId);
template APIResult<InboundTransactCommandResult> RecordStoreInner<RemoteRecordDetail>::finish_end_inbound_transaction(
    InboundTransactionEndStage::SnapshotNeeded, APIResult<std::optional<SharedRecordSnapshot>>);
template APIResult<InboundTransactCommandResult> RecordStoreInner<RemoteRecordDetail>::rollback_inbound_transaction(
    const OpaqueRecordKey&, InboundTransactionId);
template APIResult<InboundTransactionCommitStep> RecordStoreInner<RemoteRecordDetail>::commit_inbound_transaction(
    const OpaqueRecordKey&, InboundTransactionId);
template APIResult<InboundTransactCommandResult>
    RecordStoreInner<RemoteRecordDetail>::finish_commit_inbound_transaction(InboundTransactionId);
template Awaitable<APIResult<InboundTransactCommandResult>> RecordStore<RemoteRecordDetail>::inbound_transaction_get(
    OpaqueRecordKey, InboundTransactionId, std::optional<uint32_t>) const;
template Awaitable<APIResult<InboundTransactCommandResult>> RecordStore<RemoteRecordDetail>::inbound_transaction_set(
    OpaqueRecordKey, InboundTransactionId, uint32_t, std::shared_ptr<const SignedValueData>,
    InboundTransactionValueCheck) const;
template Awaitable<APIResult<InboundTransactCommandResult>> RecordStore<RemoteRecordDetail>::end_inbound_transaction(
    OpaqueRecordKey, InboundTransactionId) const;
template Awaitable<APIResult<InboundTransactCommandResult>>
    RecordStore<RemoteRecordDetail>::rollback_inbound_transaction(OpaqueRecordKey, InboundTransactionId) const;
template Awaitable<APIResult<InboundTransactCommandResult>> RecordStore<RemoteRecordDetail>::commit_inbound_transaction(
    OpaqueRecordKey, InboundTransactionId) const;

}  // namespace lumerk
