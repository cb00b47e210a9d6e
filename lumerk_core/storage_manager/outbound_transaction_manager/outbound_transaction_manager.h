// The outbound transaction manager: every DHT transaction this node has
// begun on other nodes. It hands out transaction handles (txids from 0) and
// local node transaction ids (lnxids from 1,000,000,000), both counting up
// and wrapping around, never handing out one in use; it knows which open
// transaction holds each record (a record is in at most one), owns the
// state of every open transaction, maps each local id back to its
// transaction and record, and owns the keepalive processor between
// start-up and shut-down.
//
// No lock and no task of its own: a plain value inside the storage
// manager's inner state, and every method runs with the storage manager's
// `inner` held, never across a co_await. Lock order: `inner`, then the
// keepalive processor's deadline map, then one keepalive's state.
//
// Nothing is persisted: the storage manager's shut-down replaces the
// manager with a new, empty one, and a restart forgets every transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/node_transaction.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transact_params.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_keepalive_processor.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_state.h"
#include "lumerk_core/storage_manager/record_report.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

class OutboundTransactionManager {
 public:
  static constexpr uint64_t kFirstLnxid = 1'000'000'000;

  // A manager tied to no registry: the storage manager's inner state before
  // its manager is made with create().
  OutboundTransactionManager() = default;
  // A new, empty manager: no transactions, next txid 0, next lnxid
  // 1,000,000,000, no keepalive processor.
  static OutboundTransactionManager create(const LumerkComponentRegistry& registry);

  // At the storage manager's start-up, on the runtime: re-attaches every
  // open state to the registry, dropping node transactions that have
  // expired or whose node the routing table no longer knows, and starts a
  // new keepalive processor.
  void startup();
  // At the storage manager's shut-down: takes the keepalive processor out;
  // awaiting the result (after `inner` is released) stops it.
  Awaitable<void> shutdown();

  // A transaction over `records` (in their order). Generic "Record <key>
  // already has a transaction open" when one of them is held by an open
  // transaction (nothing changes); TryAgain "no free transaction handles
  // available" when every txid is in use; Internal "record info already
  // exists" when a record is given twice (no map changes, but the txid is
  // consumed).
  APIResult<OutboundTransactionHandle> new_transaction(std::vector<OutboundTransactionRecordParams> records,
                                                       OutboundTransactionKind kind);
  // Removes the transaction with its record keys, local id mappings and
  // keepalives and hands its state back (its node transactions inside);
  // nothing when no transaction is open under `handle`.
  std::optional<OutboundTransactionState> drop_transaction(OutboundTransactionHandle handle);

  // TransactionNotFound "missing transaction" when none is open under it.
  APIResult<const OutboundTransactionState*> transaction_state_lookup(OutboundTransactionHandle handle) const;
  APIResult<OutboundTransactionState*> transaction_state_lookup_mut(OutboundTransactionHandle handle);
  // In ascending key order.
  std::optional<std::vector<OpaqueRecordKey>> transaction_record_keys(OutboundTransactionHandle handle) const;
  std::optional<OutboundTransactionKind> transaction_kind(OutboundTransactionHandle handle) const;
  std::optional<OutboundTransactionHandle> transaction_handle_for_record(const OpaqueRecordKey& key) const;

  // --- node transactions ---
  // Registers a node that accepted the begin of a record under a new local
  // id, with a keepalive when the processor runs. The id is consumed even
  // when a later step fails: TryAgain "no free local node transaction ids
  // available", TransactionNotFound "missing transaction", Internal
  // "missing record state", or the record state's refusal.
  APIResult<void> new_local_node_transaction_id(NodeTransactionParams params);
  // The record state holding `lnxid` in the transaction `handle`, for the
  // background paths: every miss is logged at debug level and gives null.
  OutboundTransactionRecordState* record_state_for_node_transaction(OutboundTransactionHandle handle,
                                                                    LocalNodeTransactionId lnxid);
  // A node has answered a keepalive: stores the round trip, refreshes the
  // expiration at Begin or End, and tells whether the node transaction is
  // still at Begin (false when its transaction is gone). Internal when the
  // mapping points at nothing.
  APIResult<bool> update_node_keepalive(LocalNodeTransactionId lnxid, Timestamp expiration,
                                        std::optional<TimestampDuration> rtt);

