// Reading one subkey of a DHT record from other nodes: the GetValue
// question to one node (`rpc_call_get_value`), the per-node call of the
// GetValue fanout that folds each answer into the state all calls of one
// get share (`outbound_get_value_call`, `GetFanoutState`), and the filter
// the DHT fanout drivers apply to their seed nodes
// (`retain_dht_capable_nodes`).
//
// A returned descriptor reaches this code only after the RPC layer checked
// it against the record key and the owner's signature (the question's
// ValidateGetValueContext), and a returned value only with a valid writer
// signature; the call adopts the first descriptor an answer carries on
// that ground.
//
// Lock order: `GetFanoutState::mutex` is a plain mutex, taken for three
// short sections of a call and never across a co_await, and never together
// with any other lock of this module. The question holds the RPC
// processor's start-up lock shared for its whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/rpc_coders/operations/operation_validate.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/rpc_processor/waiters/waitable_reply.h"

namespace lumerk {

class RPCProcessor;

// --- the question ---

// What a node answered to a GetValue question.
struct GetValueAnswer {
  // The node agreed to serve the request.
  bool accepted = false;
  std::optional<SignedValueData> value;
  // Nodes the asked node holds closer to the record.
  PeerList peers;
  std::optional<SignedValueDescriptor> descriptor;
};

// The answer with its reply information (latency among it).
using GetValueReply = Answer<GetValueAnswer>;

// The question's parts as they are sent: want_descriptor exactly when
// `last_descriptor` is null, the context HaveDescriptor with it or
// WantDescriptor, and the debug text "GetValueQ(<key> #<subkey>[+wantdesc])
// => <dest>".
RPCResult<DhtQuestionParts> get_value_question_parts(const Destination& dest, const OpaqueRecordKey& key,
                                                     uint32_t subkey,
                                                     const SharedSignedValueDescriptor& last_descriptor);

// "{len=<blob length>, seq=<seq>, writer=<writer>, data_size=<n>,
// total_size=<n + 72>}".
std::string signed_value_text(const SignedValueData& value);

// Asks the node of `dest` for the subkey's value, and for the record's
// descriptor when `last_descriptor` is null. RPCError TryAgain "not
// started up: Not started" when the processor is not started; before
// anything is sent, Internal "Never send get value requests over private
// routes", "Generic: invalid crypto kind" (key not LMK0) or "No node id
// for crypto kind". Network results without an answer pass through; a
// reply that is no answer, no GetValueA, or names a peer farther from the
// key than the asked node (equal passes) or one without a node id of the
// key's kind is InvalidMessage ("not an answer", "not a getvalue answer",
// "non-closer peers returned", "missing cryptosystem in peers node ids:
// ...").
Awaitable<RPCNetworkResult<GetValueReply>> rpc_call_get_value(std::shared_ptr<RPCProcessor> processor, Destination dest,
                                                              OpaqueRecordKey key, uint32_t subkey,
                                                              SharedSignedValueDescriptor last_descriptor);

// --- the fanout call ---

// What all calls of one outbound get share, owned by its driver. Every
// field is under `mutex`.
struct GetFanoutState {
  std::mutex mutex;
  // The best value seen so far; the driver may preset its own.
  std::shared_ptr<const SignedValueData> value;
  // The record's descriptor once known, and its decoded schema.
  SharedSignedValueDescriptor descriptor;
  std::optional<DHTSchema> schema;
};

// The question a call sends: rpc_call_get_value on the registry's RPC
// processor unless a test puts its own here.
using GetValueQuestion = std::function<Awaitable<RPCNetworkResult<GetValueReply>>(
    Destination dest, OpaqueRecordKey key, uint32_t subkey, SharedSignedValueDescriptor last_descriptor)>;

// The inputs the driver fixes in the call routine; each node's call gets
// its own copy.
struct GetValueCallInputs {
  LumerkComponentRegistry registry;
  std::shared_ptr<GetFanoutState> state;
  OpaqueRecordKey key;
  uint32_t subkey = 0;
  SafetySelection safety_selection;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  GetValueQuestion question;  // empty: the RPC processor's
};

// One node's call: asks the node (in the routing domain alone, with the
// safety selection, the state's descriptor as the last one) and judges its
// answer. The question's RPCError fails the call; a time-out is Timeout,
// every other network failure Disqualified, both without peers. With the
// answer's peers: not accepted is Rejected; accepted without a value Stale.
// The first descriptor an answer carries is adopted with its schema (one
// whose schema does not decode is Disqualified, state untouched). A value
// without a known descriptor or schema, or refused by the schema check, is
// Disqualified without peers. Then against the held value: none held,
// Accepted (stored); a higher sequence number (no number ranks lowest),
// AcceptedOlderValue (stored: every other accepted node is stale); an equal
// one, Accepted when the encodings are identical, else Stale; a lower one,
// Stale. Never AcceptedNewerValue.
Awaitable<RPCResult<FanoutCallOutput>> outbound_get_value_call(GetValueCallInputs inputs, NodeRef node);

// A value against the held one: a higher sequence number (none ranks below
// every number, two nones are equal) is AcceptedOlderValue, an equal one
// with an identical encoding Accepted, anything else Stale.
FanoutCallDisposition get_value_seq_verdict(std::optional<ValueSeqNum> new_seq, std::optional<ValueSeqNum> held_seq,
                                            bool identical_encoding);

// The call routine a FanoutCall runs, one call per node.
FanoutCallRoutine get_value_call_routine(GetValueCallInputs inputs);

// --- seed nodes ---

// The nodes whose node info in `routing_domain` lists "DHTV", in the given
// order, in the same storage.
std::vector<NodeRef> retain_dht_capable_nodes(std::vector<NodeRef> nodes, RoutingDomain routing_domain);

}  // namespace lumerk
