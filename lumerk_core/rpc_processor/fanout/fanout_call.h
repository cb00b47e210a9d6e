// A fanout search: the nodes closest to a target coordinate asked several
// at a time (one lane each) until the caller's rule says enough of them
// agree, the candidates run out, the time is up or the caller cancels;
// and what one node's call gives the search: the peers the node returned
// and how the lane is to mark the node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/node_refs/entry_filters.h"
#include "lumerk_core/rpc_coders/operations/answer_records.h"
#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/fanout/fanout_queue.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

class RoutingTable;

// The lane marks the node timed out, disqualified, rejected, stale or
// accepted. The two values past Accepted accept the node too: the first
// (a newer value) first puts every accepted node back in the queue to be
// asked again, the second (an older value) first makes every accepted
// node stale.
enum class FanoutCallDisposition : uint8_t {
  Timeout = 0,
  Disqualified = 1,
  Rejected = 2,
  Stale = 3,
  Accepted = 4,
  AcceptedNewerValue = 5,
  AcceptedOlderValue = 6,
};

struct FanoutCallOutput {
  PeerList peers;
  FanoutCallDisposition disposition = FanoutCallDisposition::Timeout;
};

// The output of a call that marks the node `disposition`, with the peers
// the node returned.
FanoutCallOutput fanout_call_output(FanoutCallDisposition disposition, PeerList peers = {});

// Where a record fanout's call asks `node`: directly, over the fanout's
// routing domain, unordered preferred, under the fanout's safety selection.
Destination fanout_call_destination(NodeRef node, RoutingDomain domain, SafetySelection safety);

// The output of one find-node call of a node search: an error stays the
// error, a time-out gives no peers timed out, every other network result
// no peers rejected, a value its peers accepted.
RPCResult<FanoutCallOutput> find_node_fanout_output(RPCNetworkResult<PeerList> result);

// One node's call of a node search: a find node to the node in the
// search's routing domain alone (every protocol and address type,
// PreferUnordered) under the search's safety selection, asking no
// capabilities, mapped as above. The processor comes from the registry.
Awaitable<RPCResult<FanoutCallOutput>> find_node_future(ComponentDirectoryHandle registry, NodeRef node,
                                                        RoutingDomain routing_domain, HashCoordinate node_id,
                                                        SafetySelection safety_selection);

// Whether every peer's node info lists every capability asked for; true
// with none asked for or no peers.
bool peers_meet_capabilities(const PeerList& peers, const std::vector<Capability>& capabilities);

enum class FanoutResultKind : uint8_t { Incomplete = 0, Timeout = 1, Consensus = 2, Exhausted = 3 };
std::string_view to_string(FanoutResultKind kind);

struct FanoutResult {
  FanoutResultKind kind = FanoutResultKind::Incomplete;
  // The accepted candidates inside the consensus window, nearest first.
  std::vector<NodeRef> consensus_nodes;
  // Every accepted or stale candidate, nearest first.
  std::vector<NodeRef> value_nodes;
};

// DoneLetLanesFinish: lanes in a call finish it, waiting lanes end.
// DoneStopLanes: the run ends at once. A stored DoneStopLanes is final.
enum class FanoutVerdict : uint8_t { NotDone = 0, DoneLetLanesFinish = 1, DoneStopLanes = 2 };

using FanoutCallRoutine = std::function<Awaitable<RPCResult<FanoutCallOutput>>(NodeRef node)>;
// Called with the context locked: must not wait.
using FanoutCheckDone = std::function<FanoutVerdict(const FanoutResult& result)>;
// Microseconds the run may still take after the first done verdict.
using FanoutDoneGrace = std::function<uint64_t(FanoutResult result)>;

// How a member of a run's set ended: a lane with nothing more to do (or
// the tick seeing the search done), a lane told to stop all, the tick.
enum class FanoutTaskEnd : uint8_t { Finished = 0, StopAll = 1, Tick = 2 };

// One search, borrowed by its run. The callbacks are shared by the lanes.
struct FanoutCall {
  std::string label;
  // The core's log key, carried by every log record of the search.
  std::string log_key;
  // Seeds the queue and registers returned peers.
  std::shared_ptr<const RoutingTable> routing_table;
  HashCoordinate hash_coordinate{kCryptoKindLMK0, BareHashCoordinate(std::vector<uint8_t>(32, 0))};
  FanoutNodeFilter node_filter;  // empty: every peer takes part
  FanoutCallRoutine call_routine;
  FanoutCheckDone check_done;  // empty: never done
  uint64_t node_count = 0;
  uint64_t lane_count = 0;
  uint64_t consensus_count = 0;
  uint64_t consensus_width = 0;
  uint64_t timeout_us = 0;
  FanoutDoneGrace done_grace;  // empty: none
  // Off for the node search (see FanoutQueueSettings::rejections_cut).
  bool rejections_cut = true;

  // The search: seed, evaluate, then the lanes and a 100 ms tick until
  // done, the deadline (timeout_us after the start or the last accepting
  // answer, whichever is later, until done) or `stop_token` (Ignore
  // "fanout cancelled"). A lane's error ends it with that error; a
  // time-out is a result of kind Timeout.
  Awaitable<RPCResult<FanoutResult>> run(std::vector<NodeRef> init_nodes, StopToken stop_token,
                                         bool no_in_progress_timeout) const;

  // The node_count closest entries with a PublicInternet peer info that
  // passes the filter, added to the queue.
  void seed_closest_nodes(FanoutQueue& queue, Timestamp cur_ts) const;
  // The peers that pass the filter, in order.
  PeerList filter_peers(const PeerList& peers) const;
  // 330 microseconds for each millisecond of the RPC time-out.
  static uint64_t in_progress_timeout_for(uint64_t rpc_timeout_ms) { return rpc_timeout_ms * 330; }

  struct Context;
  // Evaluates the queue into the context's result and asks check_done.
  FanoutVerdict evaluate(Context& context) const;

 private:
  Awaitable<RPCResult<FanoutResult>> run_on_strand(std::vector<NodeRef> init_nodes, StopToken stop_token,
                                                   bool no_in_progress_timeout) const;
  Awaitable<RPCResult<FanoutTaskEnd>> lane(std::string lane_label, std::shared_ptr<Context> context,
                                           StopToken done) const;
};

}  // namespace lumerk