  // Applies a record's command result to its node transactions: `Result`
  // has `params` (a shared pointer to parameters with `record_key` and
  // `node_transactions`, a list of CommandNodeTransaction; the key opaque
  // or not) and `per_node_results` (OutboundTransactCommandPerNodeResult).
  // A Valid
  // answer stores its round trip and runs `action(context, node, result)`
  // (an APIResult<void>); Invalid moves the node to Rollback; Skipped
  // changes nothing; a node that was sent the command and gave no answer
  // moves to Failed. Internal "node transaction has multiple results: <key>
  // pnr=<answer>" (the opaque key: the encryption key stays out of it)
  // for an answer from a node that was not asked, or a second answer; "missing node
  // transaction" for an answer the record does not hold. An error leaves
  // the changes made to earlier nodes in place.
  template <class Result, class Context, class Action>
  static APIResult<Context> node_result(NodeTransactionMap& node_transactions, const Result& result, Context context,
                                        Action&& action);

  // --- stage checks and the parameters of the exchanges ---
  // That the transaction's stage consensus is `wanted` (none: not begun
  // yet). Not begun while `wanted` is a stage: Generic "transaction not
  // started"; any other stage: TransactionNotFound "stage was <stage>,
  // wanted <wanted>" ("Init" for none).
  static APIResult<void> check_transaction_stage(const OutboundTransactionState& state,
                                                 std::optional<OutboundTransactionStage> wanted);
  // The transaction under `handle`, looked up and its stage checked as
  // above.
  APIResult<const OutboundTransactionState*> staged_transaction_state(
      OutboundTransactionHandle handle, std::optional<OutboundTransactionStage> wanted) const;
  // Each first looks the transaction up (TransactionNotFound "missing
  // transaction") and checks its stage: none for begin, End for commit,
  // Begin for the others. Nothing changes but, for end, the keepalives of
  // the ended node transactions, removed once every record's parameters
  // are built.
  // One per record, in record order.
  APIResult<std::vector<SharedOutboundTransactBeginParams>> prepare_transact_begin_params(
      OutboundTransactionHandle handle) const;
  // End to every node transaction of each record.
  APIResult<std::vector<SharedOutboundTransactCommandParams>> prepare_transact_end_params(
      OutboundTransactionHandle handle);
  // Commit to the node transactions that need it (needs_commit); the others
  // count from the start.
  APIResult<std::vector<SharedOutboundTransactCommandParams>> prepare_transact_commit_params(
      OutboundTransactionHandle handle) const;
  // Get of `subkey` of one record from all its node transactions, and Set
  // of `value` to those still at Begin. InvalidArgument ("record not in
  // transaction", "opaque_record_key", key) for a record the transaction
  // does not hold, Internal "missing descriptor" before its descriptor is
  // known, InvalidArgument ("subkey out of range", "subkey", n) for a
  // subkey outside its schema.
  APIResult<SharedOutboundTransactCommandParams> prepare_transact_get_params(OutboundTransactionHandle handle,
                                                                             const OpaqueRecordKey& record_key,
                                                                             uint32_t subkey) const;
  APIResult<SharedOutboundTransactCommandParams> prepare_transact_set_params(OutboundTransactionHandle handle,
                                                                             const OpaqueRecordKey& record_key,
                                                                             uint32_t subkey,
                                                                             SharedSignedValue value) const;

  // After the begin fanouts, per result in order: the transaction keeps its
  // route references; the record must have at least `set_value_count` node
  // transactions (TryAgain "did not get consensus of transaction ids in
  // begin (rec=<key>, count=<n>, required_consensus=<N>)"), takes the
  // descriptor and the sequence numbers, and must agree on Begin (Generic
  // "record <key> has no stage consensus during begin results recording",
  // "record <key> has stage consensus <stage> during begin results
  // recording, wanted Begin"). TransactionNotFound "missing transaction";
  // Internal "missing record during begin results recording: <key>". The
  // first error ends it, the results before it applied.
  APIResult<void> record_transact_begin_results(std::vector<OutboundTransactBeginResult> results);

