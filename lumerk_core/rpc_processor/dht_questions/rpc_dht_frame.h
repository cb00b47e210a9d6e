// rpc_processor/dht_questions/: the DHT's questions to one node on their shared
// frame (inspect, set, watch, the transaction's begin and command) and the
// ValueChanged statement.
//
// The frame every DHT operation shares, on both sides. A question sender
// runs `RPCProcessor::dht_question` (start-up lock, destination, crypto
// kind, target node id, reply target, send and wait) and then
// `dht_answer<A>` on the reply (answer kind, closeness of the returned
// peers); a handler runs `dht_question_of<Q>` (route, capability, question
// kind), `dht_closer_peers` and `dht_not_close_enough` before its own
// store work, and answers through `RPCProcessor::answer`. What differs from
// one operation to the next (texts, which checks apply, the outcome kind
// of a wrong operation) is one row of `dht_operation_params`.
//
// Lock order: takes no lock of its own; the sender holds the processor's
// start-up lock shared for the whole question.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/rpc_coders/operations/answer_records.h"
#include "lumerk_core/rpc_coders/operations/operation_validate.h"
#include "lumerk_core/rpc_coders/target.h"
#include "lumerk_core/rpc_processor/rpc_neighbours.h"
#include "lumerk_core/rpc_processor/waiters/waitable_reply.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

class RoutingTable;
class RPCProcessor;
class RpcRouteStore;

enum class DhtOperation : uint8_t { GetValue, SetValue, InspectValue, WatchValue, TransactBegin, TransactCommand };

// The one capability a node serving the DHT publishes, and the one its
// handlers ask closer peers for.
inline constexpr Capability kDhtCapability = Capability::from_chars("DHTV");
// Where the operations' debug lines go.
inline constexpr std::string_view kDhtLog = "dht";

struct DhtOperationParams {
  DhtOperation operation = DhtOperation::GetValue;
  std::string_view name;
  // --- the sender ---
  // A private-route destination's refusal (RPCError Internal).
  std::string_view private_route_refusal;
  // An answer of another kind (InvalidMessage).
  std::string_view wrong_answer;
  // The record key's crypto kind must be a supported one.
  bool checks_crypto_kind = false;
  // The answer returns peers: the target's node id of the key's kind is
  // required before sending and the peers must be closer than the target.
  bool answer_has_peers = true;
  // --- the handler ---
  // A question that came over a private route (InvalidMessage).
  std::string_view handler_private_route_refusal;
  // No published peer info with "DHTV" (ServiceUnavailable).
  std::string_view not_available;
  // A question of another kind.
  std::string_view wrong_question;
  // Not a question, or the wrong kind: RPCError Internal, else
  // InvalidMessage.
  bool wrong_kind_is_internal_error = true;
};

const DhtOperationParams& dht_operation_params(DhtOperation operation);

// --- the question sender ---

// What an operation puts into its question once the frame's checks pass.
struct DhtQuestionParts {
  RPCQuestionDetail detail;
  // Logged after "OUT ==> " before the send, and handed to the reply wait.
  std::string debug_text;
  // How the answer is validated before it reaches the sender; null for
  // the operations whose answers have no context.
  SharedValidateContext context;
  // Signs the rendered question (WatchValue, TransactBegin).
  std::optional<KeyPair> signer;
};
using DhtQuestionBuilder = std::function<RPCResult<DhtQuestionParts>()>;

// The reply to a sent DHT question, before its kind is checked.
struct DhtReply {
  AnswerContext answer_context;
  RPCMessage message;
  // The target's node id of the record key's kind; none for an operation
  // whose answer has no peers.
  std::optional<NodeId> target_node_id;
};

// The peers of an answer, none for an answer that carries none.
template <class A>
const PeerList* dht_answer_peers(const A& answer) {
  if constexpr (requires { answer.fields().peers; })
    return &answer.fields().peers;
  else
    return nullptr;
}

// InvalidMessage "non-closer peers returned" when a peer is farther from
// the key than the target node, "missing cryptosystem in peers node ids: "
// and the check's error when the kinds do not fit; a peer at the same
// distance passes.
NetworkResult<void> dht_check_peers_closer(const NodeId& target, const OpaqueRecordKey& key, const PeerList& peers);

