// The storage manager's entry into its local record store ("local") for
// subkey reads. The storage manager hands over the store it holds, or the
// error it gives when it holds none.
//
// Lock order: the storage manager's inner mutex is released before the read
// begins; the read then takes the subkey lock of the store's lock table and
// the store's inner mutex (record_store.h).
#pragma once

#include <cstdint>

#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {

// The local store's RecordStore::get_subkey, its result unchanged; the
// look-up's error (NotInitialized when there is no local store) as it comes.
Awaitable<APIResult<GetResult>> get_local_subkey(APIResult<LocalRecordStore> local_record_store,
                                                 OpaqueRecordKey record_key, uint32_t subkey, bool want_descriptor);

}  // namespace lumerk
