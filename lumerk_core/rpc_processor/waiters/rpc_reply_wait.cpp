// The reply wait of a sent question: the wait itself on the reply pool, the
// crediting of an answer, the check of the route it came over, the loss
// lines, and the direct lost-answer accounting.
#include <algorithm>
#include <utility>

#include "lumerk_core/net_base/types/flow_text.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

namespace {

constexpr std::string_view kRpcReplyWaitLog = "rpc";
// How recent our return online must be for a silent reliable node to be
// spared.
constexpr TimestampDuration kRecentOnlineSpareUs = 120'000'000;

TimestampDuration reply_elapsed(Timestamp start, Timestamp end) { return end > start ? end - start : 0; }

std::string reply_flow_text(const WaitableReplyContext& context) {
  const Flow* flow = context.sent_flow();
  return flow ? "flow=" + flow_text(*flow, true) : std::string("flow=<none>");
}

std::optional<SequenceOrdering> reply_ordering(const Flow* flow) {
  if (!flow) return std::nullopt;
  return flow->protocol_type() == ProtocolType::UDP ? SequenceOrdering::Unordered : SequenceOrdering::Ordered;
}

// The key a lost answer is counted under: the node's id (as a key of the
// same kind and bytes) or the private route's key.
std::optional<PublicKey> lost_answer_target(const std::optional<Destination>& destination) {
  if (!destination) return std::nullopt;
  if (const Destination::PrivateRoute* p = destination->as_private_route()) return p->private_route->public_key;
  const NodeId id = destination->as_direct() ? destination->as_direct()->node.node_ref().best_node_id()
                                             : destination->as_dial_info()->node.best_node_id();
  return PublicKey(id.kind(), BarePublicKey(id.value().bytes()));
}

class RouteLostAnswers final : public RPCLostAnswers {
 public:
  RouteLostAnswers(std::shared_ptr<RPCNetworkHooks> network, std::shared_ptr<RPCReplyRouteStats> route_stats,
                   LostAnswerRoutingTable routing_table)
      : network_(std::move(network)), route_stats_(std::move(route_stats)), routing_table_(std::move(routing_table)) {}

  Awaitable<void> process_lost_answer(const WaitableReplyContext& context) override {
    if (!context.is_routed()) {
      account_direct(context);
      co_return;
    }
    if (!account_routed(context)) co_return;
    // Our safety route may be what failed: test it now rather than at its
    // next periodic test.
    const RouteId id = context.opt_safety_route_ref->set_id;
    log::debug(kRpcReplyWaitLog,
               [&] { return "scheduling out-of-band route test for " + id.to_string() + " after %SR timeout"; });
    const Timestamp now = raw_timestamp();
    const std::shared_ptr<RoutingTable> table = routing_table_ ? routing_table_() : nullptr;
    if (!table) co_return;
    auto testing = table->build_route_tests({id}, now, 0);
    co_await std::move(testing);
  }

 private:
  // The charges of a routed question; whether its safety route is to be
  // tested.
  bool account_routed(const WaitableReplyContext& context) const {
    const auto& safety = context.opt_safety_route_ref;
    const auto& remote = context.opt_remote_private_route_ref;
    const auto& reply = context.opt_reply_private_route_ref;
    // A reply route that is the safety route's own set counts once.
    const bool distinct_reply = reply && (!safety || !(reply->route_key == safety->route_key));
    const Flow* flow = context.sent_flow();
    if (flow) {
      std::vector<NodeId> ids;
      const auto add = [&](const NodeId& id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      };
      if (safety && safety->record)
        for (const NodeId& id : safety->record->hop_node_ids()) add(id);
      if (distinct_reply && reply->record)
        for (const NodeId& id : reply->record->hop_node_ids()) add(id);
      if (remote && remote->record)
        if (const SharedPrivateRoute route = remote->record->private_route(remote->route_key.kind()))
          if (const std::optional<NodeId> first = route->first_hop_id()) add(*first);
      network_->record_lost_answer(RoutingDomain::PublicInternet, std::move(ids), context.send_ts, *flow);
    }
    if (network_->is_offline(RoutingDomain::PublicInternet)) return false;
    const std::optional<SequenceOrdering> ordering = reply_ordering(flow);
    const std::optional<PublicKey> target = lost_answer_target(context.destination);
    RPCReplyRouteStats* stats = route_stats_.get();
    const bool charge = ordering && target && stats;
    if (safety && charge) stats->record_route_set_lost_answer(*safety, *ordering, *target);
    if (remote && charge) stats->record_remote_route_lost_answer(*remote, *ordering, *target);
    if (distinct_reply && charge) stats->record_route_set_lost_answer(*reply, *ordering, *target);
    return safety.has_value();
  }

