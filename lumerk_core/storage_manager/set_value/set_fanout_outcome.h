// The judgement of a set's fanout result: whether the subkey must go to the
// offline writes because too few nodes took the value. Both the set of a
// subkey and the offline write task ask it.
//
// Locks: none.
#pragma once

#include <cstdint>

#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

// Whether a set's fanout reached too few nodes, so that the subkey goes to
// the offline writes: never for Consensus or Incomplete (nothing logged);
// for Timeout and Exhausted, when fewer nodes agreed than the DHT's
// get_value_count, with one debug line either way.
bool check_set_fanout_outcome(const StorageManager& storage_manager, const OpaqueRecordKey& key, uint32_t subkey,
                              const FanoutResult& result);

}  // namespace lumerk
