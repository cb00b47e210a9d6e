// The shared frame of the DHT operations: the table of their differences,
// the question sender's steps up to the reply and the handler's common
// checks.
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"

#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"

namespace lumerk {

namespace {

constexpr DhtOperationParams kOperations[] = {
    {DhtOperation::GetValue, "GetValue", "Never send get value requests over private routes", "not a getvalue answer",
     true, true, "not processing get value request over private route", "dht is not available",
     "not a getvalue question", true},
    {DhtOperation::SetValue, "SetValue", "Never send set value requests over private routes", "not a setvalue answer",
     true, true, "not processing set value request over private route", "dht is not available",
     "not a setvalue question", true},
    {DhtOperation::InspectValue, "InspectValue", "Never send inspect value requests over private routes",
     "not an inspectvalue answer", true, true, "not processing inspect value request over private route",
     "dht is not available", "not an inspectvalue question", true},
    {DhtOperation::WatchValue, "WatchValue", "Never send watch value requests over private routes",
     "not a watchvalue answer", false, true, "not processing watch value request over private route",
     "DHTV capability is not available", "not a watchvalue question", false},
    {DhtOperation::TransactBegin, "TransactBegin", "Never send transact value requests over private routes",
     "not a transactbegin answer", false, true, "not processing transact value request over private route",
     "dht is not available", "not a transactbegin question", false},
    {DhtOperation::TransactCommand, "TransactCommand", "Never send transact command requests over private routes",
     "not a transactcommand answer", false, false, "not processing transact command request over private route",
     "dht is not available", "not a transactcommand question", false},
};

HashCoordinate coordinate_of(const OpaqueRecordKey& key) {
  return HashCoordinate(key.kind(), BareHashCoordinate(key.bytes()));
}

}  // namespace

const DhtOperationParams& dht_operation_params(DhtOperation operation) {
  return kOperations[static_cast<std::size_t>(operation)];
}

NetworkResult<void> dht_check_peers_closer(const NodeId& target, const OpaqueRecordKey& key, const PeerList& peers) {
  using R = NetworkResult<void>;
  Result<bool, ErrorReport> closer =
      RoutingTable::check_peers_closer(hash_coordinate_of(target), coordinate_of(key), peers);
  if (!closer) return R::invalid_message("missing cryptosystem in peers node ids: " + closer.error().to_string());
  if (!*closer) return R::invalid_message("non-closer peers returned");
  return R::ok();
}

Awaitable<RPCNetworkResult<DhtReply>> RPCProcessor::dht_question(const DhtOperationParams& op, Destination dest,
                                                                 OpaqueRecordKey key, DhtQuestionBuilder build) {
  using R = NetworkResult<DhtReply>;
  auto guard = startup_lock_.enter();
  if (!guard) co_return err(RPCError::try_again("not started up: " + guard.error().to_string()));
  const std::optional<NodeIdGroup> target_ids = dest.get_target_node_ids();
  if (!target_ids) co_return err(RPCError::internal(op.private_route_refusal));
  if (op.checks_crypto_kind) {
    APIResult<void> supported = check_crypto_kind(key.kind());
    if (!supported) co_return err(RPCError::internal(supported.error().to_string()));
  }
  std::optional<NodeId> target_node_id;
  if (op.answer_has_peers) {
    target_node_id = target_ids->typed_group_get(key.kind());
    if (!target_node_id) co_return err(RPCError::internal("No node id for crypto kind"));
  }
  RPCResult<DhtQuestionParts> parts = build();
  if (!parts) co_return err(std::move(parts.error()));

  auto respond_to_lookup = get_destination_respond_to(dest);
  RPCNetworkResult<RespondTo> respond_to = co_await std::move(respond_to_lookup);
  if (!respond_to) co_return err(std::move(respond_to.error()));
  if (!respond_to->is_value()) co_return respond_to->failure_as<DhtReply>();

  log::debug(kDhtLog, [&] { return "OUT ==> " + parts->debug_text; });
  RPCQuestion question(std::move(*respond_to).value(), std::move(parts->detail));
  auto asking =
      this->question(std::move(dest), std::move(question), std::move(parts->context), std::move(parts->signer));
  RPCNetworkResult<std::unique_ptr<WaitableReply>> asked = co_await std::move(asking);
  if (!asked) co_return err(std::move(asked.error()));
  NetworkResult<WaitableReply> sent = unwrap_waitable_reply(std::move(*asked));
  if (!sent.is_value()) co_return sent.failure_as<DhtReply>();
  WaitableReplyContext reply_context = sent.value().context;
  auto waiting = wait_for_reply(std::move(sent).value(), std::move(parts->debug_text));
  RPCResult<WaitOutcome<RPCMessage>> waited = co_await std::move(waiting);
  if (!waited) co_return err(std::move(waited.error()));
  WaitOutcome<RPCMessage>::Value* reply = waited->as_value();
  if (!reply) co_return R::timeout();
  co_return R::ok(DhtReply{AnswerContext{std::move(reply_context), reply->latency_us}, std::move(reply->result),
                           std::move(target_node_id)});
}

RPCNetworkResult<> dht_wrong_operation(const DhtOperationParams& op, std::string_view text) {
  if (op.wrong_kind_is_internal_error) return err(RPCError::internal(text));
  return NetworkResult<void>::invalid_message(std::string(text));
}

RPCNetworkResult<const RPCQuestionDetail*> dht_question_checks(const DhtOperationParams& op, const RPCMessage& msg,
                                                               const RoutingTable& table) {
  using R = NetworkResult<const RPCQuestionDetail*>;
  if (std::holds_alternative<RPCMessageHeaderDetailPrivateRouted>(msg.header.detail.value))
    return R::invalid_message(std::string(op.handler_private_route_refusal));
  const SharedPeerInfo published = table.own_peer_info(msg.header.routing_domain());
  if (!published || !published->node_info().has_capability(kDhtCapability))
    return R::service_unavailable(std::string(op.not_available));
  const RPCQuestion* question = msg.operation.kind().as_question();
  if (!question) {
    RPCNetworkResult<> refused = dht_wrong_operation(op, "not a question");
    if (!refused) return err(std::move(refused.error()));
    return refused->failure_as<const RPCQuestionDetail*>();
  }
  return R::ok(&question->detail());
}

NetworkResult<PeerList> dht_closer_peers(const RoutingTable& table, RoutingDomain domain, const OpaqueRecordKey& key) {
  return table.find_closer_peers_for_key(domain, coordinate_of(key), {kDhtCapability});
}

uint32_t dht_consensus_width() { return internal_config().network.dht.consensus_width; }

RPCNetworkResult<Target> dht_respond_to_target(const RPCProcessor& processor, RpcRouteStore& route_store,
                                               const RPCMessage& msg) {
  using R = NetworkResult<Target>;
  NetworkResult<Destination> dest = processor.answer_destination(msg);
  if (!dest.is_value()) return dest.failure_as<Target>();
  const Destination& destination = dest.value();
  if (const Destination::PrivateRoute* route = destination.as_private_route()) {
    APIResult<RouteId> imported = route_store.import_remote_private_route(route->private_route);
    if (!imported) return err(RPCError::protocol(imported.error().to_string()));
    return R::ok(Target{std::move(*imported)});
  }
  if (const Destination::Direct* direct = destination.as_direct())
    return R::ok(Target{direct->node.node_ref().best_node_id()});
  return R::ok(Target{destination.as_dial_info()->node.best_node_id()});
}

std::string dht_sender_text(const RPCMessage& msg) { return msg.header.direct_sender_node_id().to_string(); }

std::string dht_peer_id_lines(const PeerList& peers, CryptoKind kind) {
  std::string out = "[";
  bool any = false;
  for (const SharedPeerInfo& peer : peers) {
    if (!peer) continue;
    const std::optional<NodeId> id = peer->node_ids().typed_group_get(kind);
    if (!id) continue;
    out += any ? ",\n    \"" : "\n    \"";
    out += id->to_string() + "\"";
    any = true;
  }
  out += any ? "\n]" : "]";
  return out;
}

std::string dht_seqs_text(const SeqList& seqs) {
  std::string out = "[";
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (i) out += ", ";
    out += seqs[i] ? std::to_string(*seqs[i]) : std::string("-");
  }
  return out + "]";
}

}  // namespace lumerk
