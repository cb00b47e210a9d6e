// The outbound watches: this node's requests that the nodes closest to a
// record tell it when the record's values change. Per record the manager
// keeps what is wanted (`desired`) and what is established now (`state`,
// with the per-node watches that carry it); every per-node watch is kept
// once, in `per_node_states`, whichever record it belongs to. The tests on
// a watch that decide what it needs next (dead, cancel, renew, reconcile)
// are members of OutboundWatch (outbound_watch_decisions.cpp).
//
// Only the per-node states survive a restart (as the metadata value
// "outbound_watch_manager"); a restored manager learns its node references
// again through node_ref_for.
//
// Plain values without a lock of their own: every operation runs under the
// storage manager's `inner` mutex, held by the caller, and none waits.
// Lock order: a record's watch lock (the storage manager's record lock
// table) before `inner`; nothing here takes either.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/outbound_watch_value_result.h"
#include "lumerk_core/storage_manager/metadata/storage_metadata.h"
#include "lumerk_core/core_types/values/value_seq_num.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

class RoutingTable;

// What a watch asks of its nodes. Equal when all five fields are equal.
struct OutboundWatchParameters {
  // When the watch ends; 0: never.
  Timestamp expiration = 0;
  // The value-change notifications asked for.
  uint32_t count = 0;
  ValueSubkeyRangeSet subkeys;
  std::optional<KeyPair> opt_watcher;
  SafetySelection safety_selection;

  // "OutboundWatchParameters { expiration: .., count: .., subkeys: ..,
  // opt_watcher: .., safety_selection: .. }"; the watcher's secret masked.
  std::string debug_text() const;
  friend bool operator==(const OutboundWatchParameters&, const OutboundWatchParameters&) = default;
};

// The edits of an established watch's state, one kind each.
namespace outbound_watch_edit {
// A value change passed on to the application.
// The reported subkey keeps the value's sequence number, or none when the
// value carried none.
struct CountAndReport {
  uint32_t remaining_count = 0;
  std::optional<std::pair<uint32_t, std::optional<ValueSeqNum>>> reported;
};
// The outcome of a change inspection.
struct InspectionReport {
  uint32_t remaining_count = 0;
  bool report = false;
  uint32_t subkey = 0;
  ValueSeqNum seq = 0;
  bool force_reconcile = false;
};
// Nodes that no longer hold the watch.
struct DropNodes {
  std::set<PerNodeKey> keys;
};
// After a reconcile: the node count it reached.
struct RecordConsensus {};
struct CountOnly {
  uint32_t remaining_count = 0;
};
struct FallbackInspection {
  Timestamp ts = 0;
};
// A node reported a value change now.
struct ValueChanged {};
// The result of a watch operation recorded.
struct ApplyResult {
  OutboundWatchParameters params;
  std::set<PerNodeKey> removed;
  std::vector<PerNodeKey> added;
};
// The earliest time of the next reconcile.
struct NextReconcile {
  Timestamp ts = 0;
};
}  // namespace outbound_watch_edit

using OutboundWatchChange =
    std::variant<outbound_watch_edit::CountAndReport, outbound_watch_edit::InspectionReport,
                 outbound_watch_edit::DropNodes, outbound_watch_edit::RecordConsensus, outbound_watch_edit::CountOnly,
                 outbound_watch_edit::FallbackInspection, outbound_watch_edit::ValueChanged,
                 outbound_watch_edit::ApplyResult, outbound_watch_edit::NextReconcile>;

// What is established for one watch now. `min_expiration` and
// `value_changed_routes` follow from `nodes` and the per-node states; they
// are recomputed after every edit and never set otherwise.
class OutboundWatchState {
 public:
  // A new state made with `params`: no nodes, the full count remaining,
  // established now.
  explicit OutboundWatchState(OutboundWatchParameters params);

