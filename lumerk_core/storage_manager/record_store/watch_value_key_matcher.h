// The member test of a watched record: whether a watcher's member id is the
// record's owner or one of the members its schema lists. A watcher the test
// answers yes for is held to the member watch limit, any other to the
// public one (InboundWatches::add_watch).
//
// Lock order: holds copies only, takes no lock and never waits; called under
// the record store's inner mutex.
#pragma once

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_watches.h"

namespace lumerk {

// The test over `schema` and `owner` (the member id of the descriptor's
// owner key), both taken over. A member id matches when it equals the
// owner's (crypto kind, length, then bytes), or, with an SMPL schema, when
// its bytes are some listed member's key, whatever its crypto kind (member
// keys carry none). Subkey counts play no part. A call allocates nothing
// and changes nothing, so one matcher answers any number of calls.
InboundWatchIsMember watch_value_key_matcher(DHTSchema schema, MemberId owner);

}  // namespace lumerk
