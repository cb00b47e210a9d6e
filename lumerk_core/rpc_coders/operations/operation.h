// The RPC operation: every message between two nodes is one. It carries a
// 64-bit operation id, what the sender tells about itself, and its kind: a
// question (which expects an answer, and says where the answer goes), a
// statement (which expects none) or an answer (which repeats its
// question's operation id).
//
// On the wire an operation is the root RPCOperation struct (3 data words, 2
// pointers) of one Cap'n Proto message: op_id at data bytes 0..7, the
// sender's node-info timestamp of the receiver at 8..15, the kind tag at
// 16..17 (0 question, 1 statement, 2 answer), the sender's peer info at
// pointer 0 and the kind's struct at pointer 1. The question struct (1, 2)
// holds the reply-target tag at bytes 0..1 (0 sender, 1 private route with
// the route at pointer 0), then its detail; the statement and answer structs
// (1, 1) hold their detail only.
//
// Operation ids are drawn from the per-thread secure generator: an answer is
// matched to its question by the id alone, so ids must not be guessable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/operations/answer_detail.h"
#include "lumerk_core/rpc_coders/operations/question_detail.h"
#include "lumerk_core/rpc_coders/operations/statement_detail.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/private_safety_route.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// What the sender tells about itself and about its view of the receiver.
struct SenderPeerInfo {
  // The sender's own peer info, when it sends it.
  SharedPeerInfo opt_peer_info;
  // The timestamp of the receiver's node info as the sender last saw it.
  Timestamp target_node_info_ts = 0;

  // Peer infos compare by content.
  friend bool operator==(const SenderPeerInfo& a, const SenderPeerInfo& b);
};

// Where the answer to a question goes: back to the sender, or into the
// private route the sender supplies.
struct RespondTo {
  struct Sender {
    friend bool operator==(const Sender&, const Sender&) = default;
  };
  std::variant<Sender, SharedPrivateRoute> value;

  static RespondTo sender() { return RespondTo{Sender{}}; }
  static RespondTo private_route(SharedPrivateRoute route) { return RespondTo{std::move(route)}; }
  bool is_sender() const { return value.index() == 0; }

  // "Sender" or "PrivateRoute".
  std::string_view desc() const { return is_sender() ? "Sender" : "PrivateRoute"; }

  // Routes compare by content.
  friend bool operator==(const RespondTo& a, const RespondTo& b);
};

class RPCQuestion {
 public:
  RPCQuestion(RespondTo respond_to, RPCQuestionDetail detail)
      : respond_to_(std::move(respond_to)), detail_(std::move(detail)) {}
  const RespondTo& respond_to() const { return respond_to_; }
  const RPCQuestionDetail& detail() const { return detail_; }
  std::pair<RespondTo, RPCQuestionDetail> into_parts() && { return {std::move(respond_to_), std::move(detail_)}; }
  friend bool operator==(const RPCQuestion&, const RPCQuestion&) = default;

 private:
  RespondTo respond_to_;
  RPCQuestionDetail detail_;
};

class RPCStatement {
 public:
  explicit RPCStatement(RPCStatementDetail detail) : detail_(std::move(detail)) {}
  const RPCStatementDetail& detail() const { return detail_; }
  RPCStatementDetail into_detail() && { return std::move(detail_); }
  friend bool operator==(const RPCStatement&, const RPCStatement&) = default;

 private:
  RPCStatementDetail detail_;
};

class RPCAnswer {
 public:
  explicit RPCAnswer(RPCAnswerDetail detail) : detail_(std::move(detail)) {}
  const RPCAnswerDetail& detail() const { return detail_; }
  RPCAnswerDetail into_detail() && { return std::move(detail_); }
  friend bool operator==(const RPCAnswer&, const RPCAnswer&) = default;

 private:
  RPCAnswerDetail detail_;
};

// Question, Statement or Answer (in this order), each in a heap object of
// its own; never empty.
struct RPCOperationKind {
  std::variant<std::unique_ptr<RPCQuestion>, std::unique_ptr<RPCStatement>, std::unique_ptr<RPCAnswer>> value;

