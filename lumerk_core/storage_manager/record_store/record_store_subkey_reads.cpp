// A record store's subkey reads: the row load of a prepared action and the
// read of one subkey under its subkey lock.
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"

namespace lumerk {

template <class Detail>
Awaitable<APIResult<std::optional<SharedRecordData>>> RecordStore<Detail>::load_subkey_row(LoadAction& action) {
  using R = APIResult<std::optional<SharedRecordData>>;
  if (action.value) co_return R(*action.value);
  const std::vector<uint8_t> row_key = action.key.bytes();
  auto reading = action.table.load(kSubkeyRowsColumn, row_key);
  APIResult<std::optional<ByteBuffer>> row = co_await std::move(reading);
  if (!row) co_return err(std::move(row.error()));
  if (!*row) co_return R(std::nullopt);
  auto data = record_data_from_json(**row);
  if (!data) co_return err(LumerkAPIError::internal(data.error()));
  action.value = std::make_shared<const RecordData>(std::move(*data));
  co_return R(*action.value);
}

template <class Detail>
Awaitable<APIResult<std::pair<std::size_t, std::optional<SharedRecordData>>>> RecordStore<Detail>::load_subkey_row(
    std::size_t index, LoadAction& action) {
  auto loading = load_subkey_row(action);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return err(std::move(loaded.error()));
  co_return std::pair(index, std::move(*loaded));
}

template <class Detail>
Awaitable<APIResult<GetResult>> RecordStore<Detail>::get_subkey(OpaqueRecordKey key, uint32_t subkey,
                                                                bool want_descriptor) const {
  return get_subkey_in(*this, std::move(key), subkey, want_descriptor);
}

template <class Detail>
Awaitable<APIResult<GetResult>> RecordStore<Detail>::get_subkey_locked(const SubkeyGuard& guard,
                                                                       bool want_descriptor) const {
  // Read from the guard now: the coroutine keeps no reference to it.
  return get_subkey_locked_in(*this, guard.table_identity(), guard.record(), guard.subkey(), want_descriptor);
}

template <class Detail>
Awaitable<APIResult<GetResult>> RecordStore<Detail>::get_subkey_in(RecordStore self, OpaqueRecordKey key,
                                                                   uint32_t subkey, bool want_descriptor) {
  // A free lock is taken at once: no timer is armed for it.
  std::optional<SubkeyGuard> guard =
      self.record_lock_table_.try_lock_subkey(key, subkey, RecordStoreSubkeyLockPurpose::Get);
  if (!guard) {
    auto locking = self.record_lock_table_.lock_subkey(key, subkey, RecordStoreSubkeyLockPurpose::Get);
    auto timed = timed_lock_wait(self.settings_, log_get_subkey_lock, std::move(locking));
    SubkeyGuard waited = co_await std::move(timed);
    guard.emplace(std::move(waited));
  }
  auto reading = read_subkey(std::move(self), std::move(key), subkey, want_descriptor);
  APIResult<GetResult> result = co_await std::move(reading);
  co_return result;  // the guard goes after the result is made
}

template <class Detail>
Awaitable<APIResult<GetResult>> RecordStore<Detail>::get_subkey_locked_in(RecordStore self, const void* guard_table,
                                                                          OpaqueRecordKey key, uint32_t subkey,
                                                                          bool want_descriptor) {
  if (guard_table != self.record_lock_table_.identity())
    co_return err(LumerkAPIError::internal("subkey lock is not of this record store's lock table"));
  auto reading = read_subkey(std::move(self), std::move(key), subkey, want_descriptor);
  APIResult<GetResult> result = co_await std::move(reading);
  co_return result;
}

template <class Detail>
Awaitable<APIResult<GetResult>> RecordStore<Detail>::read_subkey(RecordStore self, OpaqueRecordKey key, uint32_t subkey,
                                                                 bool want_descriptor) {
  APIResult<PreparedSubkeyLoad> prepared =
      self.with_inner([&](Inner& inner) { return inner.record_index.prepare_subkey_load(key, subkey); });
  if (!prepared) co_return err(std::move(prepared.error()));

  GetResult result;
  if (std::holds_alternative<SubkeyLoadNoRecord>(*prepared)) co_return result;
  if (auto* not_stored = std::get_if<SubkeyLoadNotStored>(&*prepared)) {
    if (want_descriptor) result.opt_descriptor = std::move(not_stored->descriptor);
    co_return result;
  }
  auto& load = std::get<SubkeyLoadPrepared>(*prepared);
  if (want_descriptor) result.opt_descriptor = std::move(load.descriptor);
  // `inner` is not held here: the table read may wait.
  auto loading = load_subkey_row(load.action);
  APIResult<std::optional<SharedRecordData>> loaded = co_await std::move(loading);
  self.with_inner([&](Inner& inner) { inner.record_index.finish_subkey_load(std::move(load.action)); });
  if (!loaded) co_return err(std::move(loaded.error()));
  if (*loaded) result.opt_value = (**loaded)->signed_value_data;
  co_return result;
}

// The class is instantiated with its other members in record_store.cpp.
#define LUMERK_RECORD_STORE_SUBKEY_READS(Detail)                                                                       \
  template Awaitable<APIResult<std::optional<SharedRecordData>>> RecordStore<Detail>::load_subkey_row(LoadAction&);    \
  template Awaitable<APIResult<std::pair<std::size_t, std::optional<SharedRecordData>>>>                               \
  RecordStore<Detail>::load_subkey_row(std::size_t, LoadAction&);                                                      \
  template Awaitable<APIResult<GetResult>> RecordStore<Detail>::get_subkey(OpaqueRecordKey, uint32_t, bool) const;     \
  template Awaitable<APIResult<GetResult>> RecordStore<Detail>::get_subkey_locked(const SubkeyGuard&, bool) const;     \
  template Awaitable<APIResult<GetResult>> RecordStore<Detail>::get_subkey_in(RecordStore, OpaqueRecordKey, uint32_t,  \
                                                                              bool);                                   \
  template Awaitable<APIResult<GetResult>> RecordStore<Detail>::get_subkey_locked_in(RecordStore, const void*,         \
                                                                                     OpaqueRecordKey, uint32_t, bool); \
  template Awaitable<APIResult<GetResult>> RecordStore<Detail>::read_subkey(RecordStore, OpaqueRecordKey, uint32_t,    \
                                                                            bool);
LUMERK_RECORD_STORE_SUBKEY_READS(LocalRecordDetail)
LUMERK_RECORD_STORE_SUBKEY_READS(RemoteRecordDetail)
#undef LUMERK_RECORD_STORE_SUBKEY_READS

}  // namespace lumerk
