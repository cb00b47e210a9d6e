// The InspectValue question: which sequence numbers one node holds for a
// set of subkeys of a record, and the record's descriptor when this node
// has none yet. The answer's length and descriptor are checked against the
// question's context before it reaches the sender.
#include <memory>
#include <string>
#include <utility>

#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

namespace {

constexpr std::string_view kRpcSpanLog = "rpc";
constexpr std::string_view kSpanName = "rpc_call_inspect_value";

std::string peer_ids_text(const PeerList& peers, CryptoKind kind) {
  std::string out = "[";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i) out += ", ";
    std::optional<NodeId> id = peers[i]->node_ids().typed_group_get(kind);
    out += id ? id->to_string() : std::string("?");
  }
  return out + "]";
}

}  // namespace

Awaitable<RPCNetworkResult<Answer<InspectValueAnswer>>> RPCProcessor::rpc_call_inspect_value(
    Destination dest, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, DescriptorMode last_descriptor) {
  using R = NetworkResult<Answer<InspectValueAnswer>>;
  // A "have" without a descriptor asks for one like "want".
  if (!last_descriptor.held()) last_descriptor = DescriptorMode::want();
  const bool want_descriptor = last_descriptor.held() == nullptr;
  if (log::enabled(log::Level::Trace))
    log::trace(kRpcSpanLog, std::string(kSpanName),
               {{"dest", dest.debug_text()},
                {"opaque_record_key", key.to_string()},
                {"subkeys", subkeys.debug_text()},
                {"descriptor_mode", last_descriptor.debug_text()}});
  const std::string dest_text = dest.debug_text();

  auto run = [&]() -> Awaitable<RPCNetworkResult<Answer<InspectValueAnswer>>> {
    const DhtOperationParams& op = dht_operation_params(DhtOperation::InspectValue);
    DhtQuestionBuilder build = [&]() -> RPCResult<DhtQuestionParts> {
      RPCResult<RPCOperationInspectValueQ> q = RPCOperationInspectValueQ::create(key, subkeys, want_descriptor);
      if (!q) return err(std::move(q.error()));
      auto context = std::make_shared<const ValidateContext>(
          ValidateContext{ValidateInspectValueContext{key, last_descriptor, subkeys}});
      std::string debug_text = "InspectValueQ(" + key.to_string() + " #" + subkeys.debug_text() +
                               (want_descriptor ? "+wantdesc" : "") + ") => " + dest_text;
      return DhtQuestionParts{RPCQuestionDetail{std::move(*q)}, std::move(debug_text), std::move(context),
                              std::nullopt};
    };
    auto asking = dht_question(op, dest, key, std::move(build));
    RPCNetworkResult<DhtReply> reply = co_await std::move(asking);
    if (!reply) co_return err(std::move(reply.error()));
    if (!reply->is_value()) co_return reply->failure_as<Answer<InspectValueAnswer>>();
    DhtReply got = std::move(*reply).value();
    const std::optional<NodeId> target_node_id = got.target_node_id;

    // The answer's kind first, its lines next, the closeness of its peers last.
    const RPCAnswer* answer = got.message.operation.kind().as_answer();
    if (!answer) co_return R::invalid_message("not an answer");
    const auto* inspect_a = std::get_if<RPCOperationInspectValueA>(&answer->detail().value);
    if (!inspect_a) co_return R::invalid_message(std::string(op.wrong_answer));
    const InspectValueAFields& a = inspect_a->fields();
    log::debug(kDhtLog, [&] {
      return "OUT <== InspectValueA(" + key.to_string() + " " + (a.accepted ? " +accept" : "") +
             (a.descriptor ? " +desc" : "") + " peers=" + std::to_string(a.peers.size()) + ") <= " + dest_text +
             " seqs:" + dht_seqs_text(a.seqs);
    });
    log::debug(kDhtLog, [&] { return "Peers: " + peer_ids_text(a.peers, key.kind()); });
    if (target_node_id) {
      NetworkResult<void> closer = dht_check_peers_closer(*target_node_id, key, a.peers);
      if (!closer.is_value()) co_return closer.failure_as<Answer<InspectValueAnswer>>();
    }
    co_return R::ok(Answer<InspectValueAnswer>{std::move(got.answer_context),
                                               InspectValueAnswer{a.accepted, a.seqs, a.peers, a.descriptor}});
  };
  auto running = run();
  RPCNetworkResult<Answer<InspectValueAnswer>> result = co_await std::move(running);
  if (!result) log::debug(kRpcSpanLog, std::string(kSpanName), {{"error", result.error().to_string()}});
  co_return result;
}

}  // namespace lumerk