  static RPCOperationKind question(RPCQuestion q) { return {std::make_unique<RPCQuestion>(std::move(q))}; }
  static RPCOperationKind statement(RPCStatement s) { return {std::make_unique<RPCStatement>(std::move(s))}; }
  static RPCOperationKind answer(RPCAnswer a) { return {std::make_unique<RPCAnswer>(std::move(a))}; }

  // Nothing when the kind is another.
  const RPCQuestion* as_question() const;
  const RPCStatement* as_statement() const;
  const RPCAnswer* as_answer() const;

  // "Question", "Statement" or "Answer".
  std::string_view kind_name() const;
  // The name of the detail.
  std::string_view desc() const;

  // Records compare by content.
  friend bool operator==(const RPCOperationKind& a, const RPCOperationKind& b);
};

// The safety route and routed operation of a Route statement, taken out of
// its kind; Internal "not a statement" or "not a route statement" for any
// other kind.
RPCResult<RouteFields> route_fields_of(RPCOperationKind kind);

class RPCOperation {
 public:
  // An operation as received or rebuilt; senders use the three below.
  RPCOperation(uint64_t op_id, SenderPeerInfo sender_peer_info, RPCOperationKind kind)
      : op_id_(op_id), sender_peer_info_(std::move(sender_peer_info)), kind_(std::move(kind)) {}

  // A fresh operation id from the per-thread secure generator, used as drawn
  // (0 included).
  static RPCOperation new_question(RPCQuestion question, SenderPeerInfo sender_peer_info);
  static RPCOperation new_statement(RPCStatement statement, SenderPeerInfo sender_peer_info);
  // The op_id of the question operation it answers.
  static RPCOperation new_answer(const RPCOperation& question, RPCAnswer answer, SenderPeerInfo sender_peer_info);

  uint64_t op_id() const { return op_id_; }
  const SenderPeerInfo& sender_peer_info() const { return sender_peer_info_; }
  const RPCOperationKind& kind() const { return kind_; }
  RPCOperationKind into_kind() && { return std::move(kind_); }
  // The static name of the detail ("StatusQ", "Signal", "FindNodeA", ...).
  std::string_view desc() const { return kind_.desc(); }

  friend bool operator==(const RPCOperation&, const RPCOperation&) = default;

 private:
  uint64_t op_id_;
  SenderPeerInfo sender_peer_info_;
  RPCOperationKind kind_;
};

// The coders of the operation and of its steps; they run inside a
// wire_boundary (wire_message.h). A decode that fails keeps nothing.
RPCResult<void> encode_operation(const RPCOperation& operation, wire::RPCOperation::Builder builder);
RPCResult<RPCOperation> decode_operation(const OperationDecodeContext& context, wire::RPCOperation::Reader reader);

RPCResult<void> encode_operation_kind(const RPCOperationKind& kind, wire::RPCOperation::Builder builder);
// A kind tag of 3 or more: Ignore "not in schema".
RPCResult<RPCOperationKind> decode_operation_kind(const OperationDecodeContext& context,
                                                  wire::RPCOperation::Reader reader);
RPCResult<void> encode_question(const RPCQuestion& question, wire::Question::Builder builder);
RPCResult<RPCQuestion> decode_question(const OperationDecodeContext& context, wire::Question::Reader reader);
RPCResult<void> encode_respond_to(const RespondTo& respond_to, wire::Question::Builder builder);
// A reply-target tag of 2 or more: Ignore "not in schema".
RPCResult<RespondTo> decode_respond_to(const OperationDecodeContext& context, wire::Question::Reader reader);

// The operation as the bytes the signing layer carries: one segment in the
// standard stream framing (32-bit 0, the 32-bit word count, the segment).
RPCResult<std::vector<uint8_t>> encode_operation_bytes(const RPCOperation& operation);
// Any valid framing is read, with the traversal limit derived from the
// message's size and a nesting limit of 64; a library error is Protocol
// with its text.
RPCResult<RPCOperation> decode_operation_bytes(const OperationDecodeContext& context, std::span<const uint8_t> bytes);

}  // namespace lumerk
