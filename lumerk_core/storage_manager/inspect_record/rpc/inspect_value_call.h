// The InspectValue fanout's per-node call: it asks one node which sequence
// numbers it holds for the inspected subkeys and folds the answer into one
// tally per subkey, shared by every call of the fanout
// (`InspectFanoutState`), until enough nodes agree on each subkey's newest
// sequence number.
//
// An answer reaches this code only after the RPC layer checked it against
// the question (no more sequence numbers than subkeys asked, a descriptor
// that belongs to the record and, when one was sent, equals it). The
// sequence numbers themselves carry no signature: a node may claim any.
//
// Lock order: `InspectFanoutState::mutex` is a plain mutex, taken for
// three short sections of a call (and by the driver's done check and final
// read) and never across a co_await. The fanout's done check takes it
// under the fanout's own lock; a call never takes the fanout's lock while
// holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/rpc_coders/operations/operation_validate.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/dht_questions/inspect_value_question.h"
#include "lumerk_core/rpc_processor/waiters/waitable_reply.h"

namespace lumerk {

// The most subkeys one inspection covers.
inline constexpr uint64_t kMaxInspectDescriptorSubkeys = 1024;

// The record's descriptor as a fanout knows it, and the subkeys every
// usable answer must carry one sequence number for.
struct InspectDescriptorInfo {
  SharedSignedValueDescriptor descriptor;  // never null
  // The requested subkeys within the schema's subkeys, cut to the lowest
  // kMaxInspectDescriptorSubkeys of them.
  ValueSubkeyRangeSet subkeys;
};

// The info of `descriptor` (the same shared one) for `subkeys`. A schema
// that does not decode is NoConnection with the decoder's error text.
APIResult<InspectDescriptorInfo> build_inspect_descriptor_info(SharedSignedValueDescriptor descriptor,
                                                               const ValueSubkeyRangeSet& subkeys);

// The tally of one subkey.
struct SubkeySeqTally {
  // The newest sequence number taken in so far; none while there is none.
  std::optional<ValueSeqNum> seq;
  // The nodes that reported `seq` since it became the newest.
  std::vector<NodeRef> consensus_nodes;
  // Every node whose answer was merged into this tally.
  std::vector<NodeRef> value_nodes;
};

// What all calls of one InspectValue fanout share, owned by its driver.
// Every field is under `mutex`.
struct InspectFanoutState {
  std::mutex mutex;
  // One per subkey of `descriptor_info`, in ascending subkey order; empty
  // until the first usable answer unless the driver seeded them.
  std::vector<SubkeySeqTally> tallies;
  // Set once: by the driver, or by the first answer with a usable
  // descriptor. Never replaced.
  std::optional<InspectDescriptorInfo> descriptor_info;
};

using InspectValueReply = Answer<InspectValueAnswer>;

// The question a call sends: the RPC processor's rpc_call_inspect_value
// unless a test puts its own here.
using InspectValueQuestion = std::function<Awaitable<RPCNetworkResult<InspectValueReply>>(
    Destination dest, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, DescriptorMode descriptor_mode)>;

// The inputs the driver fixes for the whole fanout; each node's call gets
// its own copy.
struct InspectValueCallInputs {
  LumerkComponentRegistry registry;
  std::shared_ptr<InspectFanoutState> state;
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  SafetySelection safety_selection;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  uint64_t consensus_count = 0;
  InspectValueQuestion question;  // empty: the RPC processor's
};

// One node's call: asks the node (in the routing domain alone, with the
// safety selection, the state's descriptor or asking for one) and judges
// its answer. The question's RPCError fails the call; a time-out is
// Timeout, every other network failure Disqualified, both without peers.
// With the answer's peers: not accepted is Rejected (nothing stored); no
// sequence numbers is Rejected too, after a first usable descriptor was
// adopted. Without peers, Disqualified: a descriptor whose schema does not
// decode, sequence numbers while no descriptor is known, or a count unlike
// the descriptor's subkeys or the tallies'. Otherwise the answer is merged
// and Accepted: the first creates the tallies with the node as consensus
// and value node of each; later ones leave a tally with consensus_count
// consensus nodes alone, and else a newer number (none is older than any)
// restarts its consensus nodes with the node, an equal one adds the node,
// and the node joins its value nodes.
Awaitable<RPCResult<FanoutCallOutput>> outbound_inspect_value_call(InspectValueCallInputs inputs, NodeRef node);

// The call routine a FanoutCall runs, one call per node.
FanoutCallRoutine inspect_value_call_routine(InspectValueCallInputs inputs);

}  // namespace lumerk
