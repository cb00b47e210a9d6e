#include "lumerk_core/storage_manager/record_store/record_store.h"

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/table_store/table_store.h"

namespace lumerk {

namespace {

constexpr std::string_view kRecordStoreFacility = "stor";

}  // namespace

template <class Detail>
APIResult<void> RecordStoreInner<Detail>::put_back(const RecordTableKey& key, Record<Detail> old_record,
                                                   uint64_t old_size, Record<Detail> new_record) {
  auto new_size = record_storage_size(key, new_record);
  if (!new_size) return err(std::move(new_size.error()));
  // A record larger than the whole store can never fit. Making room for it
  // would evict every other record and then the record itself, losing it
  // while the call fails.
  if (const auto limit = record_index.total_storage_space.limit(); limit && *new_size > *limit)
    return err(LumerkAPIError::generic("can not make enough room in record store"));
  if (auto room = record_index.make_room_for_record(*new_size, old_size); !room) return room;

  // One staged change: the old size out, the new size in.
  auto opened = record_index.total_storage_space.modify();
  LimitedSizeGuard guard = unwrap_or_log(std::move(opened));
  (void)guard.sub(old_size);  // a signed staged value: cannot leave its range from a committed one
  if (auto added = guard.add(*new_size); !added) {
    std::move(guard).rollback();
    return err(LumerkAPIError::internal(added.error().to_string()));
  }
  if (auto committed = std::move(guard).commit(); !committed)
    return err(LumerkAPIError::internal(committed.error().to_string()));

  record_index.record_cache.insert(key, new_record);
  record_index.add_uncommitted_record_update(key, std::move(new_record), *new_size, std::move(old_record), old_size);
  return {};
}

template <class Detail>
Awaitable<Result<RecordStore<Detail>, ErrorReport>> RecordStore<Detail>::create(LumerkComponentRegistry registry,
                                                                                std::string name,
                                                                                RecordStoreLimits limits) {
  std::shared_ptr<TableStore> table_store = registry_component<TableStore>(registry);
  auto opening = open_record_store_table(*table_store, name, limits);
  APIResult<TableDB> table = co_await std::move(opening);
  if (!table) co_return err(ErrorReport::from_api_error(std::move(table.error())));
  auto settings = std::make_shared<const RecordStoreSettings>(RecordStoreSettings{
      std::move(name), std::move(*table), std::move(limits), registry.downgrade(), std::string(registry.log_key())});
  auto locked = std::make_shared<Locked>(settings);
  // Nobody else sees the store yet: the load runs without the lock.
  auto loading = locked->inner.record_index.load();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return err(std::move(loaded.error()));
  co_return RecordStore(std::move(settings), std::move(locked), RecordStoreRecordLockTable(registry));
}

template <class Detail>
APIResult<std::optional<SafetySelection>> RecordStore<Detail>::safety_selection_of(
    const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail> {
  return with_record_mut(key, [](const Record<Detail>& r) { return r.detail.safety_selection; });
}

template <class Detail>
APIResult<std::optional<KeyPair>> RecordStore<Detail>::transaction_signer_of(
    const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail> {
  auto found = with_record_mut(key, [](const Record<Detail>& r) -> std::optional<KeyPair> {
    if (!r.detail.transaction_membership) return std::nullopt;
    return r.detail.transaction_membership->operation_signer;
  });
  if (!found) return err(std::move(found.error()));
  if (!*found) return std::optional<KeyPair>();
  return std::move(**found);
}

template <class Detail>
APIResult<std::optional<TransactionMembership>> RecordStore<Detail>::transaction_membership_of(
    const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail> {
  auto found = with_record_mut(key, [](const Record<Detail>& r) { return r.detail.transaction_membership; });
  if (!found) return err(std::move(found.error()));
  if (!*found) return std::optional<TransactionMembership>();
  return std::move(**found);
}

template <class Detail>
APIResult<std::optional<bool>> RecordStore<Detail>::is_in_transaction(
    const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail> {
  return with_record_mut(key, [](const Record<Detail>& r) { return r.detail.transaction_membership.has_value(); });
}

template <class Detail>
APIResult<std::optional<std::shared_ptr<const SignedValueDescriptor>>> RecordStore<Detail>::descriptor_of(
    const OpaqueRecordKey& key) const {
  return with_record_mut(key, [](const Record<Detail>& r) { return r.descriptor; });
}

template <class Detail>
APIResult<std::optional<OwnerSchemaSafety>> RecordStore<Detail>::owner_schema_safety_of(
    const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail> {
  auto found = with_record_mut(
      key, [](const Record<Detail>& r) { return std::make_pair(r.descriptor, r.detail.safety_selection); });
  if (!found) return err(std::move(found.error()));
  if (!*found) return std::optional<OwnerSchemaSafety>();
  auto& [descriptor, safety] = **found;
  auto schema = stored_record_schema(*settings_, key, descriptor);
  if (!schema) return err(std::move(schema.error()));
  return OwnerSchemaSafety{descriptor->owner, std::move(*schema), std::move(safety)};
}

APIResult<DHTSchema> stored_record_schema(const RecordStoreSettings& settings, const OpaqueRecordKey& key,
                                          const std::shared_ptr<const SignedValueDescriptor>& descriptor) {
  if (!descriptor) {
    core_log(log::Level::Error, kRecordStoreFacility, settings.log_key,
             "stored record has no descriptor: " + key.to_string());
    return err(LumerkAPIError::internal("stored schema does not decode"));
  }
  auto schema = DHTSchema::decode(descriptor->schema_data);
  if (!schema) {
    core_log(log::Level::Error, kRecordStoreFacility, settings.log_key,
             "stored schema does not decode: " + key.to_string() + ": " + schema.error().to_string());
    return err(LumerkAPIError::internal("stored schema does not decode"));
  }
  return std::move(*schema);
}

template struct RecordStoreInner<LocalRecordDetail>;
template struct RecordStoreInner<RemoteRecordDetail>;
template class RecordStore<LocalRecordDetail>;
template Awaitable<Result<RecordStore<RemoteRecordDetail>, ErrorReport>> RecordStore<RemoteRecordDetail>::create(
    LumerkComponentRegistry, std::string, RecordStoreLimits);
template APIResult<std::optional<std::shared_ptr<const SignedValueDescriptor>>>
RecordStore<RemoteRecordDetail>::descriptor_of(const OpaqueRecordKey&) const;

}  // namespace lumerk