// The answer's own record from the reply: InvalidMessage "not an answer"
// or the operation's wrong-answer text, then the closeness of its peers.
template <class A>
NetworkResult<Answer<A>> dht_answer(const DhtOperationParams& op, const OpaqueRecordKey& key, DhtReply reply) {
  using R = NetworkResult<Answer<A>>;
  const RPCAnswer* answer = reply.message.operation.kind().as_answer();
  if (!answer) return R::invalid_message("not an answer");
  const A* detail = std::get_if<A>(&answer->detail().value);
  if (!detail) return R::invalid_message(std::string(op.wrong_answer));
  if (op.answer_has_peers && reply.target_node_id) {
    if (const PeerList* peers = dht_answer_peers(*detail)) {
      NetworkResult<void> closer = dht_check_peers_closer(*reply.target_node_id, key, *peers);
      if (!closer.is_value()) return closer.template failure_as<Answer<A>>();
    }
  }
  return R::ok(Answer<A>{std::move(reply.answer_context), *detail});
}

// --- the handler ---

// A refusal of the wrong operation in the row's outcome kind.
RPCNetworkResult<> dht_wrong_operation(const DhtOperationParams& op, std::string_view text);

// Steps shared by every handler up to the question's detail: not over a
// private route, our published peer info of the message's domain offers
// "DHTV", and the operation is a question.
RPCNetworkResult<const RPCQuestionDetail*> dht_question_checks(const DhtOperationParams& op, const RPCMessage& msg,
                                                               const RoutingTable& table);

template <class Q>
RPCNetworkResult<const Q*> dht_question_of(const DhtOperationParams& op, const RPCMessage& msg,
                                           const RoutingTable& table) {
  RPCNetworkResult<const RPCQuestionDetail*> checked = dht_question_checks(op, msg, table);
  if (!checked) return err(std::move(checked.error()));
  if (!checked->is_value()) return checked->template failure_as<const Q*>();
  const Q* question = std::get_if<Q>(&checked->value()->value);
  if (!question) {
    RPCNetworkResult<> refused = dht_wrong_operation(op, op.wrong_question);
    if (!refused) return err(std::move(refused.error()));
    return refused->template failure_as<const Q*>();
  }
  return NetworkResult<const Q*>::ok(question);
}

// The peers of the message's routing domain closer to the key than this
// node and offering "DHTV", nearest first.
NetworkResult<PeerList> dht_closer_peers(const RoutingTable& table, RoutingDomain domain, const OpaqueRecordKey& key);

// The process's `consensus_width`, read at each call.
uint32_t dht_consensus_width();
// Whether this node knows so many closer peers that it neither stores
// nor serves the record.
inline bool dht_not_close_enough(std::size_t closer_peers, uint32_t consensus_width) {
  return closer_peers >= consensus_width;
}

// Where the answer to the received question will go, as an id: the
// target node's node id, or the id of the remote private route it names,
// imported into the route store. The respond-to's refusal as it comes;
// a route the store refuses is RPCError Protocol with the store's text.
RPCNetworkResult<Target> dht_respond_to_target(const RPCProcessor& processor, RpcRouteStore& route_store,
                                               const RPCMessage& msg);

// The debug form of the message's direct sender.
std::string dht_sender_text(const RPCMessage& msg);

// The debug form of returned peers: their ids of `kind`, quoted, one a
// line; a peer without one is left out.
std::string dht_peer_id_lines(const PeerList& peers, CryptoKind kind);

// The debug form of a list of sequence numbers, "-" where none.
std::string dht_seqs_text(const SeqList& seqs);

// Awaits a handler's timed section; a slow one logs on "rpc" at debug
// with `prefix` before the duration texts.
template <class T>
Awaitable<T> dht_timed_section(Awaitable<T> section, TimestampDuration limit_us, std::string prefix) {
  auto timed = with_duration_limit(std::move(section), limit_us, [prefix = std::move(prefix)](std::string text) {
    log::debug("rpc", [&] { return prefix + text; });
  });
  co_return co_await std::move(timed);
}

}  // namespace lumerk
