#include "lumerk_core/rpc_coders/operations/operation.h"

#include "lumerk_core/rpc_coders/peer_info_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"
#include "lumerk_tools/tools.h"

namespace lumerk {

namespace {

template <class T>
bool same_shared(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  return a == b || (a && b && *a == *b);
}

template <class T>
const T* get_kind(const RPCOperationKind& kind) {
  const auto* held = std::get_if<std::unique_ptr<T>>(&kind.value);
  return held ? held->get() : nullptr;
}

}  // namespace

bool operator==(const SenderPeerInfo& a, const SenderPeerInfo& b) {
  return a.target_node_info_ts == b.target_node_info_ts && same_shared(a.opt_peer_info, b.opt_peer_info);
}

bool operator==(const RespondTo& a, const RespondTo& b) {
  if (a.value.index() != b.value.index()) return false;
  if (a.is_sender()) return true;
  return same_shared(std::get<SharedPrivateRoute>(a.value), std::get<SharedPrivateRoute>(b.value));
}

const RPCQuestion* RPCOperationKind::as_question() const { return get_kind<RPCQuestion>(*this); }
const RPCStatement* RPCOperationKind::as_statement() const { return get_kind<RPCStatement>(*this); }
const RPCAnswer* RPCOperationKind::as_answer() const { return get_kind<RPCAnswer>(*this); }

RPCResult<RouteFields> route_fields_of(RPCOperationKind kind) {
  auto* statement = std::get_if<std::unique_ptr<RPCStatement>>(&kind.value);
  if (!statement || !*statement) return err(RPCError::internal("not a statement"));
  RPCStatementDetail detail = std::move(**statement).into_detail();
  auto* route = std::get_if<RPCOperationRoute>(&detail.value);
  if (!route) return err(RPCError::internal("not a route statement"));
  return std::move(*route).into_fields();
}

std::string_view RPCOperationKind::kind_name() const {
  static constexpr std::string_view kNames[] = {"Question", "Statement", "Answer"};
  return kNames[value.index()];
}

std::string_view RPCOperationKind::desc() const {
  return std::visit([](const auto& record) { return record->detail().desc(); }, value);
}

bool operator==(const RPCOperationKind& a, const RPCOperationKind& b) {
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&](const auto& record) {
        const auto& other = std::get<std::decay_t<decltype(record)>>(b.value);
        return record == other || (record && other && *record == *other);
      },
      a.value);
}

RPCOperation RPCOperation::new_question(RPCQuestion question, SenderPeerInfo sender_peer_info) {
  return RPCOperation(random_u64(), std::move(sender_peer_info), RPCOperationKind::question(std::move(question)));
}

RPCOperation RPCOperation::new_statement(RPCStatement statement, SenderPeerInfo sender_peer_info) {
  return RPCOperation(random_u64(), std::move(sender_peer_info), RPCOperationKind::statement(std::move(statement)));
}

RPCOperation RPCOperation::new_answer(const RPCOperation& question, RPCAnswer answer, SenderPeerInfo sender_peer_info) {
  return RPCOperation(question.op_id(), std::move(sender_peer_info), RPCOperationKind::answer(std::move(answer)));
}

// ---- Encoding -----------------------------------------------------------------

RPCResult<void> encode_respond_to(const RespondTo& respond_to, wire::Question::Builder builder) {
  auto union_builder = builder.initRespondTo();
  if (respond_to.is_sender()) {
    union_builder.setSender();
    return {};
  }
  return encode_private_route(*std::get<SharedPrivateRoute>(respond_to.value), union_builder.initPrivateRoute());
}

RPCResult<void> encode_question(const RPCQuestion& question, wire::Question::Builder builder) {
  if (auto r = encode_respond_to(question.respond_to(), builder); !r) return r;
  builder.initDetail();
  return encode_question_detail(question.detail(), builder);
}

RPCResult<void> encode_operation_kind(const RPCOperationKind& kind, wire::RPCOperation::Builder builder) {
  auto union_builder = builder.initKind();
  if (const auto* question = kind.as_question()) return encode_question(*question, union_builder.initQuestion());
  if (const auto* statement = kind.as_statement())
    return encode_statement(statement->detail(), union_builder.initStatement());
  auto answer = union_builder.initAnswer();
  answer.initDetail();
  return encode_answer(kind.as_answer()->detail(), answer);
}

