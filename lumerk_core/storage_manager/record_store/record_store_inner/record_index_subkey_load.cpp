// The record index's two steps around a subkey row load.
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"

namespace lumerk {

template <class Detail>
APIResult<PreparedSubkeyLoad> RecordIndex<Detail>::prepare_subkey_load(const OpaqueRecordKey& record_key,
                                                                       uint32_t subkey) {
  const Record<Detail>* record = record_cache.get_and_touch(RecordTableKey{record_key});
  if (record == nullptr) return PreparedSubkeyLoad(SubkeyLoadNoRecord{});
  if (subkey >= record->subkey_count)
    return err(LumerkAPIError::invalid_argument("subkey out of range", "subkey", subkey));
  if (!record->stored_subkeys.contains(subkey)) return PreparedSubkeyLoad(SubkeyLoadNotStored{record->descriptor});

  SubkeyTableKey key{record_key, subkey};
  std::optional<SharedRecordData> value;
  if (const SharedRecordData* cached = subkey_cache.get_and_touch(key))
    value = *cached;
  else
    value = uncommitted_subkey_data(key);
  return PreparedSubkeyLoad(
      SubkeyLoadPrepared{record->descriptor, LoadAction(std::move(key), settings_->table, std::move(value))});
}

template <class Detail>
void RecordIndex<Detail>::finish_subkey_load(LoadAction action) {
  action.finished = true;
  if (!action.value) return;
  (void)cache_subkey(std::move(action.key), std::move(*action.value));
}

// The class itself is instantiated with the rest of its members in
// record_index.cpp; these two are defined here.
template APIResult<PreparedSubkeyLoad> RecordIndex<LocalRecordDetail>::prepare_subkey_load(const OpaqueRecordKey&,
                                                                                           uint32_t);
template APIResult<PreparedSubkeyLoad> RecordIndex<RemoteRecordDetail>::prepare_subkey_load(const OpaqueRecordKey&,
                                                                                            uint32_t);
template void RecordIndex<LocalRecordDetail>::finish_subkey_load(LoadAction);
template void RecordIndex<RemoteRecordDetail>::finish_subkey_load(LoadAction);

}  // namespace lumerk
