// The three sends of the RPC layer (question, statement, answer) and their
// common tail: render under a duration watch, check the routing domain of a
// bare destination, hand the message to the network, read the send time,
// make the one record of the outcome.
#include <limits>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/rpc_processor/routes/hop_signed_statement.h"
#include "lumerk_core/rpc_processor/render.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/rpc_routing_table.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"
#include "lumerk_core/rpc_processor/sent_traffic_table.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

namespace {

constexpr std::string_view kRpcSendLog = "rpc";
constexpr std::string_view kRpcSendMessageLog = "rpc_message";
constexpr TimestampDuration kRenderDurationLimitUs = 200'000;
constexpr std::string_view kNoNetworkManager = "no network manager in the registry";
constexpr std::string_view kNoRoutingTable = "no routing table in the registry";

class SendCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "rpc_send"; }
  std::string message(int ev) const override {
    switch (static_cast<SendErrc>(ev)) {
      case SendErrc::no_routing_domain: return "no routing domain";
      case SendErrc::no_routing_domain_for_target: return "no routing domain for target";
    }
    return "unknown send error";
  }
};

std::string_view send_kind_word(RPCKind kind) {
  switch (kind) {
    case RPCKind::Question: return "question";
    case RPCKind::Statement: return "statement";
    case RPCKind::Answer: return "answer";
  }
  return "answer";
}

// The one member of a set, none for an empty set or one of several.
template <class E, uint8_t All>
std::optional<E> only_member_of(EnumSet<E, All> set) {
  std::optional<E> found;
  for (uint8_t bit = 0; bit < 8; ++bit) {
    if (!((All >> bit) & 1) || !set.contains(static_cast<E>(bit))) continue;
    if (found) return std::nullopt;
    found = static_cast<E>(bit);
  }
  return found;
}

// A message the network took, in the process's table by kind; routed when
// it went through a safety route or to a private route.
void count_sent(std::string_view desc, const Destination& destination, uint64_t bytes) {
  record_sent_traffic(desc, destination.as_private_route() || destination.get_safety_selection().is_safe(), bytes);
}

template <class T>
bool went_out(const RPCNetworkResult<T>& sent) {
  return sent && sent->is_value();
}

