// The storage manager's entry into its local record store ("local"): the
// subkey read here, for which the storage manager hands over the store it
// holds or the error it gives when it holds none; and the input of the
// commit of local transactions. The local subkey writes and that commit are
// StorageManager's own members (storage_manager.h, defined in
// local_record_store_writes.cpp).
//
// Lock order: the storage manager's inner mutex is released before the
// store is reached; the store then takes a lock of its own lock table and
// its inner mutex (record_store.h).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {

// What a flushed transaction wrote to one of its records, for the local
// store: the record, its new subkey values (shared, never copied) and the
// key pair the transaction signed its operations on the record with.
struct CommittedRecordValues {
  OpaqueRecordKey record_key;
  std::vector<std::pair<uint32_t, std::shared_ptr<const SignedValueData>>> values;
  KeyPair operation_signer;
};

// The local store's RecordStore::get_subkey, its result unchanged; the
// look-up's error (NotInitialized when there is no local store) as it comes.
Awaitable<APIResult<GetResult>> get_local_subkey(APIResult<LocalRecordStore> local_record_store,
                                                 OpaqueRecordKey record_key, uint32_t subkey, bool want_descriptor);

}  // namespace lumerk
