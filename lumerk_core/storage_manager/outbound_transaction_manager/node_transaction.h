// The ids and the per-node state of this node's outbound DHT transactions.
//
// A transaction is named by its OutboundTransactionHandle. Each record of a
// transaction is begun on several nodes; every node that accepts keeps a
// transaction of its own (RemoteNodeTransactionId), which this node tracks
// as one NodeTransaction inside the record's state, under a local id
// (LocalNodeTransactionId) unique over all open transactions. The manager
// maps each local id back to its transaction and record
// (LocalNodeTransactionMapping).
//
// Plain values; whoever holds them guards them (the storage manager's
// `inner`).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/component/component.h"
#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/value_tally.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_core/core_types/values/value_seq_num.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// The log facility of every event of the outbound transactions.
inline constexpr std::string_view kOutboundTransactionLogFacility = "stor";

// One open outbound transaction. Text form "txid-<n>"; the debug form is
// "OutboundTransactionHandle { txid: <n> }".
struct OutboundTransactionHandle {
  uint64_t txid = 0;

  std::string to_string() const { return "txid-" + std::to_string(txid); }
  std::string debug_text() const { return "OutboundTransactionHandle { txid: " + std::to_string(txid) + " }"; }
  friend auto operator<=>(const OutboundTransactionHandle&, const OutboundTransactionHandle&) = default;
};

// Who opened a transaction: the API (Foreground) or the node's own short
// transactions of inspection and rehydration (Background).
enum class OutboundTransactionKind : uint8_t { Foreground = 0, Background = 1 };

// How far a node transaction, a record or a whole transaction got. An
// absent stage (nothing begun yet) is called "Init" in messages.
enum class OutboundTransactionStage : uint8_t { Failed = 0, Rollback = 1, Begin = 2, End = 3, Commit = 4 };
std::string to_string(OutboundTransactionStage stage);
std::string to_string(std::optional<OutboundTransactionStage> stage);

// The registry a transaction's states were made for. Held weakly (the
// storage manager that owns the states is itself one of the registry's
// components), with the log key its events carry.
struct TransactionRegistry {
  WeakLumerkComponentRegistry registry;
  std::string log_key;

  static TransactionRegistry of(const LumerkComponentRegistry& registry) {
    return {registry.downgrade(), std::string(registry.log_key())};
  }
};

// The local id of one node transaction. Text form "lnxid-<n>".
struct LocalNodeTransactionId {
  uint64_t lnxid = 0;

  std::string to_string() const { return "lnxid-" + std::to_string(lnxid); }
  std::string debug_text() const { return "LocalNodeTransactionId { lnxid: " + std::to_string(lnxid) + " }"; }
  friend auto operator<=>(const LocalNodeTransactionId&, const LocalNodeTransactionId&) = default;
};
using LocalNodeTransactionIdSet = std::set<LocalNodeTransactionId>;

// The transaction a remote node opened for one record: the node (its id of
// the record's crypto kind) and the id it returned at begin. Text form
// "<node id>:<xid>".
struct RemoteNodeTransactionId {
  NodeId node_id;
  uint64_t xid = 0;

  std::string to_string() const { return node_id.to_string() + ":" + std::to_string(xid); }
  std::string debug_text() const {
    return "RemoteNodeTransactionId { node_id: " + node_id.to_string() + ", xid: " + std::to_string(xid) + " }";
  }
  friend bool operator==(const RemoteNodeTransactionId&, const RemoteNodeTransactionId&) = default;
};

// Where a local id belongs.
struct LocalNodeTransactionMapping {
  OutboundTransactionHandle transaction_handle;
  OpaqueRecordKey opaque_record_key;

  friend bool operator==(const LocalNodeTransactionMapping&, const LocalNodeTransactionMapping&) = default;
};

