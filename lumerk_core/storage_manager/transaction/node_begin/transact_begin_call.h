// Opening one record's transaction on the nodes closest to it, node by
// node: what the calls of one begin fanout share
// (`OutboundTransactBeginContext`), and the call for one node
// (`transact_begin_node_call`), which asks the node with TransactBegin,
// judges its answer, and registers every node that accepted as a node
// transaction of the outbound transaction manager.
//
// Lock order: `OutboundTransactBeginContext::mutex`, then the descriptor
// cache's mutex; the latency table's own mutex is taken alone. Neither of
// the first two is held while the storage manager's `inner` is taken (the
// registration), and none across a co_await.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/net_base/support/transaction_begin_deadline.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/dht_questions/transact_questions.h"
#include "lumerk_core/rpc_processor/waiters/waitable_reply.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transact_params.h"

namespace lumerk {

class DescriptorCache;

// The state the calls of one begin fanout build up together.
struct OutboundTransactBeginContext {
  std::mutex mutex;
  // The record's descriptor as far as the fanout knows it; null: none yet.
  // Under `mutex`.
  SharedSignedValueDescriptor descriptor;
  // Per subkey, the newest sequence number an accepting node reported;
  // empty until the first node accepts. Under `mutex`.
  SeqList seqs;
  // The allocated routes of every answered question (safety and reply
  // routes), held for the transaction. Under `mutex`.
  std::vector<AllocatedRouteRef> route_refs;
  // How long each accepting node's begin took, by its node id of the
  // record's kind: the table the fanout's consensus wait reads. Its own
  // mutex.
  std::shared_ptr<TransactBeginAnswerTimes> node_begin_latencies = std::make_shared<TransactBeginAnswerTimes>();
};

// Folds one accepting node's sequence numbers into the fanout's: the first
// list is taken whole; later ones raise each entry (below the shorter
// length) to the answer's number when the answer has one and the entry is
// none or lower.
void merge_transact_begin_seqs(SeqList& merged, const SeqList& answer);

// The question a call sends: the registry's RPC processor's
// rpc_call_transact_begin unless a test puts its own here.
using TransactBeginQuestion = std::function<Awaitable<RPCNetworkResult<Answer<TransactBeginAnswer>>>(
    Destination dest, OpaqueRecordKey key, TransactDescriptorMode mode, KeyPair signing_keypair)>;

// What the fanout hands every node's call: the four shared parts, the
// record's key, its crypto kind and the routing domain.
struct TransactBeginCallInputs {
  LumerkComponentRegistry registry;
  // The storage manager's; it outlives the fanout.
  DescriptorCache* descriptor_cache = nullptr;
  std::shared_ptr<OutboundTransactBeginContext> context;
  SharedOutboundTransactBeginParams params;
  OpaqueRecordKey record_key;
  CryptoKind crypto_kind = kCryptoKindLMK0;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  TransactBeginQuestion question;  // empty: the RPC processor's
};

// How a node transaction's later commands reach its node: over the safety
// route its begin went over (named as the preferred route of the record's
// safety spec), or as the begin did when it went without one.
SafetySelection transact_begin_route_selection(const SafetySelection& record_selection,
                                               const WaitableReplyContext& reply_context);

// One node's call, with its own copies of the inputs; nothing is sent
// before it is first resumed.
//
// The descriptor goes along (Send) unless the cache holds (record, node)
// (Have) or the fanout has none yet (Want). An accepting answer that needs
// the descriptor under Have is asked once more with Send. The question's
// RPCError fails the call; a time-out is Timeout, any other network
// failure (including answers the question refused) Disqualified, both
// without peers. Then, with the answer's peers unless noted: not accepted,
// no transaction id, or no descriptor known to the fanout nor returned:
// Rejected; a schema that does not decode: Disqualified without peers; not
// one sequence number per subkey: Disqualified. Every answered question's
// routes go to the context first. An accepted node enters the descriptor
// cache when it was sent the descriptor or did not need it, merges its
// numbers into the context, is registered with the outbound transaction
// manager (its refusal fails the call: RPCError Internal with its text),
// leaves its latency and is Accepted.
Awaitable<RPCResult<FanoutCallOutput>> transact_begin_node_call(TransactBeginCallInputs inputs, NodeRef node);

// The call routine a FanoutCall runs, one call per node.
FanoutCallRoutine transact_begin_call_routine(TransactBeginCallInputs inputs);

}  // namespace lumerk
