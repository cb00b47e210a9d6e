// Asking the network which sequence number each of a set of subkeys of a
// record has: one InspectValue fanout over the nodes closest to the
// record, seeded with the nodes the local store knows to hold it, in which
// every answering node votes on each subkey's newest sequence number
// (`outbound_inspect_value`).
//
// Nothing is written to a record store here. Lock order: the driver holds
// no lock of the storage manager while the fanout runs (its inner mutex
// only briefly, to find the seed nodes); the state's mutex of
// inspect_value_call.h is taken after the fanout's own lock in the done
// check, and alone everywhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/inspect_record/rpc/inspect_value_call.h"
#include "lumerk_core/storage_manager/record_store/results.h"

namespace lumerk {

class StorageManager;

// What a run found.
struct OutboundInspectResult {
  // One per subkey of `inspect_result`, in ascending subkey order.
  std::vector<FanoutResult> subkey_fanout_results;
  // The subkeys of the descriptor the run knew (none without one), the
  // newest sequence number of each, and that descriptor.
  InspectResult inspect_result;
};

// The fanout's figures for a run with the get's or the set's parameters,
// read from the internal DHT configuration.
struct InspectFanoutParameters {
  uint64_t node_count = 0;
  uint64_t consensus_count = 0;
  uint64_t consensus_width = 0;
  uint64_t fanout_width = 0;
  uint64_t timeout_us = 0;

  static InspectFanoutParameters from_config(bool use_set_parameters);
};

// The fanout's done check: not done without tallies or while a tally has
// fewer than `consensus_count` consensus nodes; then done exactly when the
// descriptor is known. Ignores the fanout's interim result.
FanoutCheckDone inspect_fanout_done_check(std::shared_ptr<InspectFanoutState> state, uint64_t consensus_count);

// "InspectValue Fanout: " with the overall result in its long form; then
// with one subkey result a line break and that result's long form, and
// otherwise ":" and the subkey results' short forms, each followed by ",",
// 32 to a line indented by four blanks.
std::string inspect_fanout_debug_text(const FanoutResult& overall, const std::vector<FanoutResult>& subkey_results);

// That there is one subkey result per subkey of `inspect_result`; else one
// error line and Internal "subkey and fanout list length mismatched".
APIResult<void> check_inspect_fanout_results(const LumerkComponentRegistry& registry,
                                             const InspectResult& inspect_result,
                                             const std::vector<FanoutResult>& subkey_results);

// One run for `subkeys` of the record, every question sent with
// `safety_selection`. `seed` is what the caller knows already (its seqs
// start the tallies, with no nodes; its descriptor the descriptor info);
// empty for a fresh count. A subkey result is Consensus where its tally
// reached the consensus count, else the fanout's own kind (Timeout,
// Exhausted, ...), each with its tally's node lists.
//
// NotInitialized without a local store or while the storage manager is not
// started; the error of a seed descriptor whose schema does not decode;
// an RPCError of the fanout as its API error (a stopped storage manager
// cancels the run: Generic "fanout cancelled"); check_subkey_results' own
// errors. `question` replaces the RPC processor's question in tests.
Awaitable<APIResult<OutboundInspectResult>> outbound_inspect_value(
    std::shared_ptr<const StorageManager> storage_manager, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
    SafetySelection safety_selection, InspectResult seed, bool use_set_parameters, InspectValueQuestion question = {});

}  // namespace lumerk