  void account_direct(const WaitableReplyContext& context) const {
    if (!context.node_ref) return;
    const RPCNodeRef& node = *context.node_ref;
    const Flow* flow = context.sent_flow();
    const std::optional<RoutingDomain> domain = node.best_routing_domain();
    bool offline = false;
    if (domain) {
      if (flow) network_->record_lost_answer(*domain, {node.best_node_id()}, context.send_ts, *flow);
      offline = network_->is_offline(*domain);
    }
    const Timestamp now = raw_timestamp();
    if (!offline && !spared(node, domain, now) && flow)
      node.stats_question_lost(flow->address_type(), flow->protocol_type(), context.send_ts);
    node.clear_last_flows();
  }

  // A reliable node last heard from before our own recent return online
  // is not blamed for the silence.
  bool spared(const RPCNodeRef& node, std::optional<RoutingDomain> domain, Timestamp now) const {
    if (!domain) return false;
    const std::optional<Timestamp> back_online = network_->recent_online_ts(*domain);
    if (!back_online || reply_elapsed(*back_online, now) > kRecentOnlineSpareUs) return false;
    const std::optional<Timestamp> last_seen = node.last_seen_ts();
    return last_seen && *last_seen < *back_online && node.is_reliable(now);
  }

  std::shared_ptr<RPCNetworkHooks> network_;
  std::shared_ptr<RPCReplyRouteStats> route_stats_;
  LostAnswerRoutingTable routing_table_;
};

}  // namespace

std::shared_ptr<RPCLostAnswers> lost_answers(std::shared_ptr<RPCNetworkHooks> network,
                                             std::shared_ptr<RPCReplyRouteStats> route_stats,
                                             LostAnswerRoutingTable routing_table) {
  return std::make_shared<RouteLostAnswers>(std::move(network), std::move(route_stats), std::move(routing_table));
}

std::shared_ptr<RPCLostAnswers> direct_lost_answers(std::shared_ptr<RPCNetworkHooks> network) {
  return lost_answers(std::move(network), nullptr, {});
}

NetworkResult<WaitableReply> unwrap_waitable_reply(NetworkResult<std::unique_ptr<WaitableReply>> sent) {
  if (!sent.is_value()) return sent.failure_as<WaitableReply>();
  return NetworkResult<WaitableReply>::ok(std::move(*std::move(sent).value()));
}

Awaitable<RPCResult<WaitOutcome<RPCMessage>>> RPCProcessor::wait_for_reply(WaitableReply reply,
                                                                           std::string debug_string) {
  auto receiver = reply_pool_.run(reply_wait_task(std::move(reply), std::move(debug_string)));
  auto receiving = receiver.recv();
  auto received = co_await std::move(receiving);
  if (!received) co_return err(RPCError::ignore("receiving on a closed channel"));
  co_return std::move(*received);
}

Awaitable<RPCResult<WaitOutcome<RPCMessage>>> RPCProcessor::reply_wait_task(WaitableReply reply,
                                                                            std::string debug_string) {
  const uint64_t op_id = reply.ticket.op_id();
  const WaitableReplyContext context = std::move(reply.context);
  auto waiting = QuestionWaiter::wait_for_result(std::move(reply.ticket), context.timeout_us);
  RPCResult<WaitOutcome<RPCMessage>> waited = co_await std::move(waiting);
  if (waited && !waited->timed_out()) {
    const MessageHeader& header = waited->as_value()->result.header;
    record_answer_result(monotonic_timestamp(), header.body_len, context);
    // A refused answer stays credited and is no loss.
    if (auto checked = check_reply_route(header, context); !checked) co_return err(std::move(checked.error()));
    co_return std::move(waited);
  }
  const std::string cause = waited ? std::string("Timeout") : waited.error().to_string();
  log::debug(kRpcReplyWaitLog, [&] {
    return "RPC Lost (id=" + std::to_string(op_id) + " " + debug_string + " " + cause +
           "): " + reply_flow_text(context);
  });
  auto accounting = process_lost_answer(context);
  co_await std::move(accounting);
  co_return std::move(waited);
}

