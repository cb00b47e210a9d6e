// The TransactBegin question to one node, on the DHT question frame, and
// the pieces both transaction questions share. The question is the only
// signed one of a transaction: the answering node takes the signer as the
// transaction's member. A returned descriptor is checked against the
// record key, the owner's signature and the caller's own before the
// answer gets here.
#include "lumerk_core/rpc_processor/dht_questions/transact_questions.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

namespace {

constexpr std::string_view kTransactBeginSpanLog = "rpc";
constexpr std::string_view kTransactBeginSpan = "rpc_call_transact_begin";

Timestamp transact_add_saturating(Timestamp a, uint64_t b) {
  return a > std::numeric_limits<Timestamp>::max() - b ? std::numeric_limits<Timestamp>::max() : a + b;
}

// A key pair as the logs may show it: its kind and public key.
std::string transact_signer_text(const KeyPair& pair) { return key_pair_public(pair).to_string(); }

}  // namespace

SharedSignedValueDescriptor TransactDescriptorMode::descriptor() const {
  if (const auto* have = std::get_if<Have>(&value)) return have->descriptor;
  if (const auto* send = std::get_if<Send>(&value)) return send->descriptor;
  return nullptr;
}

std::string_view TransactDescriptorMode::debug_text() const {
  if (wants()) return "+wantdesc";
  if (sends()) return "+senddesc";
  return "";
}

DescriptorMode TransactDescriptorMode::validate_mode() const {
  if (wants()) return DescriptorMode::want();
  return DescriptorMode::have(descriptor());
}

std::string_view transact_command_text(TransactCommand command) {
  switch (command) {
    case TransactCommand::End: return "end";
    case TransactCommand::Commit: return "commit";
    case TransactCommand::Rollback: return "rollback";
    case TransactCommand::Get: return "get";
    case TransactCommand::Set: return "set";
  }
  return "?";
}

Timestamp transact_answer_expiration(Timestamp send_ts, uint64_t latency_us, uint64_t duration_us) {
  if (duration_us == 0) return 0;
  return transact_add_saturating(transact_add_saturating(send_ts, latency_us / 2), duration_us);
}

NetworkResult<std::optional<TransactBeginDescriptor>> settle_transact_begin_descriptor(
    const TransactBeginAFields& answer, const TransactDescriptorMode& mode) {
  using R = NetworkResult<std::optional<TransactBeginDescriptor>>;
  if (!answer.accepted || answer.need_descriptor) return R::ok(std::nullopt);
  if (answer.descriptor)
    return R::ok(TransactBeginDescriptor{std::make_shared<const SignedValueDescriptor>(*answer.descriptor),
                                         TransactBeginDescriptor::Source::Returned});
  if (mode.wants()) return R::invalid_message("wanted descriptor but did not get one");
  return R::ok(TransactBeginDescriptor{mode.descriptor(), TransactBeginDescriptor::Source::Own});
}

std::string transact_seqs_part(const std::optional<SeqList>& seqs) {
  return seqs ? " seqs:" + dht_seqs_text(*seqs) : std::string();
}