  const OutboundWatchParameters& params() const { return params_; }
  // The per-node watches that make up this watch, in the order they came.
  const std::vector<PerNodeKey>& nodes() const { return nodes_; }
  uint32_t remaining_count() const { return remaining_count_; }
  std::optional<Timestamp> opt_next_reconcile_ts() const { return opt_next_reconcile_ts_; }
  std::optional<uint64_t> opt_last_consensus_node_count() const { return opt_last_consensus_node_count_; }
  // The earliest expiration of the nodes' watches; the parameters' own
  // without nodes.
  Timestamp min_expiration() const { return min_expiration_; }
  // The nodes' value-changed routes, ascending, each once.
  const std::set<PublicKey>& value_changed_routes() const { return value_changed_routes_; }
  Timestamp watch_established_ts() const { return watch_established_ts_; }
  std::optional<Timestamp> last_value_changed_ts() const { return last_value_changed_ts_; }
  std::optional<Timestamp> last_fallback_inspect_ts() const { return last_fallback_inspect_ts_; }
  bool needs_forced_reconcile() const { return needs_forced_reconcile_; }
  const std::map<uint32_t, std::optional<ValueSeqNum>>& last_reported_subkey_seqs() const {
    return last_reported_subkey_seqs_;
  }

  // Applies `change`, then recomputes the derived fields from
  // `per_node_states`.
  void edit(const OutboundWatchPerNodeStates& per_node_states, const OutboundWatchChange& change);
  // The node reference of every entry of `nodes`, in that order (not
  // deduplicated).
  std::vector<NodeRef> watch_node_refs(const OutboundWatchPerNodeStates& per_node_states) const;

  std::string debug_text() const;
  friend bool operator==(const OutboundWatchState&, const OutboundWatchState&) = default;

 private:
  void recompute(const OutboundWatchPerNodeStates& per_node_states);

  OutboundWatchParameters params_;
  std::vector<PerNodeKey> nodes_;
  uint32_t remaining_count_ = 0;
  std::optional<Timestamp> opt_next_reconcile_ts_;
  std::optional<uint64_t> opt_last_consensus_node_count_;
  Timestamp min_expiration_ = 0;
  std::set<PublicKey> value_changed_routes_;
  Timestamp watch_established_ts_ = 0;
  std::optional<Timestamp> last_value_changed_ts_;
  std::optional<Timestamp> last_fallback_inspect_ts_;
  bool needs_forced_reconcile_ = false;
  std::map<uint32_t, std::optional<ValueSeqNum>> last_reported_subkey_seqs_;
};

// How long a watch may go without a value change reported by its nodes,
// counted from the later of its establishment and its last fallback
// inspection: after that the watch task inspects the record itself, and a
// change found by an inspection then forces a reconcile.
inline constexpr TimestampDuration kOutboundWatchSilenceLimitUs = 30'000'000;
// Whether `state` has been silent that long at `now` (no value change at
// or after that base, and `now` at least the base plus the limit,
// saturating).
bool outbound_watch_silent_too_long(const OutboundWatchState& state, Timestamp now);

// One watched record. Neither `desired` nor `state`: the watch is dead.
struct OutboundWatch {
  RecordKey record_key;
  std::optional<OutboundWatchState> state;
  std::optional<OutboundWatchParameters> desired;

  // The renew window: a per-node watch that ends this soon is renewed.
  static constexpr TimestampDuration kRenewWindowUs = 30'000'000;

  // The tests the watch task asks in this order; each answers no with a
  // warning when an earlier one should have answered yes, and every yes
  // logs its reason (target "watch"). None changes anything.
  bool is_dead() const { return !desired && !state; }
  bool needs_cancel(const LumerkComponentRegistry& registry) const;
  bool needs_renew(const LumerkComponentRegistry& registry, uint64_t consensus_count, Timestamp cur_ts) const;
  bool needs_reconcile(const LumerkComponentRegistry& registry, uint64_t consensus_count, Timestamp cur_ts) const;
  // A per-node watch ends within the renew window (and the watch itself
  // does not), or one of `state`'s value-changed routes is gone from the
  // route store.
  bool wants_per_node_watch_update(const LumerkComponentRegistry& registry, const OutboundWatchState& state,
                                   Timestamp cur_ts) const;

  std::string debug_text() const;
  friend bool operator==(const OutboundWatch&, const OutboundWatch&) = default;
};