Awaitable<void> RPCProcessor::process_lost_answer(const WaitableReplyContext& context) {
  auto accounting = deps_.lost_answers->process_lost_answer(context);
  co_await std::move(accounting);
}

void RPCProcessor::record_answer_result(Timestamp recv_ts, uint64_t bytes, const WaitableReplyContext& context) const {
  const bool routed = context.is_routed();
  std::optional<RoutingDomain> domain;
  if (routed) {
    domain = RoutingDomain::PublicInternet;
  } else if (context.node_ref) {
    domain = context.node_ref->best_routing_domain();
  }
  if (domain) deps_.network->answer_received(*domain);
  const Flow* flow = context.sent_flow();

  const auto& safety = context.opt_safety_route_ref;
  const auto& remote = context.opt_remote_private_route_ref;
  const auto& reply = context.opt_reply_private_route_ref;
  if (!routed && !reply) {
    if (flow && context.node_ref)
      context.node_ref->stats_answer_rcvd(context.send_ts, recv_ts, bytes, flow->address_type(), flow->protocol_type());
    return;
  }
  RPCReplyRouteStats* stats = deps_.reply_route_stats.get();
  if (!stats) return;  // no route store: no question carries a route
  const TimestampDuration latency = reply_elapsed(context.send_ts, recv_ts);
  const std::optional<SequenceOrdering> ordering = reply_ordering(flow);
  // A reply route that is the safety route is credited once.
  const bool distinct_reply = reply && (!safety || !(reply->route_key == safety->route_key));
  const PublicKey* our_route = reply ? &reply->route_key : safety ? &safety->route_key : nullptr;
  if (our_route) {
    if (remote) {
      stats->record_per_route_answer(*remote, *our_route, latency, bytes);
    } else {
      stats->record_destination_route_answer(context, *our_route, recv_ts, bytes);
    }
  }
  TimestampDuration our_latencies = 0;
  if (safety) our_latencies += stats->record_route_set_answer(*safety, ordering, recv_ts, bytes);
  if (distinct_reply) our_latencies += stats->record_route_set_answer(*reply, ordering, recv_ts, bytes);
  if (remote) {
    stats->record_remote_route_answer(*remote, ordering, recv_ts, bytes, reply_elapsed(our_latencies, latency));
    if (auto marked = stats->mark_remote_route_seen_our_node_info(*remote); !marked)
      log::debug(kRpcReplyWaitLog, [&] { return "private route missing: " + marked.error(); });
  } else {
    if (safety) stats->record_route_set_latency(*safety, latency / 2);
    if (distinct_reply) stats->record_route_set_latency(*reply, latency / 2);
  }
}

RPCResult<void> RPCProcessor::check_reply_route(const MessageHeader& header,
                                                const WaitableReplyContext& context) const {
  if (!context.opt_reply_private_route_ref) return {};
  const PublicKey& key = context.opt_reply_private_route_ref->route_key;
  if (std::holds_alternative<RPCMessageHeaderDetailDirect>(header.detail.value))
    return err(RPCError::protocol("should have received reply over private route or stub"));
  if (const auto* routed = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&header.detail.value)) {
    if (!(routed->private_route == key)) return err(RPCError::protocol("received reply over the wrong private route"));
    return {};
  }
  // Over the sender's safety route: only a stub route, which ends at us.
  const std::optional<PublicKey> own =
      deps_.routing_table->own_public_key(header.detail.direct().envelope.crypto_kind());
  if (!own || !(*own == key)) return err(RPCError::protocol("should have received reply from safety route to a stub"));
  return {};
}

}  // namespace lumerk
