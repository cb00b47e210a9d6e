// The change inspections of outbound watches as the watch task starts
// them on the storage manager's background processor: the plain one
// (StorageManager::inspect_for_changes, retried 5 s after any failure
// while the record keeps its watch) and the one for a record that is a
// member of a transaction, which reads through a background transaction
// over the membership's records (inspect_for_changes_transactional: the
// transaction's picture of the record, then transaction_get) and is
// retried only when that transaction asks for a later attempt (TryAgain).
// A plain inspection would be wrong for a member: a plain get takes the
// record out of its transaction.
//
// Locks: the tasks take the storage manager's `inner` only to queue a
// retry, never across a wait. The transactional inspection runs inside
// the background run's start-up lock entry; it holds a subkey's
// `TransactGet` lock only while transaction_get runs and nothing of the
// record while its report waits for the record's `Watch` lock, so a
// watch operation holding `Watch` (or a close queued behind one) only
// delays it. The run's teardown rollback waits for the members'
// `TransactRollback` locks after the report is done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

// A failed inspection is tried again this much later.
inline constexpr TimestampDuration kChangeInspectionRetryDelayUs = 5'000'000;

// The not-before time of a retry of an inspection that failed at `now`,
// saturating at the largest timestamp.
Timestamp change_inspection_retry_ts(Timestamp now);
// What one inspection reports: `value`, the newer value of `subkey`, with
// `subkeys`, the changed subkeys from `subkey` upwards (the later ones
// travel unfetched).
struct ChangeInspectionChoice {
  ValueData value;
  uint32_t subkey = 0;
  ValueSubkeyRangeSet subkeys;
  friend bool operator==(const ChangeInspectionChoice&, const ChangeInspectionChoice&) = default;
};
// The value of one subkey as the network holds it now; nothing when no
// node has one.
using ChangeInspectionFetch = std::function<Awaitable<APIResult<std::optional<ValueData>>>(uint32_t subkey)>;
// The report choice of one inspection: the changed subkeys of `report`
// fetched one by one in ascending order until a value comes back whose
// sequence number is greater than the report's local one for that subkey
// (or there is no local one). A fetch that finds nothing, or a value that
// is not newer, moves on to the next subkey; a fetch's error ends the
// choice with it. Nothing when no subkey changed or none gave a newer
// value.
Awaitable<APIResult<std::optional<ChangeInspectionChoice>>> choose_change_inspection_report(
    RecordReport report, ChangeInspectionFetch fetch);

// The plain inspection task: runs inspect_for_changes and hands a failure
// to retry_failed_change_inspection at the monotonic time then.
Awaitable<void> plain_change_inspection_task(LumerkComponentRegistry registry, RecordKey record_key,
                                             OpaqueRecordKey key, ValueSubkeyRangeSet subkeys);
// A failed plain inspection: "Failed to inspect record for changes, will
// retry: <error>" at debug level under "stor", then, under `inner`, the
// inspection queued again for change_inspection_retry_ts(now) while the
// record still has an outbound watch (merged with a request already
// queued); else nothing.
void retry_failed_change_inspection(const StorageManager& storage_manager, RecordKey record_key,
                                    const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys,
                                    const LumerkAPIError& error, Timestamp now);

// The transactional inspection task: background_transaction_change_inspection,
// with its failure handed to handle_transactional_inspection_failure.
Awaitable<void> transactional_change_inspection_task(LumerkComponentRegistry registry, RecordKey record_key,
                                                     OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                     TransactionMembership membership);
// The transactional task's body: inspect_record (FreshGet) of the watched
// record first; no changed subkey (above what was reported already,
// above_reported_seqs), success with no transaction begun;
// else a background transaction over `membership`'s records with the
// watched record as the triggering one, whose action is
// inspect_for_changes_transactional. The inspection's error, or the
// background transaction's (TryAgain when it must wait for the foreground
// or for contended records).
Awaitable<APIResult<void>> background_transaction_change_inspection(std::shared_ptr<StorageManager> storage_manager,
                                                                    TransactionMembership membership,
                                                                    RecordKey record_key, ValueSubkeyRangeSet subkeys);
// `report` with each subkey's local sequence number raised to the one last
// reported for it by the record's outbound watch (when there is one and
// it is higher). A member record's local copy stays behind until its
// transaction writes it, so without this an inspection would report the
// same change again on every later look.
RecordReport above_reported_seqs(const StorageManager& storage_manager, const OpaqueRecordKey& key,
                                 RecordReport report);
// The inspection inside the transaction of `handle`: the transaction's
// local and network sequence numbers of `subkeys` (FreshGet), the local
// ones raised to what was reported already (above_reported_seqs), then the
// changed subkeys read one by one through transaction_get, and the first
// value newer than that reported with its sequence number recorded. Its
// failures are logged at debug under "stor" ("Failed to inspect record
// for changes (transactional): <error>", "Failed to get changed record
// (transactional): <error>") and end it without a report; nothing is
// returned.
Awaitable<void> inspect_for_changes_transactional(std::shared_ptr<StorageManager> storage_manager,
                                                  OutboundTransactionHandle handle, RecordKey record_key,
                                                  ValueSubkeyRangeSet subkeys);
// A failed transactional inspection: TryAgain queues it again for
// change_inspection_retry_ts(now), unlogged; any other error is logged
// once ("transactional change inspection failed: <error>", debug, "stor")
// and nothing is queued.
void handle_transactional_inspection_failure(const StorageManager& storage_manager, RecordKey record_key,
                                             ValueSubkeyRangeSet subkeys, const LumerkAPIError& error, Timestamp now);

}  // namespace lumerk
