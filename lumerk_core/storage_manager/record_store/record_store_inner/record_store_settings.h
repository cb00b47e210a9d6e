// The fixed part a record store and its index share, read-only: the store's
// name ("local" or "remote"), its one table (record rows and subkey rows,
// record_store_table.h), its limits, and the core's registry with the log
// key every log line of the store carries.
#pragma once

#include <string>

#include "lumerk_core/component/component.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_limits.h"
#include "lumerk_core/table_store/table_db.h"

namespace lumerk {

struct RecordStoreSettings {
  std::string name;
  TableDB table;
  RecordStoreLimits limits;
  WeakLumerkComponentRegistry registry;
  std::string log_key;
};

}  // namespace lumerk
