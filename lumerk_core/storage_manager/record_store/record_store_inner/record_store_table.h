// Where a record store keeps its rows: one table-store table named
// "<store>_records" ("local_records", "remote_records") with two columns,
// the record rows (RecordTableKey bytes -> Record JSON) in one and the
// subkey rows (SubkeyTableKey bytes -> RecordData JSON) in the other. With
// both kinds of row in one table, one table-store transaction writes a
// whole commit: records never point at subkey rows that a failed second
// commit left unwritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_limits.h"
#include "lumerk_core/table_store/table_store.h"

namespace lumerk {

inline constexpr uint32_t kRecordRowsColumn = 0;
inline constexpr uint32_t kSubkeyRowsColumn = 1;
inline constexpr uint32_t kRecordStoreTableColumns = 2;

// "<store>_records".
std::string record_store_table_name(std::string_view store_name);

// Opens (or creates) the store's table with its two columns and the
// store's `pool_concurrency` connections.
Awaitable<APIResult<TableDB>> open_record_store_table(TableStore& table_store, std::string_view store_name,
                                                      const RecordStoreLimits& limits);

}  // namespace lumerk
