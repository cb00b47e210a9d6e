// The TransactCommand exchange of one record of an outbound transaction:
// one question to each of the record's commanded node transactions
// (`outbound_transact_command_per_node` and its timed and background
// forms), run together in passes by `outbound_transact_command` until the
// required number of valid answers is in, a short grace after that for
// the rest, a new pass for the unanswered while passes bring new valid
// answers, and every node without an answer listed as Skipped, nearest to
// the record first. `transaction_duration_recorder` runs one such exchange
// under a duration limit that only writes log lines.
//
// The exchange changes no transaction state: its caller records the
// result with the outbound transaction manager, under the storage
// manager's `inner`, once the exchange is over.
//
// Locks: the storage manager's `inner` only while the local store is
// taken, the local store's `inner` only while the record's descriptor is
// copied, the background processor's own lock while an exchange is handed
// to it; none is held across a co_await. Each command to a node
// transaction goes the way its begin went (its own safety selection), so
// the node's binding of its transaction to the asker holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transact_params.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// What one node's exchange ends with: an error (the question could not be
// made at all), no answer (none usable within the limits: none), or the
// node's answer.
using TransactCommandPerNodeOutcome = APIResult<std::optional<OutboundTransactCommandPerNodeResult>>;

// --- one node ---

// The TransactCommand to `target` (over its own safety selection, else
// `params`'): Answered with Valid or Invalid as the node says, the answer's
// seqs, subkey, value and expiration whatever it says, and the round trip
// since `start_ts` (raw time; 0 when the clock went back) for a valid one
// only. Every network failure is no answer; an RPC error is the error.
Awaitable<TransactCommandPerNodeOutcome> outbound_transact_command_per_node(
    LumerkComponentRegistry registry, CommandNodeTransaction target, RoutingDomain routing_domain,
    SharedOutboundTransactCommandParams params, std::shared_ptr<const SignedValueDescriptor> descriptor,
    Timestamp start_ts);
// The limit of the timed form in whole milliseconds: `timeout_us` / 1000,
// the largest 32-bit value from 2^32 ms on.
uint32_t transact_command_timeout_ms(TimestampDuration timeout_us);
// The same under a limit of `timeout_us`; no answer when it passes first
// (the question's reply wait is abandoned).
Awaitable<TransactCommandPerNodeOutcome> outbound_transact_command_per_node_timed(
    LumerkComponentRegistry registry, CommandNodeTransaction target, RoutingDomain routing_domain,
    SharedOutboundTransactCommandParams params, std::shared_ptr<const SignedValueDescriptor> descriptor,
    Timestamp start_ts, TimestampDuration timeout_us);
// The timed form with its outcome dropped, for the background processor.
Awaitable<void> outbound_transact_command_per_node_background(LumerkComponentRegistry registry,
                                                              CommandNodeTransaction target,
                                                              RoutingDomain routing_domain,
                                                              SharedOutboundTransactCommandParams params,
                                                              std::shared_ptr<const SignedValueDescriptor> descriptor,
                                                              Timestamp start_ts, TimestampDuration timeout_us);

// --- the passes over a record's nodes ---

// How long to wait for further answers once `required` valid ones are in:
// 3 × the `required`-th smallest round trip among the valid answers that
// have one (fewer: the largest of them; none: 0), at most `cap`.
TimestampDuration transact_command_grace(const std::vector<OutboundTransactCommandPerNodeResult>& collected,
                                         uint64_t required, TimestampDuration cap);
// `now` + `grace`, the largest timestamp when that overflows.
Timestamp transact_command_deadline(Timestamp now, TimestampDuration grace);
// Completes the answers: a Skipped one for every commanded node
// transaction without an answer (in their order), then all of them
// ordered nearest first by the XOR distance of the node's id to the record
// key (stable).
std::vector<OutboundTransactCommandPerNodeResult> complete_transact_command_results(
    const OutboundTransactCommandParams& params, std::vector<OutboundTransactCommandPerNodeResult> collected);