// One node's part of one record of an outbound transaction.
struct NodeTransaction {
  std::optional<TransactionRegistry> opt_registry;
  RemoteNodeTransactionId rnxid;
  // Present for every node transaction made by a begin.
  std::optional<NodeRef> node_ref;
  // When the node will expire its transaction, as last reported; none once
  // finished (committed, rolled back, failed).
  std::optional<Timestamp> opt_expiration;
  Timestamp created_ts = 0;
  Timestamp stage_ts = 0;
  OutboundTransactionStage stage = OutboundTransactionStage::Begin;
  // Values known to be stored on the node, and values set on it within the
  // transaction (null: no value).
  ReturnedValues current_values;
  AcceptedValues updated_values;
  std::optional<TimestampDuration> opt_last_rtt;
  // The node's sequence numbers at begin, one per subkey.
  std::vector<std::optional<ValueSeqNum>> begin_seqs;
  // How the begin reached the node (its safety route named as the
  // preferred one): every later command goes the same way, since the node
  // binds its transaction to the route it came over. None: the record's
  // own safety selection.
  std::optional<SafetySelection> opt_safety_selection;

  // Moves the stage and stamps it; Rollback, Failed and Commit clear the
  // expiration.
  void set_stage(OutboundTransactionStage to, Timestamp now);
};
using NodeTransactionMap = std::map<LocalNodeTransactionId, NodeTransaction>;

// One chosen target of a command, with the node transaction's own way
// to the node (none: the command's safety selection).
struct CommandNodeTransaction {
  RemoteNodeTransactionId rnxid;
  NodeRef node_ref;
  LocalNodeTransactionId lnxid;
  std::optional<SafetySelection> opt_safety_selection;
};

// The disposition of one node's answer to a TransactCommand: the node did
// what was asked (Valid), no longer knows the transaction (Invalid), or
// was not asked after all (Skipped).
enum class TransactCommandDisposition : uint8_t { Valid = 0, Invalid = 1, Skipped = 2 };

// One node's answer to a TransactCommand.
struct OutboundTransactCommandPerNodeResult {
  LocalNodeTransactionId lnxid;
  RemoteNodeTransactionId rnxid;
  TransactCommandDisposition disposition = TransactCommandDisposition::Valid;
  std::optional<std::vector<std::optional<ValueSeqNum>>> opt_seqs;
  std::optional<uint32_t> opt_subkey;
  SharedSignedValue opt_value;  // null: none
  std::optional<Timestamp> opt_expiration;
  std::optional<TimestampDuration> opt_rtt;

  // "OutboundTransactCommandPerNodeResult { lnxid: ..., ... }"
  std::string debug_text() const;
};

// The per-node stage updaters of the stage commands: each writes the node
// transaction's stage (End, Commit, Rollback), its stage time (now) and
// its expiration (the answer's for End, none for the others), nothing
// else, and never fails.
APIResult<void> record_node_end_stage(NodeTransaction& node, const OutboundTransactCommandPerNodeResult& result);
APIResult<void> record_node_commit_stage(NodeTransaction& node, const OutboundTransactCommandPerNodeResult& result);
APIResult<void> record_node_rollback_stage(NodeTransaction& node, const OutboundTransactCommandPerNodeResult& result);
using NodeStageUpdater = APIResult<void> (*)(NodeTransaction&, const OutboundTransactCommandPerNodeResult&);

// The targets of a command among a record's node transactions: in
// ascending id order, those in `ids` for which `predicate` holds (every one
// without a predicate).
std::vector<CommandNodeTransaction> collect_command_node_transactions(
    const NodeTransactionMap& node_transactions, const LocalNodeTransactionIdSet& ids,
    const std::function<bool(const NodeTransaction&)>& predicate = {});

}  // namespace lumerk

template <>
struct std::hash<lumerk::OutboundTransactionHandle> {
  std::size_t operator()(const lumerk::OutboundTransactionHandle& h) const noexcept {
    return std::hash<uint64_t>{}(h.txid);
  }
};
template <>
struct std::hash<lumerk::LocalNodeTransactionId> {
  std::size_t operator()(const lumerk::LocalNodeTransactionId& id) const noexcept {
    return std::hash<uint64_t>{}(id.lnxid);
  }
};
