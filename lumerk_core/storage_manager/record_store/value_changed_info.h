// One value-change notification for one inbound watch: who to tell, about
// which record and subkeys, how many notifications the watch has left, and
// the current value when exactly one subkey changed.
//
// Lock order: a plain value; takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/rpc_coders/target.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_id_allocators.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"

namespace lumerk {

struct ValueChangedInfo {
  // The watcher's node or private route.
  Target target;
  OpaqueRecordKey record_key;
  // Every watched subkey written since the watch's changes were last taken.
  ValueSubkeyRangeSet subkeys;
  // Notifications the watch may still send after this one; 0 on the last.
  uint32_t count = 0;
  InboundWatchId watch_id = 0;
  // The one changed subkey's value at the time it was read; absent when
  // more than one subkey changed.
  std::shared_ptr<const SignedValueData> value;

  std::string debug_text() const;
};

}  // namespace lumerk