  // --- recording the command results (outbound_transaction_results.cpp) ---
  // Each looks the transaction up and checks its stage as the preparation
  // did (End: Begin; Commit: End; Get and Set: Begin), then applies every
  // node's answer: a Valid one keeps its round trip and runs the command's
  // action, Invalid moves the node to Rollback, Skipped changes nothing, a
  // node commanded but missing from the answers moves to Failed. The first
  // error ends it; nodes updated before it keep their updates.
  //
  // End and Commit, per record result: Internal "missing record: <key>"
  // for a record the transaction does not hold. Commit first moves every
  // node transaction that was not sent the commit (nothing to commit) to
  // Commit.
  APIResult<void> record_transact_end_results(OutboundTransactionHandle handle,
                                              std::vector<OutboundTransactCommandResult> results);
  APIResult<void> record_transact_commit_results(OutboundTransactionHandle handle,
                                                 std::vector<OutboundTransactCommandResult> results);
  // Get: each Valid answer's value (or none) becomes what its node holds
  // and its expiration the node's; the answers' consensus goes to the
  // record's current consensus (none: the subkey's entry goes). Internal
  // "missing record in get: <key>".
  APIResult<void> record_transact_get_results(OutboundTransactionHandle handle, OutboundTransactCommandResult result);
  // Set: the value becomes the record's desired one for the subkey first;
  // each Valid answer goes through the tally's set handler (a node keeping
  // a newer value of its own, or having taken ours). With some node's own
  // value the consensus goes to the current consensus (and the subkey
  // leaves the updated one), else to the updated consensus. No Valid
  // answer: the subkey leaves both and TryAgain "set did not reach
  // consensus for subkey: <key>:<subkey>". Internal "missing record in
  // set: <key>" and the handler's errors.
  APIResult<void> record_transact_set_results(OutboundTransactionHandle handle, OutboundTransactCommandResult result);
  // The per-record step of End, Commit and Rollback: each result applied to
  // its record's node transactions with `updater` for the Valid answers.
  // Internal "missing record: <key>".
  static APIResult<void> apply_node_transaction_results(OutboundTransactionState& state,
                                                        const std::vector<OutboundTransactCommandResult>& results,
                                                        NodeStageUpdater updater);

  // --- rollback (outbound_transaction_rollback.cpp) ---
  // Rollback to the node transactions of `opt_lnxids` (every one of the
  // transaction without), one parameter set per record that holds any, in
  // ascending key order; each needs the answer of every node transaction
  // it addresses. An id that no longer resolves to a record of this
  // transaction is logged at debug level (" in background drop") and left
  // out. TransactionNotFound "missing transaction"; the selection's
  // Internal error for an id its record does not hold. Changes nothing.
  APIResult<std::vector<SharedOutboundTransactCommandParams>> prepare_rollback_transact_value_params(
      OutboundTransactionHandle handle, const std::optional<LocalNodeTransactionIdSet>& opt_lnxids);
  // Rollback's answers, at any stage: a Valid answer moves its node
  // transaction to Rollback, Invalid too, a commanded node without an
  // answer to Failed. TransactionNotFound "missing transaction" (also for
  // no results), and the recorder's Internal errors.
  APIResult<void> record_transact_rollback_results(OutboundTransactionHandle handle,
                                                   std::vector<OutboundTransactCommandResult> results);
  // Takes the node transactions of `lnxids` out of the transaction, with
  // their keepalives and mappings; the transaction and its other node
  // transactions stay. Every miss is a debug line; never fails.
  void background_drop_node_transactions(OutboundTransactionHandle handle, LocalNodeTransactionIdSet lnxids);

  // --- inspection of a record held by a transaction at Begin ---
  // The subkeys of `subkeys` (all when none) inside the record's schema,
  // with the numbers the scope asks for: from the local snapshot at begin
  // and from the begin answers. Besides the lookup and stage errors:
  // InvalidArgument "record not in transaction", Internal "no schema for
  // transaction", InvalidArgument "subkey out of range" (beyond the local
  // snapshot), Internal "subkey out of range" (beyond the begin numbers),
  // Generic "max seq reached" (no next number for a set), and the report's
  // own checks.
  APIResult<RecordReport> inspect_transaction_record(OutboundTransactionHandle handle,
                                                     const OpaqueRecordKey& record_key,
                                                     const std::optional<ValueSubkeyRangeSet>& subkeys,
                                                     InspectScope scope) const;
  // How many of the record's node transactions began with at least `seq`
  // for `subkey` (all of them without `seq`); at any stage.
  APIResult<std::size_t> count_nodes_with_begin_seq(OutboundTransactionHandle handle, const OpaqueRecordKey& record_key,
                                                    uint32_t subkey, std::optional<ValueSeqNum> seq) const;
  // The same for a present `seq`, as a rehydration weighs an equal local
  // and network number: the record's node transactions that began with at
  // least `seq` for `subkey`.
  APIResult<uint64_t> subkey_node_count(OutboundTransactionHandle handle, const OpaqueRecordKey& record_key,
                                        uint32_t subkey, ValueSeqNum seq) const {
    APIResult<std::size_t> count = count_nodes_with_begin_seq(handle, record_key, subkey, seq);
    if (!count) return err(std::move(count.error()));
    return static_cast<uint64_t>(*count);
  }

