#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"

namespace lumerk {

std::string record_store_table_name(std::string_view store_name) { return std::string(store_name) + "_records"; }

Awaitable<APIResult<TableDB>> open_record_store_table(TableStore& table_store, std::string_view store_name,
                                                      const RecordStoreLimits& limits) {
  return table_store.open(record_store_table_name(store_name), kRecordStoreTableColumns, limits.pool_concurrency);
}

}  // namespace lumerk
