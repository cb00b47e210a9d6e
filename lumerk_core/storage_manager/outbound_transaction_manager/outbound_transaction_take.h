// What is left to do with a transaction once it is out of the outbound
// transaction manager, and the order its records are locked in.
//
// Plain functions on values the caller holds (under the storage manager's
// `inner` for a state still in the manager); no lock of their own.
#pragma once

#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_state.h"

namespace lumerk {

// The background work still running for a dropped transaction, in the
// order it was registered: what the clean-up waits for.
using OutboundTransactionCleanupList = std::vector<OutboundTransactionBackgroundToken>;

// Takes a dropped transaction apart: its running background tokens become
// the clean-up list (finished ones are left out), every route reference it
// held is released, and the rest of the state goes. Never fails.
OutboundTransactionCleanupList outbound_transaction_take(OutboundTransactionState state);

// The records' keys in typed-key order (crypto kind first, supported kinds
// first, then the key bytes): the order multi-record locks take them in.
std::vector<OpaqueRecordKey> transaction_record_keys_sorted(
    const std::vector<OutboundTransactionRecordState>& record_states);

}  // namespace lumerk