Awaitable<RPCNetworkResult<Answer<TransactBeginAnswer>>> RPCProcessor::rpc_call_transact_begin(
    Destination dest, OpaqueRecordKey key, TransactDescriptorMode descriptor_mode, KeyPair signing_keypair) {
  using R = NetworkResult<Answer<TransactBeginAnswer>>;
  const std::string dest_text = dest.debug_text();
  if (log::enabled(log::Level::Trace))
    log::trace(kTransactBeginSpanLog, std::string(kTransactBeginSpan),
               {{"dest", dest_text},
                {"opaque_record_key", key.to_string()},
                {"signing_keypair", transact_signer_text(signing_keypair)}});

  auto run = [&]() -> Awaitable<RPCNetworkResult<Answer<TransactBeginAnswer>>> {
    if (!descriptor_mode.wants() && !descriptor_mode.descriptor())
      co_return err(RPCError::internal("transact begin descriptor mode without a descriptor"));
    const DhtOperationParams& op = dht_operation_params(DhtOperation::TransactBegin);
    const std::string question_text = "TransactBeginQ(" + key.to_string() + " " +
                                      std::string(descriptor_mode.debug_text()) + ") => " + dest_text +
                                      " (signer=" + transact_signer_text(signing_keypair) + ") ";
    // The frame checks the start-up lock, the destination and the target's
    // node id of the key's kind before it builds the question.
    DhtQuestionBuilder build = [&]() -> RPCResult<DhtQuestionParts> {
      const SharedSignedValueDescriptor sent = descriptor_mode.sends() ? descriptor_mode.descriptor() : nullptr;
      RPCResult<RPCOperationTransactBeginQ> q = RPCOperationTransactBeginQ::create(
          key, sent ? std::optional<SignedValueDescriptor>(*sent) : std::nullopt, descriptor_mode.wants());
      if (!q) return err(std::move(q.error()));
      auto context = std::make_shared<const ValidateContext>(
          ValidateContext{ValidateTransactBeginContext{key, descriptor_mode.validate_mode()}});
      return DhtQuestionParts{RPCQuestionDetail{std::move(*q)}, question_text, std::move(context), signing_keypair};
    };
    auto asking = dht_question(op, dest, key, std::move(build));
    RPCNetworkResult<DhtReply> replied = co_await std::move(asking);
    if (!replied) co_return err(std::move(replied.error()));
    if (!replied->is_value()) co_return replied->failure_as<Answer<TransactBeginAnswer>>();
    DhtReply reply = std::move(*replied).value();

    // The kind first; the peers are checked after the answer is logged.
    const std::optional<NodeId> target = std::move(reply.target_node_id);
    reply.target_node_id.reset();
    NetworkResult<Answer<RPCOperationTransactBeginA>> answered =
        dht_answer<RPCOperationTransactBeginA>(op, key, std::move(reply));
    if (!answered.is_value()) co_return answered.failure_as<Answer<TransactBeginAnswer>>();
    Answer<RPCOperationTransactBeginA> got = std::move(answered).value();
    const TransactBeginAFields& a = got.answer.fields();

    log::debug(kDhtLog, [&] {
      return "OUT <== TransactBeginA(" + key.to_string() + " " +
             (a.transaction_id ? "xid=" + std::to_string(*a.transaction_id) + " " : std::string()) +
             (a.accepted ? " +accept" : "") + (a.need_descriptor ? " +needdesc" : "") + " @" +
             format_duration_us(a.duration) + " peers=" + std::to_string(a.peers.size()) + ") <= " + dest_text +
             " (latency=" + format_duration_us(got.answer_context.latency_us) + ") seqs:" + dht_seqs_text(a.seqs);
    });
    log::debug(kDhtLog, [&] { return "Peers: " + dht_peer_id_lines(a.peers, key.kind()); });

    // The frame always has the target's id for an operation whose answer
    // carries peers; refused answers are checked too.
    if (target) {
      NetworkResult<void> closer = dht_check_peers_closer(*target, key, a.peers);
      if (!closer.is_value()) co_return closer.failure_as<Answer<TransactBeginAnswer>>();
    }
    NetworkResult<std::optional<TransactBeginDescriptor>> settled =
        settle_transact_begin_descriptor(a, descriptor_mode);
    if (!settled.is_value()) co_return settled.failure_as<Answer<TransactBeginAnswer>>();

    const Timestamp expiration =
        transact_answer_expiration(got.answer_context.reply_context.send_ts, got.answer_context.latency_us, a.duration);
    TransactBeginAnswer answer{a.accepted, a.transaction_id, expiration, a.seqs, a.peers, std::move(settled).value()};
    co_return R::ok(Answer<TransactBeginAnswer>{std::move(got.answer_context), std::move(answer)});
  };
  auto running = run();
  RPCNetworkResult<Answer<TransactBeginAnswer>> result = co_await std::move(running);
  if (!result) {
    log::debug(kTransactBeginSpanLog, std::string(kTransactBeginSpan), {{"error", result.error().to_string()}});
  } else if (result->is_value() && log::enabled(log::Level::Trace)) {
    const Answer<TransactBeginAnswer>& done = result->value();
    log::trace(kTransactBeginSpanLog, std::string(kTransactBeginSpan),
               {{"ret.peers.len", std::to_string(done.answer.peers.size())},
                {"ret.latency", std::to_string(done.answer_context.latency_us)},
                {"ret.accepted", done.answer.accepted ? "true" : "false"}});
  }
  co_return result;
}

}  // namespace lumerk
