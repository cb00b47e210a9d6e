// rpc_processor/waiters/: the waits of sent questions: the operation waiter that
// pairs a late result with its task, what a sender holds once a question went
// out, and the reply wait itself.
//
// What a question's sender holds once the question went out: the context of
// the exchange and the ticket its answer arrives under. The reply wait
// consumes both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/network_manager/connections/connection_ref_scope.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/rpc_processor/answers/decode_rpc_operation.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/waiters/operation_waiter.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/rpc_neighbours.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

using QuestionWaiter = OperationWaiter<RPCMessage, SharedValidateContext>;

struct WaitableReplyContext {
  // Microseconds to wait.
  uint64_t timeout_us = 0;
  Timestamp send_ts = 0;
  // How the question left: the unique flow when the network took it.
  SendDataResult send_data_result{NetworkResult<UniqueFlow>::timeout(), NodeContactMethodResult::no_contact_method()};
  // The node the question was sent to (the first hop when routed).
  RPCNodeRefPtr node_ref;
  std::optional<AllocatedRouteRef> opt_safety_route_ref;
  std::optional<RemoteRouteRef> opt_remote_private_route_ref;
  // Our own private route the answer is to come back over.
  std::optional<AllocatedRouteRef> opt_reply_private_route_ref;
  // Where the question went, as its sender gave it.
  std::optional<Destination> destination;

  bool is_routed() const { return opt_safety_route_ref || opt_remote_private_route_ref; }
  // The flow the question left on, if the network took it.
  const Flow* sent_flow() const {
    return send_data_result.network_result.is_value() ? &send_data_result.network_result.value().flow : nullptr;
  }
};

struct WaitableReply {
  WaitableReplyContext context;
  QuestionWaiter::Ticket ticket;
  // Only when the question left over a stream connection: it stays open
  // until the reply wait ends.
  std::optional<ConnectionRefScope> opt_connection_ref;
};

// An answered question: the context of the exchange with the reply wait's
// latency, and the answer's content.
struct AnswerContext {
  WaitableReplyContext reply_context;
  uint64_t latency_us = 0;
};
template <class T>
struct Answer {
  AnswerContext answer_context;
  T answer;
};

// The question sender's result, whose value is on the heap: the value moved
// out, every other outcome passed on unchanged.
NetworkResult<WaitableReply> unwrap_waitable_reply(NetworkResult<std::unique_ptr<WaitableReply>> sent);

// The lost-question accounting that the reply wait awaits after a time-out
// or a closed channel. It never fails the wait.
class RPCLostAnswers {
 public:
  virtual ~RPCLostAnswers() = default;
  virtual Awaitable<void> process_lost_answer(const WaitableReplyContext& context) = 0;
};

class RPCReplyRouteStats;

// The accounting of a lost question. The nodes that failed to answer (the
// hops of our safety and reply routes and the remote route's first hop for
// a routed question, the node itself for a direct one) go to the online
// detector when the question left on a flow.
// - Routed, unless this node is offline on the public internet: each route
//   (safety, remote, a reply route that is not the safety route's set) is
//   charged once with the loss in the flow's ordering (nothing without a
//   flow), and the safety route, when there is one, is tested at once
//   through `routing_table`'s route tests.
// - Direct: unless this node is offline, or the node is spared (reliable,
//   and last heard from before an offline period of ours that ended at
//   most 120 s ago), the node's statistics; the node's remembered flows are
//   forgotten in every case.
// `route_stats` or `routing_table` null: nothing is charged or tested there.
using LostAnswerRoutingTable = std::function<std::shared_ptr<RoutingTable>()>;
std::shared_ptr<RPCLostAnswers> lost_answers(std::shared_ptr<RPCNetworkHooks> network,
                                             std::shared_ptr<RPCReplyRouteStats> route_stats,
                                             LostAnswerRoutingTable routing_table);
// The same without routes.
std::shared_ptr<RPCLostAnswers> direct_lost_answers(std::shared_ptr<RPCNetworkHooks> network);

// The statistics of the routes an answered exchange used; the route store
// implements them.
class RPCReplyRouteStats {
 public:
  virtual ~RPCReplyRouteStats() = default;
  // The remote private route's statistics for our route `our_route`.
  virtual void record_per_route_answer(const RemoteRouteRef& remote, const PublicKey& our_route,
                                       TimestampDuration latency, uint64_t bytes) = 0;
  // The entry of the node the question's destination names, if it names
  // one, for our route `our_route`.
  virtual void record_destination_route_answer(const WaitableReplyContext& context, const PublicKey& our_route,
                                               Timestamp recv_ts, uint64_t bytes) = 0;
  // Our route set's answer statistics (for the ordering, when there is one)
  // and received bytes; returns the route set's average latency.
  virtual TimestampDuration record_route_set_answer(const AllocatedRouteRef& route,
                                                    std::optional<SequenceOrdering> ordering, Timestamp recv_ts,
                                                    uint64_t bytes) = 0;
  virtual void record_route_set_latency(const AllocatedRouteRef& route, TimestampDuration latency) = 0;
  virtual void record_remote_route_answer(const RemoteRouteRef& remote, std::optional<SequenceOrdering> ordering,
                                          Timestamp recv_ts, uint64_t bytes, TimestampDuration latency_sample) = 0;
  virtual Result<void, std::string> mark_remote_route_seen_our_node_info(const RemoteRouteRef& remote) = 0;

  // --- lost answers: one more missing answer from `target` in the ordering ---
  virtual void record_route_set_lost_answer(const AllocatedRouteRef& route, SequenceOrdering ordering,
                                            const PublicKey& target) = 0;
  virtual void record_remote_route_lost_answer(const RemoteRouteRef& remote, SequenceOrdering ordering,
                                               const PublicKey& target) = 0;
};

}  // namespace lumerk
