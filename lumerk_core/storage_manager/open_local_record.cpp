// Opening a record that the local record store holds.
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

APIResult<std::optional<DHTRecordDescriptor>> StorageManager::open_local_record(
    const StorageManagerRecordLock& record_lock, const RecordKey& record_key, std::optional<KeyPair> writer,
    SafetySelection safety_selection) {
  using R = APIResult<std::optional<DHTRecordDescriptor>>;
  const OpaqueRecordKey opaque(record_key.kind(), record_key.value().key);
  if (record_lock.record() != opaque) return err(LumerkAPIError::internal("wrong record lock"));

  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) return err(LumerkAPIError::not_initialized());

  // The record takes the new safety selection; its descriptor is read in
  // the same step and decoded outside the store's lock.
  auto found = store->with_record_mut(opaque, [&](LocalRecord& record) {
    record.detail.safety_selection = safety_selection;
    return record.descriptor;
  });
  if (!found) return err(std::move(found.error()));
  if (!*found) return R(std::nullopt);
  const std::shared_ptr<const SignedValueDescriptor>& descriptor = **found;
  auto schema = stored_record_schema(store->settings(), opaque, descriptor);
  if (!schema) return err(std::move(schema.error()));

  std::optional<SecretKey> owner_secret;
  if (writer && key_pair_public(*writer) == descriptor->owner) owner_secret = key_pair_secret(*writer);

  const std::optional<BareSharedSecret>& encryption_key = record_key.value().encryption_key;
  if (encryption_key) {
    std::shared_ptr<Crypto> crypto = registry_component<Crypto>(registry());
    if (!crypto->get(record_key.kind()))
      return err(LumerkAPIError::generic("unsupported cryptosystem for record encryption key"));
  }

  with_inner([&](StorageManagerInner& inner) {
    inner.opened_records.insert_or_assign(opaque, OpenedRecord{std::move(writer), safety_selection, encryption_key});
  });
  return R(DHTRecordDescriptor(record_key, descriptor->owner, std::move(owner_secret), std::move(*schema)));
}

}  // namespace lumerk
