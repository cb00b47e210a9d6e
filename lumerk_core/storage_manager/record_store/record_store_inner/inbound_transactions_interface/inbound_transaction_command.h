// The commands on an inbound transaction after its begin: get, set, end,
// rollback and commit. What end's first step hands to its second, what
// commit's checks hand to its write, the sequence list two snapshots are
// compared by, the admission of a command by its transaction's origin, and
// the check of a value that set needs from outside the record store.
//
// Every command runs on the remote store under the record's lock in the
// store's record lock table (one purpose per command), with the store's
// `inner` taken only around the synchronous steps (RecordStoreInner's
// inbound_transaction_get / _set, end_inbound_transaction,
// finish_end_inbound_transaction, rollback_inbound_transaction,
// commit_inbound_transaction, finish_commit_inbound_transaction). End takes
// the fresh snapshot, set checks the value and commit writes, each with
// `inner` released and the record lock kept. See RecordStore::
// end_inbound_transaction and its neighbours.
//
// Lock order: plain values, no lock of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/record_store/record.h"
#include "lumerk_core/storage_manager/record_store/record_snapshot.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transactions_interface.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_core/core_types/values/value_seq_num.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// The outcome of end's first step.
struct InboundTransactionEndStage {
  // Done: no snapshot needed.
  struct Finished {
    InboundTransactCommandResult result;
  };
  // The record's list is now locked by the transaction; the caller takes a
  // fresh snapshot of `record_key` and hands it to the second step.
  struct SnapshotNeeded {
    OpaqueRecordKey record_key;
    InboundTransactionId transaction_id = 0;
    SharedRecordSnapshot opt_begin_snapshot;  // null: the record was not held at begin
  };

  std::variant<Finished, SnapshotNeeded> value;
};

// What commit's checks hand to its write: the record to create first (when
// the store does not hold it) and the staged values in ascending subkey
// order.
struct InboundTransactionCommitPlan {
  std::optional<RemoteRecord> new_record;
  std::vector<std::pair<uint32_t, std::shared_ptr<const SignedValueData>>> values;
};

// Commit's checks: either the command's result already, or the write to do.
using InboundTransactionCommitStep = std::variant<InboundTransactCommandResult, InboundTransactionCommitPlan>;

// The sequence list two snapshots are compared by at end: one entry per
// slot, none for an empty slot or the reserved all-ones number; no list at
// all for a record that was not held.
std::optional<std::vector<std::optional<ValueSeqNum>>> inbound_snapshot_seqs(const SharedRecordSnapshot& snapshot);

// Whether a command for transaction `id` from `origin` reaches its record:
// Internal "invalid transaction id" for 0; false for an id no live
// transaction carries, and for one begun from another origin (its
// transaction is left as it is); true otherwise.
APIResult<bool> inbound_transaction_admits(const InboundTransactions& table, InboundTransactionId id,
                                           const InboundTransactionOrigin& origin);

// The check a staged value must pass, supplied by the storage manager: the
// transaction's descriptor against the record key, the value's signature by
// its writer for the subkey, the writer's right to the subkey and the
// value's size under the descriptor's schema. True: the value may be staged.
using InboundTransactionValueCheck =
    std::function<Awaitable<bool>(OpaqueRecordKey record_key, std::shared_ptr<const SignedValueDescriptor> descriptor,
                                  std::shared_ptr<const SignedValueData> value, uint32_t subkey)>;

// Texts of the dispatcher's refusals of a malformed Set (InvalidMessage).
inline constexpr std::string_view kTransactSetMissingSubkey = "missing subkey";
inline constexpr std::string_view kTransactSetMissingValue = "missing value";

}  // namespace lumerk
