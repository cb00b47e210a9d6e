// The empty local record that open and create store: the descriptor, one
// subkey per subkey of its schema, none with a value (no-value sequence
// numbers, sizes 0), touched at `ts`, with a fresh local detail for the
// record's safety selection.
#pragma once

#include <memory>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record.h"

namespace lumerk {

// The schema decoder's error when the descriptor's schema data does not
// decode. `descriptor` is not null.
inline APIResult<LocalRecord> new_local_record(Timestamp ts, std::shared_ptr<const SignedValueDescriptor> descriptor,
                                               SafetySelection safety_selection) {
  auto schema = DHTSchema::decode(descriptor->schema_data);
  if (!schema) return err(std::move(schema.error()));
  const uint64_t n = schema->subkey_count();
  return LocalRecord{std::move(descriptor),       n,  {}, std::vector<ValueSeqNum>(n, kNoValueSeqNum),
                     std::vector<uint16_t>(n, 0), ts, 0,  LocalRecordDetail(std::move(safety_selection))};
}

}  // namespace lumerk
