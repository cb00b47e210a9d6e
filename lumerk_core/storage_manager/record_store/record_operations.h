// The values of the record operations that run under the record accessor
// (record_store.h declares the operations; record_operations.cpp holds
// them).
#pragma once

#include <cstdint>
#include <utility>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/core_types/values/dht_value_types.h"

namespace lumerk {

struct FanoutResult;

// A fanout's result with the subkeys it was run for; of the result only
// its value nodes are read.
using SubkeysFanoutResult = std::pair<ValueSubkeyRangeSet, FanoutResult>;

// What RecordStoreInner::subkey_layout reads.
struct SubkeyLayout {
  uint32_t last_subkey = 0;  // the record's subkey count less one
  ValueSubkeyRangeSet stored_subkeys;

  friend bool operator==(const SubkeyLayout&, const SubkeyLayout&) = default;
};

// What RecordStore::schema_and_owner reads.
struct SchemaAndOwner {
  DHTSchema schema;
  PublicKey owner;
};

}  // namespace lumerk
