// Reading and writing single subkeys through an open outbound transaction
// at Begin, and inspecting one of its records: `transaction_set` (the Set
// command, its answers recorded, the outcome read off the subkey's
// consensus), the write step that runs it under the subkey's `TransactSet`
// lock, `transaction_get` (under the subkey's `TransactGet` lock: the Get
// command, its answers recorded, the newer of the local snapshot and the
// nodes' value, decrypted) and `inspect_transaction_record`.
//
// Lock order: the start-up lock (shared; get and inspection), the
// subkey's lock, the admission of get_set_prologue, then the storage
// manager's `inner`, taken only around the outbound transaction manager's
// bookkeeping and never across a co_await.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_record_state.h"
#include "lumerk_core/storage_manager/record_report.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// What a set may put on the network: (value size + 72) bytes per node,
// saturating.
uint64_t transaction_set_upload_estimate(std::size_t value_size, std::size_t node_count);
// What a get may bring back: 32768 bytes per node, saturating.
uint64_t transaction_get_download_estimate(std::size_t node_count);

// A recorded set's outcome for `subkey`, from the record's consensus maps:
// null when the write reached the strict consensus; TryAgain "set did not
// reach consensus" when every answer took it but too few agreed; the
// value the answers settled on when a node kept a value of its own;
// Internal "record subkey <n> consensus value should not be missing:
// <key>" or "record subkey <n> should have a current consensus: <key>".
APIResult<SharedSignedValue> transaction_set_decision(const OutboundTransactionRecordState& record, uint32_t subkey);
// A recorded get's value for `subkey`: the newer of the local snapshot's
// and the nodes' (theirs on a tie), null when neither has one and the
// network had none at begin. The record state's InvalidArgument "subkey
// out of range"; Internal "subkey out of range" beyond the begin numbers;
// TryAgain "sequence number existed at transaction begin, but no value was
// returned".
APIResult<SharedSignedValue> transaction_get_choice(const OutboundTransactionRecordState& record, uint32_t subkey);

// Writes `value` (signed and encrypted already) to `subkey` of the
// record through the transaction; the caller holds the subkey's lock.
// None: the write took hold; a value: what the nodes settled on instead.
// Errors: the preparation's, the command's, the recording's, the
// transaction's absence, Internal "missing record state", and those of
// transaction_set_decision.
Awaitable<APIResult<SharedSignedValue>> transaction_set(std::shared_ptr<StorageManager> storage_manager,
                                                        OutboundTransactionHandle handle, RecordKey record_key,
                                                        uint32_t subkey, SharedSignedValue value);
// transaction_set under the subkey's `TransactSet` lock, held until it
// ends (also when the step is given up); the subkey, or the set's error.
Awaitable<APIResult<uint32_t>> transaction_set_write_step(std::shared_ptr<StorageManager> storage_manager,
                                                          OutboundTransactionHandle handle, RecordKey record_key,
                                                          OpaqueRecordKey opaque_record_key, uint32_t subkey,
                                                          SharedSignedValue value);

// Reads `subkey` of the record through the transaction, under its
// `TransactGet` lock (a slow lock wait logged, never cut short).
// NotInitialized before any lock when not started; TryAgain "dht is not
// online" once the lock is taken; the preparation's, the command's, the
// recording's errors; Internal "missing record in get: <key>"; those of
// transaction_get_choice; the decryption's.
Awaitable<APIResult<std::optional<ValueData>>> transaction_get(std::shared_ptr<StorageManager> storage_manager,
                                                               OutboundTransactionHandle handle, RecordKey record_key,
                                                               uint32_t subkey);

// The subkeys of the record (all of its schema without `subkeys`) with the
// local and network sequence numbers the transaction knows. NotInitialized
// when not started (the transaction manager not consulted); else the
// outbound transaction manager's inspection, under `inner`.
APIResult<RecordReport> inspect_transaction_record(const StorageManager& storage_manager,
                                                   OutboundTransactionHandle handle, OpaqueRecordKey record_key,
                                                   std::optional<ValueSubkeyRangeSet> subkeys, InspectScope scope);

}  // namespace lumerk