  // --- test seams ---
  // Both counters wrap from `last_id` to 0 instead of from 2^64 - 1.
  void set_last_id_for_testing(uint64_t last_id) { last_id_ = last_id; }
  void set_next_txid_for_testing(uint64_t txid) { next_txid_ = txid; }
  void set_next_lnxid_for_testing(uint64_t lnxid) { next_lnxid_ = lnxid; }
  // The keepalive exchange of the processors later start-ups make.
  void set_keepalive_exchange_for_testing(OutboundTransactionKeepaliveExchange exchange) {
    keepalive_exchange_ = std::move(exchange);
  }
  // The open transactions, and the local id mappings.
  const std::unordered_map<OutboundTransactionHandle, OutboundTransactionState>& transactions() const {
    return transactions_;
  }
  const std::unordered_map<LocalNodeTransactionId, LocalNodeTransactionMapping>& local_node_transaction_mappings()
      const {
    return local_node_transaction_mappings_;
  }
  const std::unordered_map<OpaqueRecordKey, OutboundTransactionHandle>& handles_by_key() const {
    return handles_by_key_;
  }
  uint64_t next_txid() const { return next_txid_; }
  uint64_t next_lnxid() const { return next_lnxid_; }
  const std::shared_ptr<OutboundTransactionKeepaliveProcessor>& keepalive_processor() const {
    return opt_keepalive_processor_;
  }

  std::string debug_text() const;

 private:
  explicit OutboundTransactionManager(TransactionRegistry registry) : registry_(std::move(registry)) {}
  void log_debug(std::string message) const;
  uint64_t advance(uint64_t id) const { return id == last_id_ ? 0 : id + 1; }

  TransactionRegistry registry_;
  std::unordered_map<OpaqueRecordKey, OutboundTransactionHandle> handles_by_key_;
  std::unordered_map<OutboundTransactionHandle, OutboundTransactionState> transactions_;
  uint64_t next_txid_ = 0;
  std::unordered_map<LocalNodeTransactionId, LocalNodeTransactionMapping> local_node_transaction_mappings_;
  uint64_t next_lnxid_ = kFirstLnxid;
  std::shared_ptr<OutboundTransactionKeepaliveProcessor> opt_keepalive_processor_;
  OutboundTransactionKeepaliveExchange keepalive_exchange_;  // empty: the network's
  uint64_t last_id_ = std::numeric_limits<uint64_t>::max();
};

// How a record's Rollback was answered: the addressed node transactions
// without an answer (none, or Skipped), and every answer from a node
// transaction that was not addressed or had answered already.
struct RollbackAnswerCheck {
  LocalNodeTransactionIdSet unanswered;
  std::vector<OutboundTransactCommandPerNodeResult> unexpected;
};
RollbackAnswerCheck check_rollback_answers(const OutboundTransactCommandResult& result);

// --- node_result ---

namespace outbound_transaction_detail {
inline OpaqueRecordKey opaque_key_of(const OpaqueRecordKey& key) { return key; }
inline OpaqueRecordKey opaque_key_of(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }
}  // namespace outbound_transaction_detail

template <class Result, class Context, class Action>
APIResult<Context> OutboundTransactionManager::node_result(NodeTransactionMap& node_transactions, const Result& result,
                                                           Context context, Action&& action) {
  const auto& params = *result.params;
  LocalNodeTransactionIdSet expected;
  for (const CommandNodeTransaction& sent : params.node_transactions) expected.insert(sent.lnxid);
  const Timestamp now = raw_timestamp();
  for (const OutboundTransactCommandPerNodeResult& pnr : result.per_node_results) {
    if (expected.erase(pnr.lnxid) == 0)
      return err(LumerkAPIError::internal("node transaction has multiple results: " +
                                          outbound_transaction_detail::opaque_key_of(params.record_key).to_string() +
                                          " pnr=" + pnr.debug_text()));
    auto it = node_transactions.find(pnr.lnxid);
    if (it == node_transactions.end()) return err(LumerkAPIError::internal("missing node transaction"));
    NodeTransaction& node = it->second;
    switch (pnr.disposition) {
      case TransactCommandDisposition::Valid: {
        if (pnr.opt_rtt) node.opt_last_rtt = pnr.opt_rtt;
        APIResult<void> acted = action(context, node, pnr);
        if (!acted) return err(std::move(acted.error()));
        break;
      }
      case TransactCommandDisposition::Invalid: node.set_stage(OutboundTransactionStage::Rollback, now); break;
      case TransactCommandDisposition::Skipped: break;
    }
  }
  for (const LocalNodeTransactionId& silent : expected) {
    auto it = node_transactions.find(silent);
    if (it == node_transactions.end())
      return err(LumerkAPIError::internal("missing node transaction in record state: " + silent.to_string()));
    it->second.set_stage(OutboundTransactionStage::Failed, now);
  }
  return context;
}

}  // namespace lumerk
