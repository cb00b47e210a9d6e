// The storage manager's "offline_subkey_writes_task": once a second, while
// the node is online and the queue holds anything, each queued subkey is
// claimed (StorageManager::next_offline_work_item) and written to the
// network with the SetValue fanout, at most 16 at a time; each item's
// result is folded back into the queue, and at the end of the pass every
// subkey still in flight is pending again.
//
// Lock order: the storage manager's `inner` mutex only for the queue's
// short sections, never across a co_await. The local store's subkey lock
// is taken only to store a value the network returned instead of ours; it
// is not held across the network write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/storage_manager/offline_subkey_write_queue.h"
#include "lumerk_core/storage_manager/set_value/outbound_set_value.h"
#include "lumerk_core/storage_manager/set_value/set_fanout_outcome.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// What one work item came to.
struct WorkItemResult {
  WorkItem work_item;
  // The item's subkeys that leave the queue: written to enough nodes, or
  // with nothing left to write.
  ValueSubkeyRangeSet written_subkeys;
  // One pair per subkey whose network write returned a result, in order.
  std::vector<SubkeysFanoutResult> fanout_results;

  std::string debug_text() const;
};

// The outcome of writing one queued subkey.
struct OfflineWriteOutcome {
  // The network write returned a final result.
  struct Written {
    OutboundSetValueResult result;
  };
  // Not written now; the item stops and its subkeys stay queued.
  struct Retry {};
  // Known to have nothing to write: the subkey leaves the queue.
  struct Discard {};
  std::variant<Written, Retry, Discard> value;
};

// The network write of one subkey; outbound_set_value unless a test puts
// its own here.
using OfflineOutboundSet = std::function<Awaitable<APIResult<OutboundSetValueResult>>(
    const StorageManager& storage_manager, OpaqueRecordKey key, uint32_t subkey, SafetySelection safety_selection,
    std::shared_ptr<const SignedValueData> value, std::shared_ptr<const SignedValueDescriptor> descriptor)>;

// Folds an item's result back: the unwritten subkeys are pending again
// (and stay in flight until the pass ends), the written ones leave; an
// entry with nothing left goes and its waiting flushes are released. A
// record without an entry gets a warning and nothing else. The fanout
// results then go to the local record (whether or not there was an entry).
void finish_offline_subkey_write(const StorageManager& storage_manager, const WorkItemResult& result);

// Writes one queued subkey: Retry at once while offline and when the local
// read fails (the value may still be there); Discard when the record, the
// value or the descriptor is known to be gone; else the network write,
// raced with `stop` (Retry when it fires first, or when the write fails or
// is partial). A returned value other than ours is stored locally, under
// the local store's lock of that subkey, and the subkey is withdrawn from
// the queue. Fails only when that local write fails.
Awaitable<APIResult<OfflineWriteOutcome>> push_offline_subkey(StorageManager& storage_manager, StopToken stop,
                                                              OpaqueRecordKey key, uint32_t subkey,
                                                              SafetySelection safety_selection,
                                                              const OfflineOutboundSet& outbound_set);

// One work item: its subkeys in order until one is not written, the stop
// token checked before each; the result goes to
// finish_offline_subkey_write. On an error nothing is folded back (the
// subkeys are pending again when the pass ends).
Awaitable<void> write_single_offline_subkey(StorageManager& storage_manager, StopToken stop, WorkItem item,
                                            OfflineOutboundSet outbound_set = {});

// One pass of the task over the registry's storage manager. Always
// succeeds.
Awaitable<Result<void, ErrorReport>> offline_subkey_writes_task_routine(LumerkComponentRegistry registry,
                                                                        StopToken stop, Timestamp last_ts,
                                                                        Timestamp cur_ts,
                                                                        OfflineOutboundSet outbound_set = {});

// At most this many work items run at once within one pass.
inline constexpr std::size_t kMaxOfflineWorkItemsRunning = 16;

}  // namespace lumerk
