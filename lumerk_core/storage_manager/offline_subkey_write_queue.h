// The offline write queue: the subkey writes this node keeps for the
// network while it cannot make them, one OfflineSubkeyWrite per record in
// the storage manager's `offline_subkey_writes` (insertion order). These
// are the only operations on it: a local write queues a subkey
// (StorageManager::add_offline_subkey_write), a newer local value withdraws
// one (StorageManager::remove_offline_subkey_write), and the offline write
// task claims one subkey at a time (StorageManager::next_offline_work_item).
//
// Lock order: all of it runs under the storage manager's `inner` mutex,
// which is held for the map operation alone and never across a co_await.
#pragma once

#include <string>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// One claimed subkey write: a copy of the record's key and safety
// selection, and the one subkey handed out (now in flight).
struct WorkItem {
  OpaqueRecordKey opaque_record_key;
  SafetySelection safety_selection;
  ValueSubkeyRangeSet subkeys;

  std::string debug_text() const;
  friend bool operator==(const WorkItem&, const WorkItem&) = default;
};

// One flush waiting for a record's offline write to go: it holds a token
// of `signal`, which fires when the waiter is dropped.
struct OfflineWriteWaiter {
  uint64_t id = 0;
  StopSource signal;
};

// A record with this many subkeys in flight is given no further one.
inline constexpr uint64_t kMaxOfflineSubkeysInFlight = 4;

}  // namespace lumerk
