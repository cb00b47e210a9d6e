// The WatchValue fanout's per-node call and the routine that makes one
// call per selected node. A call asks one node to place (or, with the id
// of the per-node watch we hold there, renew or change) the watch, files
// the node into one of the three lists of the fanout's shared
// `OutboundWatchValueContext` and tells the fanout what became of the node
// and which closer peers it named.
//
// The answer reaches a call only after the question sender checked it
// (watch id against the question, a zero id only without a duration, peers
// no farther from the record than the node): an answer that fails those
// checks is a network failure here, the node ignored.
//
// Lock order: a call takes the context's mutex for its single append (and
// the routine a node entry's read lock to copy its node ids), never across
// a co_await and never with another lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/dht_questions/watch_value_question.h"
#include "lumerk_core/rpc_processor/waiters/waitable_reply.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/outbound_watch_manager.h"

namespace lumerk {

// The question a call sends: the RPC processor's rpc_call_watch_value
// unless a test puts its own here.
using WatchValueQuestion = std::function<Awaitable<RPCNetworkResult<Answer<WatchValueAnswer>>>(
    Destination dest, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, Timestamp expiration, uint32_t count,
    std::optional<uint64_t> watch_id, KeyPair watcher)>;

// What one node's call owns.
struct OutboundWatchValueNodeCall {
  // The id of the per-node watch we hold on the node; none for a new one.
  std::optional<uint64_t> watch_id;
  SafetySelection safety_selection;
  LumerkComponentRegistry registry;
  NodeRef node;
  RecordKey record_key;
  KeyPair watcher;
  std::shared_ptr<OutboundWatchValueContext> context;
  Timestamp expiration = 0;
  ValueSubkeyRangeSet subkeys;
  uint32_t count = 0;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  WatchValueQuestion question;  // empty: the RPC processor's
};

// Asks the node directly in the routing domain under the safety selection.
// The question's RPCError fails the call (and ends the fanout). A time-out
// is Timeout, every other network failure Disqualified, both without peers
// and the node ignored. With the answer's peers: not accepted is Rejected,
// accepted without time left (expiration 0) Stale, both rejected;
// accepted with time Accepted, the node accepted with its watch id, the
// watch's end and the answer's reply private route.
Awaitable<RPCResult<FanoutCallOutput>> outbound_watch_value_node_call(OutboundWatchValueNodeCall call);

// What the routine of one fanout reads for every node it is called with.
struct OutboundWatchValueCallEnv {
  OutboundWatchParameters params;
  std::shared_ptr<OutboundWatchValueContext> context;
  LumerkComponentRegistry registry;
  RecordKey record_key;
  // Signs the questions in place of the parameters' own watcher.
  KeyPair watcher;
  // Copies of the record's per-node states.
  OutboundWatchPerNodeStates per_node_snapshot;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  WatchValueQuestion question;  // empty: the RPC processor's
};

// The call for one node: with the id of the node's per-node watch on this
// record when the snapshot holds one, else without. Nothing is sent until
// the fanout runs it.
Awaitable<RPCResult<FanoutCallOutput>> outbound_watch_value_call(const OutboundWatchValueCallEnv& env, NodeRef node);

// The routine a FanoutCall runs, sharing `env` among its calls.
FanoutCallRoutine outbound_watch_value_call_routine(std::shared_ptr<const OutboundWatchValueCallEnv> env);

// The call-once form: the call for `node`, the environment dropped once
// the call has its copies.
Awaitable<RPCResult<FanoutCallOutput>> outbound_watch_value_call_once(
    std::shared_ptr<const OutboundWatchValueCallEnv> env, NodeRef node);

}  // namespace lumerk
