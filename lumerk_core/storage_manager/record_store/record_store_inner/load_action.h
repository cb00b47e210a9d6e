// The read of one stored subkey in three steps: the record index prepares a
// LoadAction under its store's inner mutex (with the value memory already
// holds, if any), the store loads the subkey row with that mutex released
// (nothing is read when the action holds a value), and the index finishes
// the action under the mutex again, caching the value it ends with.
//
// Lock order: an action takes no lock. It is prepared and finished under its
// record store's inner mutex, and loaded while its caller holds the subkey
// lock (or the record lock) of the subkey, never the inner mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/uncommitted_changes.h"
#include "lumerk_core/table_store/table_db.h"

namespace lumerk {

struct LoadAction {
  LoadAction(SubkeyTableKey k, TableDB t, std::optional<SharedRecordData> v)
      : key(std::move(k)), table(std::move(t)), value(std::move(v)) {}
  LoadAction(LoadAction&& o) noexcept
      : key(std::move(o.key)),
        table(std::move(o.table)),
        value(std::move(o.value)),
        finished(std::exchange(o.finished, true)) {}
  LoadAction& operator=(LoadAction&&) = delete;
  LoadAction(const LoadAction&) = delete;
  LoadAction& operator=(const LoadAction&) = delete;
  // An action released unfinished is logged at error level under "stor"
  // with its row key; the index's caches are left as they were.
  ~LoadAction();

  // The row's key and the store's table (subkey rows in its subkey column);
  // the table handle carries the column count it was opened with.
  SubkeyTableKey key;
  TableDB table;
  // The value from memory, or the one the load read; shared, never copied.
  std::optional<SharedRecordData> value;
  bool finished = false;
};

// What RecordIndex::prepare_subkey_load finds (an out-of-range subkey is its
// error): the record is not held; the subkey is in range and holds no value;
// or the subkey holds a value, to be loaded by the action.
struct SubkeyLoadNoRecord {};
struct SubkeyLoadNotStored {
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};
struct SubkeyLoadPrepared {
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  LoadAction action;
};
using PreparedSubkeyLoad = std::variant<SubkeyLoadNoRecord, SubkeyLoadNotStored, SubkeyLoadPrepared>;

}  // namespace lumerk
