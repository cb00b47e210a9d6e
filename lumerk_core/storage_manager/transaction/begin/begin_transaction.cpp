// The begin of a transaction: the key list checked, the records
// locked (a background begin only when they are free, a foreground one
// waiting and then pre-empting background transactions), the local
// snapshots taken under those locks, the per-record checks and the
// registration in one hold of `inner`, then the fanout under the guard.
#include "lumerk_core/storage_manager/transaction/begin/begin_transaction.h"

#include <map>
#include <set>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/transaction/rollback/transaction_rollback.h"

namespace lumerk {

namespace {

using BeginResult = APIResult<OutboundTransactionHandle>;
using SnapshotMap = std::map<OpaqueRecordKey, SharedRecordSnapshot>;
using SignerMap = std::map<OpaqueRecordKey, KeyPair>;

// The configuration one begin reads, once.
struct BeginSettings {
  TimestampDuration limit_us = 0;
  std::size_t consensus_width = 0;
  std::size_t strict_consensus_count = 0;
  std::size_t get_consensus_count = 0;
};

BeginSettings begin_settings() {
  const LumerkConfigInternal& config = internal_config();
  return BeginSettings{static_cast<TimestampDuration>(config.network.rpc.timeout_ms) * 1000,
                       config.network.dht.consensus_width, config.network.dht.set_value_count,
                       config.network.dht.get_value_count};
}

bool same_encryption_key(const std::optional<BareSharedSecret>& a, const std::optional<BareSharedSecret>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// One record's parameters from what the manager knows of it, under
// `inner`.
APIResult<OutboundTransactionRecordParams> record_params_locked(const StorageManager& storage_manager,
                                                                const StorageManagerInner& inner, RecordKey record_key,
                                                                const OpaqueRecordKey& key, const SignerMap* stored,
                                                                const std::optional<KeyPair>& writer,
                                                                const SnapshotMap& snapshots,
                                                                const BeginSettings& settings) {
  if (inner.offline_subkey_writes.contains(key))
    return err(LumerkAPIError::try_again("record has pending offline writes, try again later"));
  const auto opened = inner.opened_records.find(key);
  if (opened == inner.opened_records.end())
    return err(LumerkAPIError::invalid_argument("record not open", "record_key", key.to_string()));
  if (!same_encryption_key(record_key.value().encryption_key, opened->second.encryption_key))
    return err(LumerkAPIError::generic("record encryption key does not match opened record encryption key: " +
                                       key.to_string()));
  std::optional<KeyPair> signer;
  if (stored) {
    const auto found = stored->find(key);
    if (found == stored->end())
      return err(
          LumerkAPIError::internal("missing stored operation signer for background transaction: " + key.to_string()));
    signer = found->second;
  } else if (opened->second.writer) {
    signer = opened->second.writer;
  } else if (writer) {
    signer = writer;
  } else {
    signer = unwrap_or_log(storage_manager.anonymous_signing_keys().typed_group_get(key.kind()));
  }
  const auto snapshot = snapshots.find(key);
  if (snapshot == snapshots.end()) return err(LumerkAPIError::internal("missing local snapshot"));
  return OutboundTransactionRecordParams{std::move(record_key),           std::move(*signer),
                                         settings.strict_consensus_count, settings.get_consensus_count,
                                         opened->second.safety_selection, snapshot->second};
}

// The registration: every record's parameters, the transaction and its
// begin parameters, in one hold of `inner`. A transaction whose begin
// parameters are refused is dropped again.
struct Registered {
  OutboundTransactionHandle handle;
  std::vector<SharedOutboundTransactBeginParams> params;
};

APIResult<Registered> register_transaction(const StorageManager& storage_manager, std::vector<RecordKey> record_keys,
                                           const std::vector<OpaqueRecordKey>& keys, OutboundTransactionKind kind,
                                           const SignerMap* stored, const std::optional<KeyPair>& writer,
                                           const SnapshotMap& snapshots, const BeginSettings& settings) {
  return storage_manager.with_inner([&](StorageManagerInner& inner) -> APIResult<Registered> {
    std::vector<OutboundTransactionRecordParams> records;
    records.reserve(record_keys.size());
    for (std::size_t i = 0; i < record_keys.size(); ++i) {
      APIResult<OutboundTransactionRecordParams> one = record_params_locked(
          storage_manager, inner, std::move(record_keys[i]), keys[i], stored, writer, snapshots, settings);
      if (!one) return err(std::move(one.error()));
      records.push_back(std::move(*one));
    }
    OutboundTransactionManager& manager = inner.outbound_transaction_manager;
    APIResult<OutboundTransactionHandle> handle = manager.new_transaction(std::move(records), kind);
    if (!handle) return err(std::move(handle.error()));
    APIResult<std::vector<SharedOutboundTransactBeginParams>> params = manager.prepare_transact_begin_params(*handle);
    if (!params) {
      core_log(log::Level::Debug, StorageManager::kLogFacility, storage_manager.registry().log_key(),
               "error in prepare_transact_begin_params: " + params.error().to_string());
      // Nothing ran on it yet: its state goes without a clean-up.
      (void)manager.drop_transaction(*handle);
      return err(std::move(params.error()));
    }
    return Registered{*handle, std::move(*params)};
  });
}

}  // namespace

APIResult<void> check_begin_record_keys(const std::vector<RecordKey>& record_keys) {
  if (record_keys.empty())
    return err(LumerkAPIError::missing_argument("begin_transaction requires one or more records", "record_keys"));
  if (record_keys.size() > kMaxTransactionRecords)
    return err(LumerkAPIError::invalid_argument(
        "begin_transaction has more than " + std::to_string(kMaxTransactionRecords) + " records", "record_keys",
        std::to_string(record_keys.size())));
  std::set<OpaqueRecordKey> seen;
  for (const RecordKey& record_key : record_keys)
    if (!seen.insert(OpaqueRecordKey(record_key.kind(), record_key.value().key)).second)
      return err(LumerkAPIError::missing_argument("transaction can not have duplicate record keys", "record_keys"));
  return {};
}

Awaitable<BeginResult> begin_transaction(std::shared_ptr<StorageManager> storage_manager,
                                         std::vector<RecordKey> record_keys,
                                         std::optional<BackgroundTransactionArgs> background,
                                         std::optional<KeyPair> writer) {
  if (APIResult<void> checked = check_begin_record_keys(record_keys); !checked)
    co_return err(std::move(checked.error()));
  StorageManager& sm = *storage_manager;
  const OutboundTransactionKind kind = background ? OutboundTransactionKind::Background
                                                  : OutboundTransactionKind::Foreground;
  if (kind == OutboundTransactionKind::Foreground) sm.note_foreground_activity();
  auto entered = sm.startup_lock().enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  std::vector<OpaqueRecordKey> keys;
  keys.reserve(record_keys.size());
  for (const RecordKey& record_key : record_keys) keys.emplace_back(record_key.kind(), record_key.value().key);

  std::vector<StorageManagerRecordLock> guards;
  if (background) {
    std::optional<std::vector<StorageManagerRecordLock>> tried =
        sm.record_lock_table().try_lock_records(keys, StorageManagerLockPurpose::TransactBegin);
    if (!tried) {
      core_log(log::Level::Debug, "network_result", sm.registry().log_key(),
               "transaction begin contended on records: [" + record_keys_text(keys) + "] (source=background)");
      co_return err(LumerkAPIError::try_again("transaction begin contended"));
    }
    guards = std::move(*tried);
  } else {
    auto locking = sm.record_lock_table().lock_records(keys, StorageManagerLockPurpose::TransactBegin);
    guards = co_await std::move(locking);
    auto preempting = preempt_background_holders(storage_manager, keys);
    APIResult<void> preempted = co_await std::move(preempting);
    if (!preempted) co_return err(std::move(preempted.error()));
  }
  SharedRecordsLock records_lock = std::make_shared<const std::vector<StorageManagerRecordLock>>(std::move(guards));
  std::optional<SignerMap> stored_signers;
  if (background) {
    background->probe_holds.clear();  // the begin's own locks are in place
    stored_signers = std::move(background->member_signers);
  }

  if (!sm.is_online()) co_return err(LumerkAPIError::try_again("dht is not online"));
  const BeginSettings settings = begin_settings();

  // The records' `TransactBegin` locks keep this manager's writers of
  // their subkeys out while the pictures are taken.
  std::optional<LocalRecordStore> store = sm.local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  SnapshotMap snapshots;
  for (const OpaqueRecordKey& key : keys) {
    auto taking = store->take_snapshot(key);
    APIResult<std::optional<SharedRecordSnapshot>> snapshot = co_await std::move(taking);
    if (!snapshot) co_return err(std::move(snapshot.error()));
    if (*snapshot) snapshots.emplace(key, std::move(**snapshot));
  }

  APIResult<Registered> registered = register_transaction(
      sm, std::move(record_keys), keys, kind, stored_signers ? &*stored_signers : nullptr, writer, snapshots, settings);
  if (!registered) co_return err(std::move(registered.error()));
  const OutboundTransactionHandle handle = registered->handle;

  auto fanning_out =
      run_begin_fanout(storage_manager, std::move(registered->params), settings.limit_us, settings.consensus_width);
  APIResult<void> outcome = co_await std::move(fanning_out);
  co_return guard_stage_result<OutboundTransactionHandle>(
      sm, std::move(records_lock), handle,
      outcome ? BeginResult(handle) : BeginResult(err(std::move(outcome.error()))));
}

}  // namespace lumerk
