// One record of an outbound transaction: the parameters it joined with,
// one NodeTransaction for every node that accepted its begin, what those
// nodes reported at begin, and the consensus of the values read and
// written inside the transaction.
//
// Reached only through the OutboundTransactionManager, under the storage
// manager's `inner`; the only other lock taken here is the read lock of a
// node's routing-table entry while its node id is copied.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "lumerk_core/crypto/typed_key.h"
#include "lumerk_core/lumerk_api/api_error.h"
#include "lumerk_core/lumerk_api/types/dht/schema/dht_schema.h"
#include "lumerk_core/routing_table/route_spec_store/safety_selection.h"
#include "lumerk_core/rpc_processor/destination.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/node_transaction.h"
#include "lumerk_core/storage_manager/record_store/record_snapshot.h"

namespace lumerk {

class RoutingTable;

// The parameters a record joins a transaction with.
struct OutboundTransactionRecordParams {
  RecordKey record_key;
  KeyPair signing_keypair;
  // At least 1: how many node transactions must agree for a stage or an
  // expiration to count.
  std::size_t required_strict_consensus_count = 1;
  std::size_t required_get_consensus_count = 1;
  SafetySelection safety_selection;
  SharedRecordSnapshot local_snapshot;

  OpaqueRecordKey opaque_record_key() const { return OpaqueRecordKey(record_key.kind(), record_key.value().key); }
};

// The stage a record or a whole transaction agreed on, with the node
// transactions that did not get there: `rollback_node_ids` may still hold
// an open transaction on their node, `out_of_step_node_ids` are every one
// not at the stage.
struct StageConsensus {
  // None: no node transaction exists yet.
  std::optional<OutboundTransactionStage> opt_stage;
  LocalNodeTransactionIdSet rollback_node_ids;
  LocalNodeTransactionIdSet out_of_step_node_ids;

  friend bool operator==(const StageConsensus&, const StageConsensus&) = default;
};

// Per subkey: the value the node answers agree on and how many agreed.
struct SubkeyConsensus {
  SharedSignedValue opt_value;  // null: none
  uint64_t strict_consensus_count = 0;
  uint64_t loose_consensus_count = 0;
};
struct OutboundTransactionConsensus {
  std::map<uint32_t, SubkeyConsensus> subkey_consensus;
};

// What a begin answer gives for one accepting node.
struct NodeTransactionParams {
  std::optional<TimestampDuration> opt_rtt;
  std::vector<std::optional<ValueSeqNum>> begin_seqs;
  // How the node was reached.
  Destination dest;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  OpaqueRecordKey opaque_record_key;
  NodeRef node_ref;
  OutboundTransactionHandle transaction_handle;
  uint64_t xid = 0;
  // Absolute: when the node will expire its transaction.
  Timestamp expiration = 0;
};

struct OutboundTransactionRecordState {
  OutboundTransactionRecordState(TransactionRegistry registry, OutboundTransactionRecordParams params, Timestamp now);

  std::optional<TransactionRegistry> opt_registry;
  OutboundTransactionRecordParams record_params;
  NodeTransactionMap node_transactions_by_id;
  // Per subkey, the newest sequence number any node reported at begin;
  // empty until the first begin answer is stored.
  std::vector<std::optional<ValueSeqNum>> begin_network_seqs;
  Timestamp created_ts = 0;
  std::shared_ptr<const SignedValueDescriptor> descriptor;  // null until known
  std::optional<DHTSchema> schema;                          // present exactly when `descriptor` is
  std::map<uint32_t, SharedSignedValue> desired_subkeys;
  OutboundTransactionConsensus current_consensus;
  OutboundTransactionConsensus updated_consensus;

  OpaqueRecordKey opaque_record_key() const { return record_params.opaque_record_key(); }

  // A node transaction at Begin for `lnxid`, from a begin answer. Internal
  // "node transaction already exists: lnxid=<id>, rnxid=<id>" when the same
  // node's transaction is held under another id, "node transaction already
  // exists" when `lnxid` is taken; nothing changes then.
  APIResult<NodeTransaction*> add_node_transaction(LocalNodeTransactionId lnxid, const NodeTransactionParams& params);

  // The ids of the node transactions by stage; only stages that occur.
  std::map<OutboundTransactionStage, LocalNodeTransactionIdSet> node_transaction_ids_by_stage() const;
  // Those at Failed, Begin or End: they may still hold a transaction on
  // their node.
  LocalNodeTransactionIdSet rollback_node_transaction_ids() const;
  // The stage at least `required_strict_consensus_count` node transactions
  // agree on (Failed when none or several do, or on Begin or End without a
  // descriptor, or when some are already past it), with its two sets; none
  // without node transactions.
  std::optional<StageConsensus> stage_consensus() const;

  // At start-up: takes `registry`, and keeps only the node transactions
  // that have not expired by `now` and whose node `routing_table` still
  // knows (each takes the table's reference of its node).
  void reattach(const TransactionRegistry& registry, const RoutingTable& routing_table, Timestamp now);
};

}  // namespace lumerk
