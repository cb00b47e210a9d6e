#include "lumerk_core/storage_manager/local_record_store_interface/local_record_store_interface.h"

namespace lumerk {

Awaitable<APIResult<GetResult>> get_local_subkey(APIResult<LocalRecordStore> local_record_store,
                                                 OpaqueRecordKey record_key, uint32_t subkey, bool want_descriptor) {
  if (!local_record_store) co_return err(std::move(local_record_store.error()));
  auto reading = local_record_store->get_subkey(std::move(record_key), subkey, want_descriptor);
  APIResult<GetResult> result = co_await std::move(reading);
  co_return result;
}

}  // namespace lumerk