// A change inspection waiting for the watch task: the subkeys to inspect
// and the earliest time to start it.
struct OutboundWatchInspection {
  ValueSubkeyRangeSet subkeys;
  Timestamp not_before = 0;
  friend bool operator==(const OutboundWatchInspection&, const OutboundWatchInspection&) = default;
};

class OutboundWatchManager {
 public:
  OutboundWatchManager() = default;
  // A restored manager: its per-node states only, without node references.
  explicit OutboundWatchManager(OutboundWatchManagerPersisted persisted)
      : per_node_states(std::move(persisted.per_node_states)) {}

  std::optional<LumerkComponentRegistry> opt_registry;
  std::unordered_map<OpaqueRecordKey, OutboundWatch> outbound_watches;
  OutboundWatchPerNodeStates per_node_states;
  std::unordered_map<RecordKey, OutboundWatchInspection> needs_change_inspection;

  // What a metadata save writes: the per-node states.
  OutboundWatchManagerPersisted persisted() const { return OutboundWatchManagerPersisted{per_node_states}; }

  // The watch of the record, by its key without the encryption part.
  OutboundWatch* watch(const OpaqueRecordKey& key);
  const OutboundWatch* watch(const OpaqueRecordKey& key) const;

  // Sets (or, with none, clears) what is wanted for the record. A watch
  // left with neither desired parameters nor a state goes at once; a new
  // watch keeps `record_key`.
  void set_desired_watch(RecordKey record_key, std::optional<OutboundWatchParameters> desired);
  // Takes the registry for the log events and looks every per-node
  // state's node up in `routing_table`; a state whose node is not there
  // goes, from `per_node_states` and from every watch's nodes.
  void node_ref_for(const LumerkComponentRegistry& registry, const RoutingTable& routing_table);
  // Finished per-node watches go everywhere; those whose node is no longer
  // alive at `cur_ts` leave every watch's nodes; expired ones go from
  // `per_node_states` unless a watch still lists them (it may renew them).
  // A dead one that no watch lists goes once it has expired.
  void prune_per_node_states(Timestamp cur_ts);
  // Whether a ValueChanged statement from `node_id` belongs to the record's
  // current watch (outbound_watch_value_changed.cpp): the node must be
  // listed by the watch's state (`record_key` as the watch holds it) and
  // hold it under `watch_id`. A statement's `count` below the per-node one
  // becomes the per-node count, an equal one is a repeat; either stamps
  // the state's `last_value_changed_ts` and answers true. A higher count
  // ends the per-node watch (its count 0) and answers false, as does
  // anything else, changing nothing.
  bool update_per_node_state(const RecordKey& record_key, uint32_t count, const NodeId& node_id, uint64_t watch_id);
  // Queues a change inspection of a watch with a state; a queued one of
  // the same record takes the subkeys too and the later `not_before`.
  void enqueue_change_inspect(RecordKey record_key, ValueSubkeyRangeSet subkeys, Timestamp not_before);
  // Sets the state's next reconcile time; nothing without watch or state.
  void set_next_reconcile_ts(OpaqueRecordKey key, Timestamp ts);
  // Copies of the per-node states of `keys` (node references shared).
  OutboundWatchPerNodeStates copy_per_node_states(const std::vector<PerNodeKey>& keys) const;

  // Records what a watch operation achieved (outbound_watch_results.cpp):
  // per-node watches for the nodes that accepted with time and count left
  // (each keeping its reply route allocated), none for those that accepted
  // without, or refused; ignored nodes leave the watch's nodes but keep
  // their per-node state. The state then carries the desired parameters;
  // a new state, changed parameters or a node new to the record queue a
  // change inspection. A watch gone or without desired parameters: a
  // warning, and the result is dropped.
  void set_watch_result(RecordKey record_key, OutboundWatchValueResult result);
  // Whether the record's watch has desired parameters.
  bool has_desired_watch(const OpaqueRecordKey& key) const;

  std::string debug_text() const;
  friend bool operator==(const OutboundWatchManager&, const OutboundWatchManager&) = default;

 private:
  void log_debug(std::string_view target, std::string message) const;
  void log_warning(std::string_view target, std::string message) const;
};

}  // namespace lumerk
