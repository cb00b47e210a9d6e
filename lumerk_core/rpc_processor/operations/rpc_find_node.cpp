// The find node operation, both sides: the question for a node's closest
// peers with the check of its answer, and the answer from the routing
// table's closest peers.
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"

namespace lumerk {

Awaitable<RPCNetworkResult<Answer<PeerList>>> RPCProcessor::rpc_call_find_node(Destination dest,
                                                                               HashCoordinate coordinate,
                                                                               std::vector<Capability> capabilities) {
  using R = NetworkResult<Answer<PeerList>>;
  auto guard = startup_lock_.enter();
  if (!guard) co_return err(RPCError::try_again("not started up: " + guard.error().to_string()));
  if (dest.as_private_route()) co_return err(RPCError::internal("Never send find node requests over private routes"));
  const std::vector<Capability> wanted = capabilities;
  RPCResult<RPCOperationFindNodeQ> find_node_q = RPCOperationFindNodeQ::create(coordinate, std::move(capabilities));
  if (!find_node_q) co_return err(std::move(find_node_q.error()));
  auto respond_to_lookup = get_destination_respond_to(dest);
  RPCNetworkResult<RespondTo> respond_to = co_await std::move(respond_to_lookup);
  if (!respond_to) co_return err(std::move(respond_to.error()));
  if (!respond_to->is_value()) co_return respond_to->failure_as<Answer<PeerList>>();
  const std::string debug_string = "FindNode(node_id=" + coordinate.to_string() + ") => " + dest.debug_text();

  RPCQuestion question(std::move(*respond_to).value(), RPCQuestionDetail{std::move(*find_node_q)});
  auto asking = this->question(std::move(dest), std::move(question), nullptr, std::nullopt);
  RPCNetworkResult<std::unique_ptr<WaitableReply>> asked = co_await std::move(asking);
  if (!asked) co_return err(std::move(asked.error()));
  NetworkResult<WaitableReply> sent = unwrap_waitable_reply(std::move(*asked));
  if (!sent.is_value()) co_return sent.failure_as<Answer<PeerList>>();
  WaitableReplyContext reply_context = sent.value().context;
  auto waiting = wait_for_reply(std::move(sent).value(), debug_string);
  RPCResult<WaitOutcome<RPCMessage>> waited = co_await std::move(waiting);
  if (!waited) co_return err(std::move(waited.error()));
  WaitOutcome<RPCMessage>::Value* reply = waited->as_value();
  if (!reply) co_return R::timeout();

  const RPCAnswer* answer = reply->result.operation.kind().as_answer();
  if (!answer) co_return R::invalid_message("not an answer");
  const auto* find_node_a = std::get_if<RPCOperationFindNodeA>(&answer->detail().value);
  if (!find_node_a) co_return R::invalid_message("not a find_node answer");
  PeerList peers = find_node_a->fields().peers;
  if (!peers_meet_capabilities(peers, wanted))
    co_return R::invalid_message("find_node response does not meet peer criteria");
  co_return R::ok(Answer<PeerList>{AnswerContext{std::move(reply_context), reply->latency_us}, std::move(peers)});
}

Awaitable<RPCResult<FanoutCallOutput>> find_node_future(ComponentDirectoryHandle registry, NodeRef node,
                                                        RoutingDomain routing_domain, HashCoordinate node_id,
                                                        SafetySelection safety_selection) {
  const std::shared_ptr<RPCProcessor> processor =
      send_path_component<RPCProcessor>(*registry, "no RPC processor in the registry");
  NodeRefFilter filter;
  filter.routing_domain_set = RoutingDomainSet{routing_domain};
  Destination dest = Destination::direct(FilteredNodeRef(std::move(node), filter, Sequencing::PreferUnordered),
                                         std::move(safety_selection));
  auto calling = processor->rpc_call_find_node(std::move(dest), std::move(node_id), {});
  RPCNetworkResult<Answer<PeerList>> called = co_await std::move(calling);
  if (!called) co_return find_node_fanout_output(err(std::move(called.error())));
  if (!called->is_value()) co_return find_node_fanout_output(called->failure_as<PeerList>());
  co_return find_node_fanout_output(NetworkResult<PeerList>::ok(std::move(std::move(*called).value().answer)));
}

Awaitable<RPCNetworkResult<>> RPCProcessor::process_find_node_q(RPCMessage msg) {
  using R = NetworkResult<void>;
  if (std::holds_alternative<RPCMessageHeaderDetailPrivateRouted>(msg.header.detail.value))
    co_return R::invalid_message("not processing find node request over private route");
  const RPCQuestion* question = msg.operation.kind().as_question();
  if (!question) co_return err(RPCError::internal("not a question"));
  const auto* find_node_q = std::get_if<RPCOperationFindNodeQ>(&question->detail().value);
  if (!find_node_q) co_return err(RPCError::internal("not a findnode question"));
  const RoutingDomain domain = msg.header.routing_domain();
  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  PeerList peers = table->find_peers_for_find_node(domain, find_node_q->fields().hash_coordinate,
                                                   find_node_q->fields().capabilities);
  RPCResult<RPCOperationFindNodeA> find_node_a = RPCOperationFindNodeA::create(std::move(peers));
  if (!find_node_a) co_return err(std::move(find_node_a.error()));
  auto answering = answer(std::move(msg), RPCAnswer(RPCAnswerDetail{std::move(*find_node_a)}));
  co_return co_await std::move(answering);
}

}  // namespace lumerk
