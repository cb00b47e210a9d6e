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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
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

// Folds one node's reported value (null: none) into a subkey's consensus
// with the threshold `required` (the record's strict consensus count): the
// answer tally's own fold, the strict count being the tally's agreeing
// count and the loose one its count of the newest value. No consensus yet:
// it starts at (value, 1, 1).
void merge_subkey_consensus(std::optional<SubkeyConsensus>& consensus, const SharedSignedValue& value,
                            uint64_t required);
// Puts `consensus` under `subkey`, or removes the subkey's entry when none.
void set_subkey_consensus(OutboundTransactionConsensus& map, uint32_t subkey, std::optional<SubkeyConsensus> consensus);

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

// How long a record's node transactions still hold its transaction, as
// far as enough of them agree: `Insufficient` (fewer than required report
// an expiration), `At` the latest time at least the required number still
// hold it, or `NoExpiration` (no node transaction at Begin or End reports
// one).
struct ConsensusExpiration {
  enum class Kind : uint8_t { Insufficient = 0, At = 1, NoExpiration = 2 };
  Kind kind = Kind::NoExpiration;
  Timestamp at = 0;  // only for At

  static ConsensusExpiration insufficient() { return {Kind::Insufficient, 0}; }
  static ConsensusExpiration at_time(Timestamp ts) { return {Kind::At, ts}; }
  static ConsensusExpiration no_expiration() { return {Kind::NoExpiration, 0}; }
  friend bool operator==(const ConsensusExpiration&, const ConsensusExpiration&) = default;
};

// Whether some value the node accepted within the transaction is newer than
// what the node is known to hold for that subkey: the accepted value has a
// sequence number and the held one is missing, has none, or a lower one.
bool has_newer_updated_value(const NodeTransaction& node);

// Whether a commit must go to the node: it accepted a newer value, or its
// End answer kept the transaction alive (an expiration was reported), so it
// holds staged values of ours even if the answer to our set was lost. Every
// other node transaction has nothing to commit and counts as committed.
bool needs_commit(const NodeTransaction& node);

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

  // Stores the descriptor the nodes reported and the schema decoded from
  // it: the decoding error, or Internal "mismatched descriptor <stored> !=
  // <new>" when a different one is stored; nothing changes then.
  APIResult<void> set_descriptor(std::shared_ptr<const SignedValueDescriptor> new_descriptor);
  // Takes the begin sequence numbers of the nodes: the first list whole,
  // later ones merged entry by entry keeping the newer number. Internal
  // "should have schema before seqs" without a schema, "mismatched subkey
  // count <len> != <count>" for a list not one entry per subkey, and
  // "mismatched subkey count that should have been verified already <len>
  // != <stored len>"; nothing changes then.
  APIResult<void> set_begin_network_seqs(std::vector<std::optional<ValueSeqNum>> seqs);

  // The targets of a command, in ascending id order: those of `ids` (every
  // node transaction without) for which `predicate` holds (every one
  // without). Internal "tried to get command node for transaction id <id>
  // not in record <key>" for an id the record does not hold.
  APIResult<std::vector<CommandNodeTransaction>> transaction_command_node(
      const std::optional<LocalNodeTransactionIdSet>& ids,
      const std::function<bool(const NodeTransaction&)>& predicate = {}) const;

  // Without `seq`: every node transaction; with it: those that reported at
  // begin a number for `subkey` that is at least `seq`.
  std::size_t count_begin_seqs_at_least(uint32_t subkey, std::optional<ValueSeqNum> seq) const;

  // Over the expirations of the node transactions at Begin or End: the
  // R-th latest, R being `required_strict_consensus_count`.
  ConsensusExpiration consensus_expiration() const;

  // The values the transaction leaves for the local store, by ascending
  // subkey: what it wrote with consensus, else the value the nodes agree on
  // when it is newer than the local one. Empty without a schema;
  // InvalidArgument ("subkey out of range", "subkey", n) for a subkey
  // beyond the local snapshot.
  APIResult<std::vector<std::pair<uint32_t, SharedSignedValue>>> changed_subkey_values() const;

  // A subkey as the transaction sees it: the newer of the local value at
  // begin and the value the nodes agree on (the agreed one on a tie), with
  // the descriptor. InvalidArgument ("subkey out of range", "subkey", n)
  // for a subkey beyond the local snapshot.
  APIResult<std::pair<SharedSignedValue, std::shared_ptr<const SignedValueDescriptor>>> transaction_subkey_value(
      uint32_t subkey) const;

  // At start-up: takes `registry`, and keeps only the node transactions
  // that have not expired by `now` and whose node `routing_table` still
  // knows (each takes the table's reference of its node).
  void reattach(const TransactionRegistry& registry, const RoutingTable& routing_table, Timestamp now);
};

}  // namespace lumerk
