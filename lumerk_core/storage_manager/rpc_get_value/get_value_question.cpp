// The GetValue question to one node, on the DHT question frame.
#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"

#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

std::string signed_value_text(const SignedValueData& value) {
  const EncryptedValueData& data = value.value_data;
  const std::optional<ValueSeqNum> seq = data.seq();
  return "{len=" + std::to_string(data.blob().size()) + ", seq=" + (seq ? std::to_string(*seq) : "none") +
         ", writer=" + data.writer().to_string() + ", data_size=" + std::to_string(data.data_size()) +
         ", total_size=" + std::to_string(data.data_size() + 72) + "}";
}

RPCResult<DhtQuestionParts> get_value_question_parts(const Destination& dest, const OpaqueRecordKey& key,
                                                     uint32_t subkey,
                                                     const SharedSignedValueDescriptor& last_descriptor) {
  const bool want_descriptor = last_descriptor == nullptr;
  RPCResult<RPCOperationGetValueQ> question = RPCOperationGetValueQ::create(key, subkey, want_descriptor);
  if (!question) return err(std::move(question.error()));
  auto context = std::make_shared<const ValidateContext>(ValidateContext{ValidateGetValueContext{
      key, want_descriptor ? DescriptorMode::want() : DescriptorMode::have(last_descriptor), subkey}});
  // Built only for the debug lines that show it (the question sent, its
  // loss).
  std::string debug_text;
  if (log::enabled(log::Level::Debug, kDhtLog))
    debug_text = "GetValueQ(" + key.to_string() + " #" + std::to_string(subkey) + (want_descriptor ? "+wantdesc" : "") +
                 ") => " + dest.debug_text();
  return DhtQuestionParts{RPCQuestionDetail{std::move(*question)}, std::move(debug_text), std::move(context),
                          std::nullopt};
}

Awaitable<RPCNetworkResult<GetValueReply>> rpc_call_get_value(std::shared_ptr<RPCProcessor> processor, Destination dest,
                                                              OpaqueRecordKey key, uint32_t subkey,
                                                              SharedSignedValueDescriptor last_descriptor) {
  using R = NetworkResult<GetValueReply>;
  const DhtOperationParams& op = dht_operation_params(DhtOperation::GetValue);
  // The frame checks the start-up lock, the destination, the key's kind
  // and the target's node id before it builds the question.
  DhtQuestionBuilder build = [dest, key, subkey, last_descriptor]() -> RPCResult<DhtQuestionParts> {
    return get_value_question_parts(dest, key, subkey, last_descriptor);
  };
  const std::string dest_text = log::enabled(log::Level::Debug, kDhtLog) ? dest.debug_text() : std::string();
  auto asking = processor->dht_question(op, std::move(dest), key, std::move(build));
  RPCNetworkResult<DhtReply> replied = co_await std::move(asking);
  if (!replied) co_return err(std::move(replied.error()));
  if (!replied->is_value()) co_return replied->failure_as<GetValueReply>();
  DhtReply reply = std::move(*replied).value();

  // The kind first; the peers are checked after the answer is logged.
  const std::optional<NodeId> target = std::move(reply.target_node_id);
  reply.target_node_id.reset();
  NetworkResult<Answer<RPCOperationGetValueA>> answered = dht_answer<RPCOperationGetValueA>(op, key, std::move(reply));
  if (!answered.is_value()) co_return answered.failure_as<GetValueReply>();
  Answer<RPCOperationGetValueA> got = std::move(answered).value();
  GetValueAFields a = std::move(got.answer).into_fields();
  GetValueReply out{std::move(got.answer_context),
                    GetValueAnswer{a.accepted, std::move(a.value), std::move(a.peers), std::move(a.descriptor)}};
  const GetValueAnswer& answer = out.answer;

  log::debug(kDhtLog, [&] {
    return "OUT <== GetValueA(" + key.to_string() + " #" + std::to_string(subkey) +
           (answer.value ? signed_value_text(*answer.value) : "") + (answer.accepted ? " +accept" : "") +
           (answer.descriptor ? " +desc" : "") + " peers=" + std::to_string(answer.peers.size()) + ") <= " + dest_text;
  });
  log::debug(kDhtLog, [&] { return "Peers: " + dht_peer_id_lines(answer.peers, key.kind()); });

  // The frame always has the target's id for an operation whose answer
  // carries peers.
  if (target) {
    NetworkResult<void> closer = dht_check_peers_closer(*target, key, answer.peers);
    if (!closer.is_value()) co_return closer.failure_as<GetValueReply>();
  }
  co_return R::ok(std::move(out));
}

}  // namespace lumerk
