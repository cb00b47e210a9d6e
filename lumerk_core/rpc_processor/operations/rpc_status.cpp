// The status operation, both sides: the ping that exchanges node statuses
// and tells the asker at which address the peer saw it, and its answer.
#include "lumerk_core/rpc_processor/operations/rpc_status.h"

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

namespace {

constexpr std::string_view kRpcStatusLog = "rpc";

bool sent_by_direct_contact(const SendDataResult& sent) {
  return sent.node_contact_method_result.kind() == NodeContactMethodKind::Direct;
}

}  // namespace

std::string StatusOutcome::to_string() const {
  if (as_answer()) return "Answer";
  if (const Failed* f = as_failed()) return "Failed(" + f->send_data_result.network_result.to_string() + ")";
  return "NotSent(" + as_not_sent()->network_result.to_string() + ")";
}

Awaitable<RPCResult<StatusOutcome>> RPCProcessor::rpc_call_status(Destination dest) {
  using NotSent = StatusOutcome::NotSent;
  using Failed = StatusOutcome::Failed;
  auto guard = startup_lock_.enter();
  if (!guard) co_return err(RPCError::try_again("not started up: " + guard.error().to_string()));

  const std::shared_ptr<RoutingTable> table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  // None: sent through a safety route of ours, with no node status.
  const std::optional<UnsafeRoutingInfo> routing = dest.get_unsafe_routing_info(*table);
  const RoutingDomain domain = routing && routing->opt_routing_domain ? *routing->opt_routing_domain
                                                                      : RoutingDomain::PublicInternet;
  std::optional<NodeStatus> node_status;
  if (routing) {
    if (routing->opt_node && !routing->opt_routing_domain) {
      send_records()->node_unreachable(*routing->opt_node);
      co_return StatusOutcome{
          NotSent{NetworkResult<void>::no_connection(make_error_code(SendErrc::no_routing_domain_for_target))}};
    }
    node_status = NodeStatus{};
  }
  const std::optional<NodeRef> target = routing ? routing->opt_node : std::nullopt;

  auto respond_to_lookup = get_destination_respond_to(dest);
  RPCNetworkResult<RespondTo> respond_to = co_await std::move(respond_to_lookup);
  if (!respond_to) co_return err(std::move(respond_to.error()));
  if (!respond_to->is_value()) co_return StatusOutcome{NotSent{respond_to->failure_as<void>()}};
  RPCResult<RPCOperationStatusQ> status_q = RPCOperationStatusQ::create(node_status);
  if (!status_q) co_return err(std::move(status_q.error()));
  RPCQuestion question(std::move(*respond_to).value(), RPCQuestionDetail{std::move(*status_q)});
  std::string debug_string = "Status => " + dest.debug_text();

  // Whether a sender info may count: straight to the node, no safety route.
  const Destination::Direct* direct = dest.as_direct();
  const std::optional<NodeRef> asked =
      direct && !direct->safety_selection.is_safe() ? std::optional<NodeRef>(direct->node.node_ref()) : std::nullopt;

  auto asking = this->question(dest, std::move(question), nullptr, std::nullopt);
  RPCNetworkResult<std::unique_ptr<WaitableReply>> sent_question = co_await std::move(asking);
  if (!sent_question) co_return err(std::move(sent_question.error()));
  NetworkResult<WaitableReply> sent = unwrap_waitable_reply(std::move(*sent_question));
  if (!sent.is_value()) co_return StatusOutcome{NotSent{sent.failure_as<void>()}};
  const SendDataResult send_data_result = sent.value().context.send_data_result;
  if (!send_data_result.network_result.is_value())
    co_return err(RPCError::internal("status question sent without a unique flow"));
  const UniqueFlow unique_flow = send_data_result.network_result.value();

  WaitableReplyContext reply_context = sent.value().context;
  auto waiting = wait_for_reply(std::move(sent).value(), std::move(debug_string));
  RPCResult<WaitOutcome<RPCMessage>> waited = co_await std::move(waiting);
  if (!waited) co_return err(std::move(waited.error()));
  WaitOutcome<RPCMessage>::Value* reply = waited->as_value();
  if (!reply) co_return StatusOutcome{Failed{send_data_result}};
  const RPCAnswer* answer = reply->result.operation.kind().as_answer();
  const auto* status_a = answer ? std::get_if<RPCOperationStatusA>(&answer->detail().value) : nullptr;
  if (!status_a) co_return StatusOutcome{Failed{send_data_result}};

  if (target && status_a->fields().node_status) target->set_node_status(domain, *status_a->fields().node_status);

  StatusSenderInfo sender_info;
  if (asked && status_a->fields().sender_info) {
    const SenderInfo& reported = *status_a->fields().sender_info;
    // Over an existing flow, a relay or a signalled connection the peer saw
    // some other path: nothing is recorded, and there is nothing to compare.
    if (sent_by_direct_contact(send_data_result))
      sender_info.opt_previous_sender_info = asked->set_last_sender_info(domain, unique_flow.flow, reported);
    if (deps_.event_bus) {
      SocketAddressChangeEvent event{
          domain, std::make_shared<const SocketAddress>(reported.socket_address),
          sender_info.opt_previous_sender_info
              ? std::make_shared<const SocketAddress>(sender_info.opt_previous_sender_info->socket_address)
              : nullptr,
          std::make_shared<const Flow>(unique_flow.flow), std::make_shared<const NodeRef>(*asked)};
      auto posted = deps_.event_bus->post(std::move(event));
      if (!posted) log::debug(kRpcStatusLog, [&] { return "Failed to post event: " + posted.error().to_string(); });
    }
    sender_info.opt_sender_info = reported;
  }
  co_return StatusOutcome{
      StatusOutcome::Answer{lumerk::Answer<StatusSenderInfo>{AnswerContext{std::move(reply_context), reply->latency_us},
                                                             std::move(sender_info)},
                            send_data_result}};
}

Awaitable<RPCNetworkResult<>> RPCProcessor::process_status_q(RPCMessage msg) {
  using R = NetworkResult<void>;
  const RPCQuestion* question = msg.operation.kind().as_question();
  if (!question) co_return R::invalid_message("not a question");
  const auto* status_q = std::get_if<RPCOperationStatusQ>(&question->detail().value);
  if (!status_q) co_return R::invalid_message("not a status question");

  std::optional<NodeStatus> node_status;
  std::optional<SenderInfo> sender_info;
  if (const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&msg.header.detail.value)) {
    if (status_q->fields().node_status) {
      if (std::optional<FilteredNodeRef> sender = filtered_node_ref_of(direct->sender_noderef))
        sender->node_ref().set_node_status(direct->routing_domain, *status_q->fields().node_status);
    }
    node_status = NodeStatus{};
    sender_info = SenderInfo{direct->flow.remote.socket_address};
  } else if (std::holds_alternative<RPCMessageHeaderDetailSafetyRouted>(msg.header.detail.value)) {
    node_status = NodeStatus{};
  }
  RPCResult<RPCOperationStatusA> status_a = RPCOperationStatusA::create(node_status, sender_info);
  if (!status_a) co_return err(std::move(status_a.error()));
  auto answering = answer(std::move(msg), RPCAnswer(RPCAnswerDetail{std::move(*status_a)}));
  co_return co_await std::move(answering);
}

}  // namespace lumerk