// One node's exchange as the passes start it: with the time it is created
// (raw) and its time limit.
using TransactCommandExchange = std::function<Awaitable<TransactCommandPerNodeOutcome>(
    const CommandNodeTransaction& target, Timestamp start_ts, TimestampDuration timeout_us)>;
// Where the passes hand one node's exchange when no answer is required
// (to run on its own, its outcome dropped); false when it was dropped
// unstarted.
using TransactCommandBackground =
    std::function<bool(const CommandNodeTransaction& target, Timestamp start_ts, TimestampDuration timeout_us)>;
// What the passes use of the world: the exchange, the background hand-over
// and the RPC time-out in milliseconds, read at the start of every pass.
struct TransactCommandPassEnv {
  TransactCommandExchange exchange;
  TransactCommandBackground background;
  std::function<uint32_t()> rpc_timeout_ms;
};
// The passes, on the caller's task: the exchanges of a pass run together
// and their outcomes are taken as they come; an error ends the call with
// it (logged "Error performing transaction command: " at ERROR under
// "network_result"; the others cancelled). Without required answers every
// exchange goes to the background and every node is Skipped.
Awaitable<APIResult<OutboundTransactCommandResult>> run_transact_command_passes(
    SharedOutboundTransactCommandParams params, TransactCommandPassEnv env, std::string log_key);

// --- the storage manager's exchange ---

// The exchange of one record: NotInitialized without a local store; the
// store's error; Internal "record does not exist in transaction" for a
// record the local store does not hold, except for a Rollback, which needs
// no descriptor (its answers carry no value) and so still reaches the
// nodes of a record removed here since the begin. Runs as the timed
// section "outbound_transact_command" (debug lines under "stor").
Awaitable<APIResult<OutboundTransactCommandResult>> outbound_transact_command(
    std::shared_ptr<StorageManager> storage_manager, SharedOutboundTransactCommandParams params);

// --- the timed record command ---

// The log prefixes of the stages that run timed record commands.
inline constexpr std::string_view kEndTransactionCommandLog =
    "StorageManager::end_transaction_locked outbound_transact_command: ";
inline constexpr std::string_view kCommitTransactionCommandLog =
    "StorageManager::commit_transaction_locked outbound_transact_command: ";
inline constexpr std::string_view kRollbackTransactionCommandLog =
    "StorageManager::rollback_transaction_locked outbound_transact_command: ";
inline constexpr std::string_view kRollbackGuardCommandLog =
    "StorageManager::rollback_guard_locked_failure outbound_transact_command: ";
inline constexpr std::string_view kPartialDropCommandLog =
    "StorageManager::partial_drop_and_background_rollback_locked outbound_transact_command: ";
inline constexpr std::string_view kTransactionSetCommandLog =
    "StorageManager::transaction_set outbound_transact_command: ";
inline constexpr std::string_view kTransactionGetCommandLog =
    "StorageManager::transaction_get outbound_transact_command: ";

// A stage's slow-command log: `prefix` and the line, at DEBUG under "stor"
// with `log_key`.
DurationLimitLog transaction_command_log(std::string log_key, std::string_view prefix);

// `command` (an exchange) awaited under `limit_us`: "Duration limit
// exceeded: " when the limit passes while it runs, "Excessive duration: "
// when it ended later than the limit; it is never cut short and its
// outcome passes through unchanged.
Awaitable<APIResult<OutboundTransactCommandResult>> transaction_duration_recorder(
    Awaitable<APIResult<OutboundTransactCommandResult>> command, TimestampDuration limit_us, DurationLimitLog log);
// The storage manager's exchange of `params` as a timed record command.
Awaitable<APIResult<OutboundTransactCommandResult>> transaction_duration_recorder(
    std::shared_ptr<StorageManager> storage_manager, SharedOutboundTransactCommandParams params,
    TimestampDuration limit_us, DurationLimitLog log);

}  // namespace lumerk