RPCResult<void> encode_operation(const RPCOperation& operation, wire::RPCOperation::Builder builder) {
  builder.setOpId(operation.op_id());
  const auto& sender = operation.sender_peer_info();
  if (sender.opt_peer_info)
    if (auto r = encode_peer_info(*sender.opt_peer_info, builder.initSenderPeerInfo()); !r) return r;
  builder.setTargetNodeInfoTs(sender.target_node_info_ts);
  return encode_operation_kind(operation.kind(), builder);
}

RPCResult<std::vector<uint8_t>> encode_operation_bytes(const RPCOperation& operation) {
  return encode_message<wire::RPCOperation>(
      [&](wire::RPCOperation::Builder root) { return encode_operation(operation, root); });
}

// ---- Decoding -----------------------------------------------------------------

RPCResult<RespondTo> decode_respond_to(const OperationDecodeContext& context, wire::Question::Reader reader) {
  const auto r = reader.getRespondTo();
  switch (r.which()) {
    case wire::Question::RespondTo::SENDER: return RespondTo::sender();
    case wire::Question::RespondTo::PRIVATE_ROUTE: {
      auto route = decode_private_route(context, r.getPrivateRoute());
      if (!route) return err(std::move(route.error()));
      return RespondTo::private_route(std::make_shared<const PrivateRoute>(std::move(*route)));
    }
  }
  return err(RPCError::ignore("not in schema"));
}

RPCResult<RPCQuestion> decode_question(const OperationDecodeContext& context, wire::Question::Reader reader) {
  auto respond_to = decode_respond_to(context, reader);
  if (!respond_to) return err(std::move(respond_to.error()));
  auto detail = decode_question_detail(context, reader);
  if (!detail) return err(std::move(detail.error()));
  return RPCQuestion(std::move(*respond_to), std::move(*detail));
}

RPCResult<RPCOperationKind> decode_operation_kind(const OperationDecodeContext& context,
                                                  wire::RPCOperation::Reader reader) {
  const auto kind = reader.getKind();
  switch (kind.which()) {
    case wire::RPCOperation::Kind::QUESTION: {
      auto question = decode_question(context, kind.getQuestion());
      if (!question) return err(std::move(question.error()));
      return RPCOperationKind::question(std::move(*question));
    }
    case wire::RPCOperation::Kind::STATEMENT: {
      auto detail = decode_statement(context, kind.getStatement());
      if (!detail) return err(std::move(detail.error()));
      return RPCOperationKind::statement(RPCStatement(std::move(*detail)));
    }
    case wire::RPCOperation::Kind::ANSWER: {
      auto detail = decode_answer(context, kind.getAnswer());
      if (!detail) return err(std::move(detail.error()));
      return RPCOperationKind::answer(RPCAnswer(std::move(*detail)));
    }
  }
  return err(RPCError::ignore("not in schema"));
}

RPCResult<RPCOperation> decode_operation(const OperationDecodeContext& context, wire::RPCOperation::Reader reader) {
  const uint64_t op_id = reader.getOpId();
  SenderPeerInfo sender;
  if (reader.hasSenderPeerInfo()) {
    auto peer_info = decode_peer_info(context, reader.getSenderPeerInfo());
    if (!peer_info) return err(std::move(peer_info.error()));
    sender.opt_peer_info = std::make_shared<const PeerInfo>(std::move(*peer_info));
  }
  sender.target_node_info_ts = reader.getTargetNodeInfoTs();
  auto kind = decode_operation_kind(context, reader);
  if (!kind) return err(std::move(kind.error()));
  return RPCOperation(op_id, std::move(sender), std::move(*kind));
}

RPCResult<RPCOperation> decode_operation_bytes(const OperationDecodeContext& context, std::span<const uint8_t> bytes) {
  return decode_message<wire::RPCOperation>(
      bytes, [&](wire::RPCOperation::Reader root) { return decode_operation(context, root); });
}

}  // namespace lumerk
