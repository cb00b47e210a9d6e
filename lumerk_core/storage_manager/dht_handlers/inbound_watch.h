// The store side of a received WatchValue question: the watch placed,
// renewed, changed or cancelled on the remote record store for its
// watcher, or refused.
//
// Lock order: the storage manager's inner mutex only to copy the store
// handle; then the record's Watch lock in the store's lock table, held to
// the end; under it the store's inner mutex for each step on the watch
// table, never across a wait.
#pragma once

#include <optional>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

// In this order: a cancel (`params.count` 0) without a watch id, or with
// id 0, is InvalidMessage "can't cancel watch without id"; no remote store
// is NotInitialized; a watch id the store does not know, or a record it
// does not hold, is Rejected. Under the record's lock: a cancel ends the
// watch (Cancelled), when it is the record's and `params.watcher_member_id`
// placed it (else Rejected). Otherwise the expiration (0: the longest) is
// cut to now plus max_watch_expiration on the monotonic clock; one earlier
// than now plus min_watch_expiration cancels the watch named by
// `watch_id` as above, and without one is Rejected. Then the watch named
// by `watch_id` is changed (only by its watcher), or a new one added under
// the store's limits, the watcher a member when it is the record's owner
// or one of its schema's members. Errors of the store as they come.
Awaitable<APIResult<NetworkResult<InboundWatchResult>>> watch_on_remote_store(const StorageManager& storage,
                                                                              const Crypto& crypto, OpaqueRecordKey key,
                                                                              InboundWatchParameters params,
                                                                              std::optional<InboundWatchId> watch_id);

}  // namespace lumerk
