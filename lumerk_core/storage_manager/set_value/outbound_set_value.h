// Writing one subkey of a DHT record to the nodes closest to it: the
// fanout (`outbound_set_value`) asks them several at a time until enough
// of the closest have taken the value, and the per-node call
// (`outbound_set_value_call`) sends one node the SetValue question (with
// the record's descriptor unless the node is known to hold it, once more
// with it when the node asks), then judges the answer against the value
// sent and the newest value the fanout knows (`SetValueFanoutState`).
//
// A node that returns a newer value (or, against the value offered, one
// with the same sequence number but other bytes) makes it the fanout's
// value, and every node that had accepted the older one is asked again
// with it. Once a node's value has replaced the one offered, another value
// of that same number is stale, as in a GetValue fanout: the first one met
// stays. Nodes holding two values of one number each keep their own; a
// fanout that took whichever answered last would settle on the order of
// the answers, count nodes holding the other value as its consensus, and
// could report a write as standing where most nodes hold another value;
// where neither value's holders could make a consensus it never ended
// (each change of value is an accepting answer, which puts the deadline
// off).
//
// Lock order: `SetValueFanoutState::mutex` and the descriptor cache's
// mutex are plain mutexes held for short sections only, never across a
// co_await and never together. The storage manager's `inner` is taken only
// inside `fanout_context_for_record`, before the fanout starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/dht_questions/set_value_question.h"
#include "lumerk_core/rpc_processor/waiters/waitable_reply.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

// What all calls of one outbound set share, owned by the fanout. Every
// field is under `mutex`.
struct SetValueFanoutState {
  std::mutex mutex;
  // The newest value known to the fanout; starts as the value offered.
  std::shared_ptr<const SignedValueData> current_value;
  // Whether `current_value` is a value a node returned (no longer the one
  // offered).
  bool current_from_node = false;
  // Nodes that did not accept since the last accepting answer.
  uint32_t misses_since_set = 0;
};

// The question a call sends: the registry's RPC processor's
// rpc_call_set_value unless a test puts its own here.
using SetValueQuestion = std::function<Awaitable<RPCNetworkResult<Answer<SetValueAnswer>>>(
    Destination dest, OpaqueRecordKey key, uint32_t subkey, SignedValueData value,
    std::shared_ptr<const SignedValueDescriptor> descriptor, bool send_descriptor)>;

// The inputs the fanout fixes in its call routine; each node's call gets
// its own copy.
struct SetValueCallInputs {
  LumerkComponentRegistry registry;
  OpaqueRecordKey key;
  uint32_t subkey = 0;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  SafetySelection safety_selection;
  DHTSchema schema;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  // The storage manager's; it outlives the fanout.
  DescriptorCache* descriptor_cache = nullptr;
  std::shared_ptr<SetValueFanoutState> state;
  SetValueQuestion question;  // empty: the RPC processor's
};

// One node's call. The question's RPCError fails the call (nothing
// changed); a time-out is Timeout, every other network failure
// Disqualified, both without peers. The descriptor goes with the question
// unless the cache holds (key, node id); an accepting answer that asks for
// it when it was not sent is dropped and the question sent again with it,
// once; an accepting answer to a question with the descriptor puts the
// pair into the cache. Then, with the answer's peers unless noted: not
// accepted, Rejected (a miss counted); accepted without a value, Accepted
// (misses reset); a returned value refused by the schema check,
// Disqualified without peers; equal in bytes to the value sent,
// Disqualified; of a lower sequence number than the value sent,
// Disqualified without peers; lower than the fanout's value, Stale; equal
// to it in number and bytes, Accepted; equal in number but other bytes
// when the fanout's value is one a node returned, Stale; else it becomes
// the fanout's value (misses reset), AcceptedNewerValue. Never
// AcceptedOlderValue.
Awaitable<RPCResult<FanoutCallOutput>> outbound_set_value_call(SetValueCallInputs inputs, NodeRef node);

// The call routine a FanoutCall runs, one call per node.
FanoutCallRoutine set_value_call_routine(SetValueCallInputs inputs);

struct OutboundSetValueResult {
  FanoutResult fanout_result;
  // The fanout's value when it ended: the one offered, or a newer one a
  // node returned.
  std::shared_ptr<const SignedValueData> signed_value_data;
};

// The fanout's done check: go on while Incomplete, else stop at once.
FanoutVerdict set_value_check_done(const FanoutResult& result);

// Writes the value to the nodes closest to the record (the local store's
// known holders with "DHTV" first among the candidates), with the internal
// DHT settings read once at the start. NotInitialized without a local
// record store and the schema decoder's error for a descriptor whose
// schema does not decode, both before anything is sent; a fanout that
// fails, is cancelled or is ended by a call's RPCError is that error as an
// API error. A fanout that ends Timeout or Exhausted is a result like
// Consensus; the caller judges it.
Awaitable<APIResult<OutboundSetValueResult>> outbound_set_value(
    const StorageManager& storage_manager, OpaqueRecordKey key, uint32_t subkey, SafetySelection safety_selection,
    std::shared_ptr<const SignedValueData> value, std::shared_ptr<const SignedValueDescriptor> descriptor);

}  // namespace lumerk
