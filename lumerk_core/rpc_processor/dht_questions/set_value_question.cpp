// The SetValue question to one node, on the DHT question frame. The
// answer is handed back as it came: whether it accepts, asks for the
// descriptor or returns an older value is the caller's to judge.
#include "lumerk_core/rpc_processor/dht_questions/set_value_question.h"

#include <memory>
#include <string>
#include <utility>

#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

std::string set_value_display(const SignedValueData& value) {
  const EncryptedValueData& data = value.value_data;
  const std::optional<ValueSeqNum> seq = data.seq();
  const std::size_t size = data.data_size();
  return "{len=" + std::to_string(size) + ", seq=" + (seq ? std::to_string(*seq) : std::string("-")) +
         ", writer=" + data.writer().to_string() + ", data_size=" + std::to_string(size) +
         ", total_size=" + std::to_string(size + 72) + "}";
}

RPCResult<DhtQuestionParts> set_value_question_parts(const Destination& dest, const OpaqueRecordKey& key,
                                                     uint32_t subkey, const SignedValueData& value,
                                                     const SignedValueDescriptor& descriptor, bool send_descriptor) {
  RPCResult<RPCOperationSetValueQ> question = RPCOperationSetValueQ::create(
      key, subkey, value, send_descriptor ? std::optional<SignedValueDescriptor>(descriptor) : std::nullopt);
  if (!question) return err(std::move(question.error()));
  auto context =
      std::make_shared<const ValidateContext>(ValidateContext{ValidateSetValueContext{key, descriptor, subkey}});
  // Built only for the debug lines that show it (the question sent, its
  // loss).
  std::string debug_text;
  if (log::enabled(log::Level::Debug, kDhtLog))
    debug_text = "SetValueQ(" + key.to_string() + " #" + std::to_string(subkey) + (send_descriptor ? "+senddesc" : "") +
                 " " + set_value_display(value) + ") => " + dest.debug_text();
  return DhtQuestionParts{RPCQuestionDetail{std::move(*question)}, std::move(debug_text), std::move(context),
                          std::nullopt};
}

Awaitable<RPCNetworkResult<Answer<SetValueAnswer>>> RPCProcessor::rpc_call_set_value(
    Destination dest, OpaqueRecordKey key, uint32_t subkey, SignedValueData value,
    std::shared_ptr<const SignedValueDescriptor> descriptor, bool send_descriptor) {
  using R = NetworkResult<Answer<SetValueAnswer>>;
  if (!descriptor) co_return err(RPCError::internal("set value needs the record's descriptor"));
  const DhtOperationParams& op = dht_operation_params(DhtOperation::SetValue);
  const std::string dest_text = log::enabled(log::Level::Debug, kDhtLog) ? dest.debug_text() : std::string();
  // The frame checks the start-up lock, the destination, the key's kind
  // and the target's node id before it builds the question.
  DhtQuestionBuilder build = [&]() -> RPCResult<DhtQuestionParts> {
    return set_value_question_parts(dest, key, subkey, value, *descriptor, send_descriptor);
  };
  auto asking = dht_question(op, dest, key, std::move(build));
  RPCNetworkResult<DhtReply> replied = co_await std::move(asking);
  if (!replied) co_return err(std::move(replied.error()));
  if (!replied->is_value()) co_return replied->failure_as<Answer<SetValueAnswer>>();
  DhtReply reply = std::move(*replied).value();

  // The kind first; the peers are checked after the answer is logged.
  const std::optional<NodeId> target = std::move(reply.target_node_id);
  reply.target_node_id.reset();
  NetworkResult<Answer<RPCOperationSetValueA>> answered = dht_answer<RPCOperationSetValueA>(op, key, std::move(reply));
  if (!answered.is_value()) co_return answered.failure_as<Answer<SetValueAnswer>>();
  Answer<RPCOperationSetValueA> got = std::move(answered).value();
  SetValueAFields a = std::move(got.answer).into_fields();
  Answer<SetValueAnswer> out{std::move(got.answer_context),
                             SetValueAnswer{a.accepted, a.need_descriptor, std::move(a.value), std::move(a.peers)}};
  const SetValueAnswer& answer = out.answer;

  log::debug(kDhtLog, [&] {
    return "OUT <== SetValueA(" + key.to_string() + " #" + std::to_string(subkey) +
           (answer.accepted ? " +accept" : "") + (answer.need_descriptor ? " +needdesc" : "") +
           (answer.value ? set_value_display(*answer.value) : "") + " peers=" + std::to_string(answer.peers.size()) +
           ") <= " + dest_text;
  });
  log::debug(kDhtLog, [&] { return "Peers: " + dht_peer_id_lines(answer.peers, key.kind()); });

  // The frame always has the target's id for an operation whose answer
  // carries peers.
  if (target) {
    NetworkResult<void> closer = dht_check_peers_closer(*target, key, answer.peers);
    if (!closer.is_value()) co_return closer.failure_as<Answer<SetValueAnswer>>();
  }
  co_return R::ok(std::move(out));
}

}  // namespace lumerk