uint64_t saturating_add_us(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t saturating_mul_us(uint64_t a, uint64_t b) {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

class RegistrySendNetwork final : public RPCSendNetwork {
 public:
  explicit RegistrySendNetwork(ComponentDirectoryHandle registry) : registry_(std::move(registry)) {}

  // Not coroutines of their own: the network manager's send holds the
  // manager until it returns.
  Awaitable<Result<SendDataResult, ErrorReport>> send_envelope(FilteredNetworkNodeRef node,
                                                               std::optional<DialInfo> dial_info,
                                                               std::vector<uint8_t> body) override {
    const std::shared_ptr<NetworkManager> nm = send_path_component<NetworkManager>(*registry_, kNoNetworkManager);
    return nm->send_envelope(std::move(node), std::move(dial_info), std::move(body));
  }
  Awaitable<Result<SendDataResult, ErrorReport>> send_made_envelope(FilteredNetworkNodeRef node,
                                                                    std::optional<DialInfo> dial_info,
                                                                    EnvelopeBodyMaker make_body,
                                                                    CryptoSystemGuard /*system*/) override {
    const std::shared_ptr<NetworkManager> nm = send_path_component<NetworkManager>(*registry_, kNoNetworkManager);
    return nm->send_envelope(std::move(node), std::move(dial_info), std::move(make_body));
  }
  std::optional<ConnectionRefScope> try_connection_ref_scope(NetworkConnectionId id) override {
    const std::shared_ptr<NetworkManager> nm = send_path_component<NetworkManager>(*registry_, kNoNetworkManager);
    const std::shared_ptr<ConnectionManager> cm = nm->opt_connection_manager();
    return cm ? cm->try_connection_ref_scope(id) : std::nullopt;
  }

 private:
  ComponentDirectoryHandle registry_;
};

class RegistrySendRecords final : public RPCSendRecords {
 public:
  explicit RegistrySendRecords(ComponentDirectoryHandle registry) : registry_(std::move(registry)) {}

  void node_unreachable(NodeRef node) override { record_node_unreachable(std::move(node)); }
  void send_failure(RPCKind kind, Timestamp send_ts, FilteredNodeRef node_ref, std::optional<TransportKey> transport,
                    std::optional<AllocatedRouteRef> safety_route,
                    std::optional<RemoteRouteRef> remote_private_route) override {
    const std::shared_ptr<RoutingTable> table = send_path_component<RoutingTable>(*registry_, kNoRoutingTable);
    const std::shared_ptr<NetworkManager> nm = send_path_component<NetworkManager>(*registry_, kNoNetworkManager);
    record_send_failure(SendStatsParts{*table, nm->online_detector()}, kind, send_ts, std::move(node_ref), transport,
                        std::move(safety_route), std::move(remote_private_route));
  }
  void send_success(RPCKind kind, Timestamp send_ts, ByteCount bytes, FilteredNodeRef node_ref,
                    std::optional<NodeRef> stats_node, std::optional<AllocatedRouteRef> safety_route,
                    std::optional<RemoteRouteRef> remote_private_route, TransportKey transport) override {
    const std::shared_ptr<RoutingTable> table = send_path_component<RoutingTable>(*registry_, kNoRoutingTable);
    record_send_success(*table, kind, send_ts, bytes, std::move(node_ref), std::move(stats_node),
                        std::move(safety_route), std::move(remote_private_route), transport);
  }

 private:
  ComponentDirectoryHandle registry_;
};

}  // namespace

Awaitable<Result<SendDataResult, ErrorReport>> RPCSendNetwork::send_made_envelope(FilteredNetworkNodeRef node,
                                                                                  std::optional<DialInfo> dial_info,
                                                                                  EnvelopeBodyMaker make_body,
                                                                                  CryptoSystemGuard system) {
  auto making = system.async_op(std::move(make_body));
  APIResult<std::vector<uint8_t>> body = co_await std::move(making);
  if (!body) co_return err(ErrorReport::wrap("envelope failed to encode", body.error()));
  auto sending = send_envelope(std::move(node), std::move(dial_info), *std::move(body));
  co_return co_await std::move(sending);
}

const boost::system::error_category& send_category() {
  static const SendCategory category;
  return category;
}

error_code make_error_code(SendErrc e) { return error_code(static_cast<int>(e), send_category()); }

std::shared_ptr<RPCSendNetwork> registry_send_network(ComponentDirectoryHandle registry) {
  return std::make_shared<RegistrySendNetwork>(std::move(registry));
}

std::shared_ptr<RPCSendRecords> registry_send_records(ComponentDirectoryHandle registry) {
  return std::make_shared<RegistrySendRecords>(std::move(registry));
}

FilteredNetworkNodeRef network_node_ref_of(const FilteredNodeRef& node) {
  const NodeRefFilter& filter = node.filter();
  // The protocol and address filters go whole: a reference narrowed to two
  // protocols (TCP and WS for an ordered ping) must not widen to every one.
  const DialInfoFilter& dial_info = filter.dial_info_filter;
  return FilteredNetworkNodeRef{
      std::make_shared<NodeRef>(node.node_ref()), only_member_of(filter.routing_domain_set),
      dial_info.protocol_type_set == ProtocolTypeSet::all() ? std::nullopt : std::optional(dial_info.protocol_type_set),
      dial_info.address_type_set == AddressTypeSet::all() ? std::nullopt : std::optional(dial_info.address_type_set),
      node.sequencing()};
}

std::optional<FilteredNodeRef> filtered_node_ref_of(const FilteredNetworkNodeRef& node) {
  const std::shared_ptr<NodeRef> ref = std::dynamic_pointer_cast<NodeRef>(node.node);
  if (!ref) return std::nullopt;
  NodeRefFilter filter;
  if (node.routing_domain) filter.routing_domain_set = RoutingDomainSet{*node.routing_domain};
  if (node.protocol_types) filter.dial_info_filter.protocol_type_set = *node.protocol_types;
  if (node.address_types) filter.dial_info_filter.address_type_set = *node.address_types;
  return FilteredNodeRef(*ref, filter, node.sequencing);
}

uint64_t reply_timeout_for(uint64_t rpc_timeout_us, const SafetySelection& selection) {
  const SafetySpec* spec = selection.safety_spec();
  if (!spec) return rpc_timeout_us;
  const uint64_t doubled = saturating_mul_us(spec->hop_count, 2);
  const uint64_t half_seconds = doubled > 4 ? doubled - 4 : 0;
  return saturating_add_us(rpc_timeout_us, saturating_mul_us(half_seconds, 500'000));
}

uint64_t RPCProcessor::reply_timeout_for_destination(const Destination& destination) const {
  return reply_timeout_for(timeout_us_, destination.get_safety_selection());
}

std::shared_ptr<RPCSendNetwork> RPCProcessor::send_network() const { return deps_.send_network; }
std::shared_ptr<RPCSendRecords> RPCProcessor::send_records() const { return deps_.send_records; }

void RPCProcessor::log_send_event(RPCKind kind, const RPCOperation& operation, const Destination& destination,
                                  const std::optional<PublicKey>& signer,
                                  std::optional<std::optional<uint64_t>> route_op_id) const {
  if (!log::enabled(log::Level::Debug)) return;
  std::vector<log::Field> fields{
      {std::string(kLogKeyField), std::string()}, {"dir", "send"}, {"kind", std::string(send_kind_word(kind))}};
  if (route_op_id) fields.push_back({"route_op_id", *route_op_id ? std::to_string(**route_op_id) : std::string()});
  fields.push_back({"op_id", std::to_string(operation.op_id())});
  fields.push_back({"desc", std::string(operation.desc())});
  fields.push_back({"dest", destination.debug_text()});
  fields.push_back({"signer", signer ? "Some(" + signer->to_string() + ")" : std::string("None")});
  log::emit(log::Record{log::Level::Debug, std::string(kRpcSendMessageLog), std::string(), std::move(fields)});
}

Awaitable<RPCNetworkResult<RenderedOperation>> RPCProcessor::timed_render(std::string_view label,
                                                                          RPCOperation operation,
                                                                          Destination destination,
                                                                          std::optional<OperationSigner> signer) const {
  auto rendering =
      render_signed_operation(send_path_components(), std::move(operation), std::move(destination), std::move(signer));
  // The limit's reports are debug lines: with those off, no watch is set.
  if (!log::enabled(log::Level::Debug)) co_return co_await std::move(rendering);
  auto watched = with_duration_limit(std::move(rendering), kRenderDurationLimitUs, [label](std::string report) {
    log::debug(kRpcSendLog, std::string(label) + report);
  });
  co_return co_await std::move(watched);
}

NetworkResult<std::optional<NodeRef>> RPCProcessor::check_routing_domain(const Destination& destination) const {
  using R = NetworkResult<std::optional<NodeRef>>;
  const std::shared_ptr<RoutingTable> table = send_path_component<RoutingTable>(*deps_.registry, kNoRoutingTable);
  std::optional<UnsafeRoutingInfo> info = destination.get_unsafe_routing_info(*table);
  if (!info) return R::ok(std::nullopt);
  if (!info->opt_routing_domain) {
    if (info->opt_node) send_records()->node_unreachable(std::move(*info->opt_node));
    return R::no_connection(make_error_code(SendErrc::no_routing_domain));
  }
  return R::ok(std::move(info->opt_node));
}

Awaitable<RPCNetworkResult<RPCProcessor::SentMessage>> RPCProcessor::hand_off(const RenderedOperation& rendered,
                                                                              RPCKind kind,
                                                                              std::optional<NodeRef> stats_node,
                                                                              std::optional<MadeBody> made) const {
  using R = NetworkResult<SentMessage>;
  const std::shared_ptr<RPCSendNetwork> network = send_network();
  ByteCount bytes = 0;
  Result<SendDataResult, ErrorReport> sent = err(ErrorReport("not sent"));
  if (made) {
    const std::shared_ptr<MadeBodyOutcome> outcome = made->outcome;
    auto sending = network->send_made_envelope(network_node_ref_of(rendered.node_ref), rendered.opt_relay_di,
                                               std::move(made->make), std::move(made->system));
    sent = co_await std::move(sending);
    // A body that could not be made: nothing went out, and nothing is
    // recorded.
    if (outcome->refusal) {
      RPCNetworkResult<void> refusal = std::move(*outcome->refusal);
      if (!refusal) co_return err(std::move(refusal.error()));
      co_return refusal->failure_as<SentMessage>();
    }
    bytes = outcome->size;
  } else {
    bytes = rendered.message->size();
    auto sending = network->send_envelope(network_node_ref_of(rendered.node_ref), rendered.opt_relay_di,
                                          std::vector<uint8_t>(rendered.message->begin(), rendered.message->end()));
    sent = co_await std::move(sending);
  }
  const Timestamp send_ts = raw_timestamp();
  const std::shared_ptr<RPCSendRecords> records = send_records();
  if (!sent) {
    records->send_failure(kind, send_ts, rendered.node_ref, std::nullopt, rendered.opt_safety_route_ref,
                          rendered.opt_remote_private_route_ref);
    co_return err(RPCError::network(sent.error().to_string()));
  }
  const NetworkResult<UniqueFlow>& outcome = sent->network_result;
  if (!outcome.is_value()) {
    if (log::enabled(log::Level::Debug)) {
      const std::string context = ": outer_op_id = " + std::to_string(rendered.outer_op_id) +
                                  ", node_ref=" + rendered.node_ref.node_ref().to_string() + ", opt_relay_di=" +
                                  (rendered.opt_relay_di ? rendered.opt_relay_di->to_string() : std::string()) +
                                  ", message.len=" + std::to_string(bytes);
      log_network_result(outcome, "RPCProcessor::hand_off", context);
    }
    records->send_failure(kind, send_ts, rendered.node_ref, sent->transport_type(), rendered.opt_safety_route_ref,
                          rendered.opt_remote_private_route_ref);
    co_return outcome.failure_as<SentMessage>();
  }
  const Flow& flow = outcome.value().flow;
  records->send_success(kind, send_ts, bytes, rendered.node_ref, std::move(stats_node), rendered.opt_safety_route_ref,
                        rendered.opt_remote_private_route_ref, TransportKey{flow.protocol_type(), flow.address_type()});
  co_return R::ok(SentMessage{std::move(*sent), send_ts});
}

Awaitable<RPCNetworkResult<>> RPCProcessor::send_tail(const RenderedOperation& rendered, const Destination& destination,
                                                      RPCKind kind, std::optional<MadeBody> made) const {
  NetworkResult<std::optional<NodeRef>> checked = check_routing_domain(destination);
  if (!checked.is_value()) co_return checked.failure_as<void>();
  auto handing = hand_off(rendered, kind, std::move(checked).value(), std::move(made));
  RPCNetworkResult<SentMessage> sent = co_await std::move(handing);
  if (!sent) co_return err(std::move(sent.error()));
  if (!sent->is_value()) co_return sent->failure_as<void>();
  co_return NetworkResult<void>::ok();
}

Awaitable<RPCNetworkResult<std::unique_ptr<WaitableReply>>> RPCProcessor::question(Destination dest,
                                                                                   RPCQuestion question,
                                                                                   SharedValidateContext context,
                                                                                   std::optional<KeyPair> signer) {
  using Reply = std::unique_ptr<WaitableReply>;
  using R = NetworkResult<Reply>;
  RPCOperation operation = RPCOperation::new_question(std::move(question), sender_peer_info_for(dest));
  std::optional<OperationSigner> operation_signer;
  std::optional<PublicKey> signer_key;
  if (signer) {
    RPCResult<PublicKey> target = dest.get_target_public_key();
    if (!target) co_return err(std::move(target.error()));
    signer_key = key_pair_public(*signer);
    operation_signer = OperationSigner{std::move(*signer), std::move(*target)};
  }
  log_send_event(RPCKind::Question, operation, dest, signer_key, std::nullopt);
  const uint64_t op_id = operation.op_id();
  const std::string desc(operation.desc());
  auto rendering = timed_render("RPCProcessor::question render_signed_operation: ", std::move(operation), dest,
                                std::move(operation_signer));
  RPCNetworkResult<RenderedOperation> rendered = co_await std::move(rendering);
  if (!rendered) co_return err(std::move(rendered.error()));
  if (!rendered->is_value()) co_return rendered->failure_as<Reply>();
  RenderedOperation& r = rendered->value();

  const uint64_t timeout_us = reply_timeout_for_destination(dest);
  NetworkResult<std::optional<NodeRef>> checked = check_routing_domain(dest);
  if (!checked.is_value()) co_return checked.failure_as<Reply>();
  // Before the hand-off: an answer may arrive before the send returns.
  QuestionWaiter::Ticket ticket = waiting_rpc_table_.add_op_waiter(op_id, std::move(context));
  auto handing = hand_off(r, RPCKind::Question, std::move(checked).value());
  RPCNetworkResult<SentMessage> sent = co_await std::move(handing);
  if (!sent) co_return err(std::move(sent.error()));
  if (!sent->is_value()) co_return sent->failure_as<Reply>();
  count_sent(desc, dest, r.message->size());
  SentMessage& message = sent->value();

  std::optional<ConnectionRefScope> connection;
  if (const std::optional<NetworkConnectionId>& id = message.send_data_result.network_result.value().connection_id)
    connection = send_network()->try_connection_ref_scope(*id);
  WaitableReplyContext reply_context;
  reply_context.timeout_us = timeout_us;
  reply_context.send_ts = message.send_ts;
  reply_context.send_data_result = std::move(message.send_data_result);
  reply_context.node_ref =
      std::make_shared<RoutingTableRPCNodeRef>(r.node_ref.node_ref(), r.node_ref.filter().dial_info_filter);
  reply_context.opt_safety_route_ref = std::move(r.opt_safety_route_ref);
  reply_context.opt_remote_private_route_ref = std::move(r.opt_remote_private_route_ref);
  reply_context.opt_reply_private_route_ref = std::move(r.opt_reply_private_route_ref);
  reply_context.destination = std::move(dest);
  co_return R::ok(std::make_unique<WaitableReply>(
      WaitableReply{std::move(reply_context), std::move(ticket), std::move(connection)}));
}

Awaitable<RPCNetworkResult<>> RPCProcessor::statement(Destination dest, RPCStatement statement,
                                                      std::optional<uint64_t> route_op_id) {
  RPCOperation operation = RPCOperation::new_statement(std::move(statement), sender_peer_info_for(dest));
  log_send_event(RPCKind::Statement, operation, dest, std::nullopt, route_op_id);
  const std::string desc(operation.desc());
  auto rendering =
      timed_render("RPCProcessor::statement render_signed_operation: ", std::move(operation), dest, std::nullopt);
  RPCNetworkResult<RenderedOperation> rendered = co_await std::move(rendering);
  if (!rendered) co_return err(std::move(rendered.error()));
  if (!rendered->is_value()) co_return rendered->failure_as<void>();
  auto sending = send_tail(rendered->value(), dest, RPCKind::Statement);
  RPCNetworkResult<> sent = co_await std::move(sending);
  if (went_out(sent)) count_sent(desc, dest, rendered->value().message->size());
  co_return sent;
}

Awaitable<RPCNetworkResult<>> RPCProcessor::routed_statement_signed_here(Destination dest, RPCStatement statement,
                                                                         uint64_t route_op_id) {
  const Destination::Direct* direct = dest.as_direct();
  if (!direct || direct->safety_selection.is_safe())
    co_return err(RPCError::internal("a hop's statement goes straight to the next node"));
  RPCOperation operation = RPCOperation::new_statement(std::move(statement), sender_peer_info_for(dest));
  log_send_event(RPCKind::Statement, operation, dest, std::nullopt, std::optional<uint64_t>(route_op_id));
  const uint64_t op_id = operation.op_id();
  const std::string desc(operation.desc());
  const std::shared_ptr<RoutingTable> table = send_path_component<RoutingTable>(*deps_.registry, kNoRoutingTable);
  const std::shared_ptr<Crypto> crypto = send_path_component<Crypto>(*deps_.registry, "no crypto in the registry");
  const CryptoSystemGuard system = unwrap_or_log_with_message(crypto->get(kCryptoKindLMK0), "no LMK0 crypto system");

  // Encoded here, with a stand-in where this hop's signature goes: the
  // sealing job signs and writes the signature over it.
  RPCResult<HopSignedStatement> encoded = HopSignedStatement::encode(std::move(operation), *system);
  if (!encoded) co_return err(std::move(encoded.error()));
  auto outcome = std::make_shared<MadeBodyOutcome>();
  outcome->size = encoded->size();
  // What the render hands on for a direct destination without a safety
  // route; the message itself is finished in the sealing job.
  const Sequencing sequencing = std::max(direct->node.sequencing(), direct->safety_selection.sequencing());
  const RenderedOperation rendered{
      std::nullopt, FilteredNodeRef(direct->node.node_ref(), direct->node.filter(), sequencing),
      nullptr,      op_id,
      std::nullopt, std::nullopt,
      std::nullopt};
  // The maker is called once; it holds the statement until then.
  auto pending = std::make_shared<std::optional<HopSignedStatement>>(std::move(*encoded));
  EnvelopeBodyMaker make =
      [pending, outcome, own_key = table->public_key(kCryptoKindLMK0),
       secret = table->secret_key(kCryptoKindLMK0)](const CryptoSystem& system) -> APIResult<std::vector<uint8_t>> {
    if (!*pending) return err(LumerkAPIError::generic("body already made"));
    HopSignedStatement statement = std::move(**pending);
    pending->reset();
    RPCResult<std::vector<uint8_t>> bytes = std::move(statement).sign(system, own_key, secret);
    if (!bytes) {
      outcome->refusal = err(std::move(bytes.error()));
      return err(LumerkAPIError::generic("the routed statement's body was not made"));
    }
    return *std::move(bytes);
  };
  auto sending = send_tail(rendered, dest, RPCKind::Statement, MadeBody{std::move(make), outcome, system});
  RPCNetworkResult<> sent = co_await std::move(sending);
  if (went_out(sent)) count_sent(desc, dest, outcome->size);
  co_return sent;
}

NetworkResult<Destination> RPCProcessor::answer_destination(const RPCMessage& request) const {
  using R = NetworkResult<Destination>;
  const RPCQuestion* question = request.operation.kind().as_question();
  if (!question) return R::invalid_message("not a question");
  const auto& detail = request.header.detail.value;
  const SharedPrivateRoute* route = std::get_if<SharedPrivateRoute>(&question->respond_to().value);
  if (!route) {
    const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&detail);
    if (!direct) return R::invalid_message("can't respond directly to non-direct question");
    std::optional<FilteredNodeRef> sender = filtered_node_ref_of(direct->sender_noderef);
    // The receive path only makes references to routing-table entries.
    FilteredNodeRef node = unwrap_or_log_with_message(std::move(sender), "sender is not a routing table entry");
    const Sequencing sequencing = node.sequencing();
    return R::ok(Destination::direct(std::move(node), SafetySelection::unsafe(sequencing)));
  }
  if (std::holds_alternative<RPCMessageHeaderDetailDirect>(detail))
    return R::invalid_message("not responding to private route from direct question");
  if (const auto* safety_routed = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&detail))
    return R::ok(Destination::private_route(*route, SafetySelection::unsafe(safety_routed->sequencing)));
  const auto& private_routed = std::get<RPCMessageHeaderDetailPrivateRouted>(detail);
  return R::ok(Destination::private_route(*route, SafetySelection::safe(private_routed.safety_spec)));
}

Awaitable<RPCNetworkResult<>> RPCProcessor::answer(RPCMessage request, RPCAnswer answer) {
  NetworkResult<Destination> dest = answer_destination(request);
  if (!dest.is_value()) co_return dest.failure_as<void>();
  const Destination& destination = dest.value();
  RPCOperation operation =
      RPCOperation::new_answer(request.operation, std::move(answer), sender_peer_info_for(destination));
  log_send_event(RPCKind::Answer, operation, destination, std::nullopt, std::nullopt);
  const std::string desc(operation.desc());
  auto rendering =
      timed_render("RPCProcessor::answer render_signed_operation: ", std::move(operation), destination, std::nullopt);
  RPCNetworkResult<RenderedOperation> rendered = co_await std::move(rendering);
  if (!rendered) co_return err(std::move(rendered.error()));
  if (!rendered->is_value()) co_return rendered->failure_as<void>();
  auto sending = send_tail(rendered->value(), destination, RPCKind::Answer);
  RPCNetworkResult<> sent = co_await std::move(sending);
  if (went_out(sent)) count_sent(desc, destination, rendered->value().message->size());
  co_return sent;
}

}  // namespace lumerk
