// What a DHT fanout about one record starts from besides the nodes closest
// to it: the live nodes the local record store knows to hold the record.
//
// Lock order: the storage manager's `inner` only to copy the local store's
// handle (let go at once), then the local store's `inner`, under which the
// routing table's entries are read, each under its own lock. Nothing here
// awaits.
#pragma once

#include <optional>
#include <vector>

#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

// The nodes of the local record's node table that the routing table knows
// and that are neither Punished nor Dead now, in no particular order; this
// node's own id and ids the routing table refuses or does not know are left
// out. Nothing when the local store does not hold the record (its use order
// is not touched either way); NotInitialized without a local store.
APIResult<std::optional<std::vector<NodeRef>>> fanout_context_for_record(const StorageManager& storage_manager,
                                                                         const OpaqueRecordKey& key);

}  // namespace lumerk
