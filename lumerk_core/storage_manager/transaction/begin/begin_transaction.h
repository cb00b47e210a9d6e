// Beginning an outbound transaction over opened records
// (`begin_transaction`), and its parts: the checks of the key list, the
// scan for transactions holding the records and their pre-emption, the
// timed begin of one record and the fanout over all records. A free
// function over the storage manager, as the rollback is: it needs the
// TransactBegin fanout and the rollback, which sit above the storage
// manager's library.
//
// Lock order: the start-up lock, the records' `TransactBegin` locks (the
// records lock), the `TransactRollback` locks a pre-emption tries on the
// other records of a background transaction, then the storage manager's
// `inner`, taken only for bookkeeping and released before every co_await.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transact_params.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

inline constexpr std::size_t kMaxTransactionRecords = 32;

// What the storage manager's own maintenance hands to the begin of a
// background transaction: the peeks it took on the records before the
// begin (let go once the begin holds its own locks) and the operation
// signer stored for each record.
struct BackgroundTransactionArgs {
  std::vector<StorageManagerRecordLockTable::PeekGuard> probe_holds;
  std::map<OpaqueRecordKey, KeyPair> member_signers;
};

// Begins one transaction over 1 to 32 opened records and returns its
// handle, registered in stage Begin with the records unlocked again. A
// background begin (with `background`) takes the records' locks only when
// they are free and signs with the stored signers; a foreground one waits
// for them, stamps the foreground activity, and rolls back and drops the
// background transactions on its records; it signs with the opened
// record's writer, else `writer`, else the anonymous key pair of the
// record's kind. One TransactBegin fanout per record, all at once; a
// failure after the registration drops the transaction and rolls it back
// in the background.
//
// Errors, each returned as it is: those of check_begin_record_keys;
// NotInitialized (not started, or no local store); TryAgain "transaction
// begin contended" (a busy lock of a background begin, a record of an
// open foreground transaction, or a busy record of a background
// transaction to pre-empt); TryAgain "dht is not online"; the local
// store's; TryAgain "record has pending offline writes, try again later";
// InvalidArgument "record not open"; Generic "record encryption key does
// not match opened record encryption key: <key>"; Internal "missing
// stored operation signer for background transaction: <key>" or "missing
// local snapshot"; the registration's and begin parameters' (the
// transaction then removed again); the fanout's and the recording's; the
// guard's.
Awaitable<APIResult<OutboundTransactionHandle>> begin_transaction(std::shared_ptr<StorageManager> storage_manager,
                                                                  std::vector<RecordKey> record_keys,
                                                                  std::optional<BackgroundTransactionArgs> background,
                                                                  std::optional<KeyPair> writer);

// The key list of a begin: MissingArgument "begin_transaction requires one
// or more records", InvalidArgument "begin_transaction has more than 32
// records" (the count as value), or MissingArgument "transaction can not
// have duplicate record keys" for two keys of one record, whatever their
// encryption keys (only one of them can match the opened record, and the
// begin would otherwise ask for that record's lock twice).
APIResult<void> check_begin_record_keys(const std::vector<RecordKey>& record_keys);

// The keys' text forms joined by ", ".
std::string record_keys_text(const std::vector<OpaqueRecordKey>& keys);

// The slow-begin line: "StorageManager::begin_transaction
// outbound_transact_begin: " and `message`, at debug under "stor".
void begin_transaction_slow_log(std::string_view log_key, std::string message);

// The foreground begin's contention step, with the records lock held: a
// record of an open foreground transaction is TryAgain "transaction begin
// contended" (one "network_result" line, nothing pre-empted); each
// background transaction on the records is rolled back and dropped, in
// the order first met, once the locks of all their other records were
// free to take (TryAgain "transaction begin contended" otherwise, nothing
// pre-empted). A failed rollback is logged and the drop goes on.
Awaitable<APIResult<void>> preempt_background_holders(std::shared_ptr<StorageManager> storage_manager,
                                                      std::vector<OpaqueRecordKey> keys);

// One record's begin fanout under the RPC time-out `limit_us`: a slow one
// writes begin_transaction_slow_log lines and is never cut short.
Awaitable<APIResult<OutboundTransactBeginResult>> timed_record_begin(std::shared_ptr<StorageManager> storage_manager,
                                                                     SharedOutboundTransactBeginParams params,
                                                                     TimestampDuration limit_us);

// Every record's timed begin at once, each accepted result's nodes noted
// with the local record (`consensus_width` kept), then all results
// recorded with the transaction. The first failed record begin (logged
// "error in outbound_transact_begin: ") or the recording's failure; a
// result whose schema does not decode, whose numbers do not match the
// schema while nodes sent values, or whose record the local store lost
// ends the fanout at once (the begins still running cancelled, nothing
// recorded) with that error.
Awaitable<APIResult<void>> run_begin_fanout(std::shared_ptr<StorageManager> storage_manager,
                                            std::vector<SharedOutboundTransactBeginParams> params,
                                            TimestampDuration limit_us, std::size_t consensus_width);

}  // namespace lumerk
