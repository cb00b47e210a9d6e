// The get of one subkey of an opened record: the local value when it may
// answer, else the GetValue fanout seeded with it, the answering nodes
// recorded, a value of another sequence number written back, and the
// value returned decrypted.
//
// Lock order: the startup lock (shared), then the subkey lock in the
// storage manager's table, then the admission of network value operations;
// `inner` only for short sections between awaits. The local reads and the
// write-back take the local store's own subkey lock, in its own table, so
// they never wait for the lock held here. A get that is not forced reads a
// stored value before it takes the subkey lock, holding nothing but the
// startup lock, and answers with it: the lock is taken only by a get that
// may go to the network.
#include <memory>
#include <optional>
#include <utility>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/get_value/outbound_get_value.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

namespace {

// The largest subkey value: the download estimate is one of these a lane.
constexpr uint64_t kMaxSubkeyValueBytes = kMaxSubkeyValueSize;

using GetValueResult = APIResult<std::optional<ValueData>>;

GetValueResult plain_value(APIResult<ValueData> decrypted) {
  if (!decrypted) return err(std::move(decrypted.error()));
  return GetValueResult(std::move(*decrypted));
}

}  // namespace

Awaitable<GetValueResult> StorageManager::get_value(RecordKey record_key, uint32_t subkey, bool force_refresh) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);
  // Not forced: a stored value of an open record answers without the subkey
  // lock, whether another task holds it or not. A holder may be about to
  // replace the value; the local store's own lock keeps the read whole.
  // Without a stored value the get waits for the lock and reads again
  // under it.
  if (!force_refresh) {
    std::optional<LocalRecordStore> store;
    with_inner([&](const StorageManagerInner& inner) {
      if (inner.opened_records.contains(key)) store = inner.local_record_store;
    });
    if (store) {
      // The descriptor is not needed for an answer from the store.
      auto reading = store->get_subkey(key, subkey, false);
      APIResult<GetResult> stored = co_await std::move(reading);
      if (!stored) co_return err(std::move(stored.error()));
      if (stored->opt_value && *stored->opt_value) {
        const EncryptedValueData& found = (*stored->opt_value)->value_data;
        if (auto plain = decrypt_value_data_without_key(record_key, found)) co_return plain_value(std::move(*plain));
        auto decrypting = decrypt_value_data(registry().component_directory(), record_key, found);
        APIResult<ValueData> decrypted = co_await std::move(decrypting);
        co_return plain_value(std::move(decrypted));
      }
    }
  }
  auto locking = record_lock_table_.lock_subkey(key, subkey, StorageManagerSubkeyLockPurpose::Get);
  const StorageManagerRecordLockTable::SubkeyGuard guard = co_await std::move(locking);

  // The opened record's safety selection and the local store, in one
  // section.
  std::optional<SafetySelection> safety_selection;
  std::optional<LocalRecordStore> store;
  with_inner([&](const StorageManagerInner& inner) {
    const auto found = inner.opened_records.find(key);
    if (found == inner.opened_records.end()) return;
    safety_selection = found->second.safety_selection;
    store = inner.local_record_store;
  });
  if (!safety_selection)
    co_return err(LumerkAPIError::invalid_argument("record not open", "record_key", key.to_string()));
  if (!store) co_return err(LumerkAPIError::not_initialized());
  auto reading = store->get_subkey(key, subkey, true);
  APIResult<GetResult> stored = co_await std::move(reading);
  if (!stored) co_return err(std::move(stored.error()));
  SubkeyGetResult local = subkey_get_result(std::move(*stored));
  if (local.value && !force_refresh) {
    if (auto plain = decrypt_value_data_without_key(record_key, local.value->value_data))
      co_return plain_value(std::move(*plain));
    auto decrypting = decrypt_value_data(registry().component_directory(), record_key, local.value->value_data);
    APIResult<ValueData> decrypted = co_await std::move(decrypting);
    co_return plain_value(std::move(decrypted));
  }

  if (!is_online()) co_return err(LumerkAPIError::try_again("offline, try again later"));
  if (APIResult<void> cleared = clear_transaction_membership(key); !cleared) co_return err(std::move(cleared.error()));
  const std::optional<ValueSeqNum> local_seq = local.value ? local.value->value_data.seq() : std::nullopt;

  const LumerkConfigInternalDHT& settings = internal_config().network.dht;
  auto admitting = get_set_prologue(std::nullopt, estimated_bytes(settings.get_value_fanout, kMaxSubkeyValueBytes));
  const GetSetAdmission admission = co_await std::move(admitting);

  auto self = std::static_pointer_cast<const StorageManager>(shared_from_this());
  auto fanning = outbound_get_value(std::move(self), key, subkey, *safety_selection, std::move(local));
  APIResult<OutboundGetResult> fanned = co_await std::move(fanning);
  if (!fanned) co_return err(std::move(fanned.error()));
  std::shared_ptr<const SignedValueData> value = fanned->subkey_result.value;
  if (!value) co_return GetValueResult(std::nullopt);

  const SubkeysFanoutResult results[] = {{ValueSubkeyRangeSet::single(subkey), std::move(fanned->fanout_result)}};
  APIResult<bool> applied = apply_fanout_results(key, results, false, settings.consensus_width);
  if (!applied) co_return err(std::move(applied.error()));
  if (!*applied) co_return err(LumerkAPIError::key_not_found(key));

  if (value->value_data.seq() != local_seq) {
    auto writing = set_local_subkey(record_key, subkey, value);
    APIResult<void> written = co_await std::move(writing);
    if (!written) co_return err(std::move(written.error()));
  }
  if (auto plain = decrypt_value_data_without_key(record_key, value->value_data))
    co_return plain_value(std::move(*plain));
  auto decrypting = decrypt_value_data(registry().component_directory(), record_key, value->value_data);
  APIResult<ValueData> decrypted = co_await std::move(decrypting);
  co_return plain_value(std::move(decrypted));
}

}  // namespace lumerk
