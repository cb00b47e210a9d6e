// The WatchValue question to one node, on the DHT question frame: signed
// with the watcher's key pair (the node learns the watcher from the
// signature) and without an answer context. The answer's watch id and
// duration are checked here, its peers for closeness, and its duration
// becomes an absolute end of the watch on this node's clock.
#include "lumerk_core/rpc_processor/dht_questions/watch_value_question.h"

#include <string>
#include <utility>

#include "lumerk_core/routing_table/buckets/bucket_entry_state.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

uint64_t watch_value_question_duration(Timestamp expiration, Timestamp now) {
  if (expiration == 0) return 0;
  return saturating_time_sub(expiration, now);
}

Timestamp watch_value_answer_expiration(Timestamp send_ts, uint64_t latency_us, uint64_t duration) {
  if (duration == 0) return 0;
  return saturating_time_add(saturating_time_add(send_ts, latency_us / 2), duration);
}

Awaitable<RPCNetworkResult<Answer<WatchValueAnswer>>> RPCProcessor::rpc_call_watch_value(
    Destination dest, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, Timestamp expiration, uint32_t count,
    std::optional<uint64_t> watch_id, KeyPair watcher) {
  using R = NetworkResult<Answer<WatchValueAnswer>>;
  const DhtOperationParams& op = dht_operation_params(DhtOperation::WatchValue);
  const std::string dest_text = dest.debug_text();
  // What the question carried, for the checks of the answer.
  std::optional<uint64_t> question_watch_id;
  // The frame checks the start-up lock, the destination and the target's
  // node id before it builds the question.
  DhtQuestionBuilder build = [&]() -> RPCResult<DhtQuestionParts> {
    // The send time is on the wall clock; so is the requested expiration.
    const uint64_t duration = watch_value_question_duration(expiration, raw_timestamp());
    RPCResult<RPCOperationWatchValueQ> q = RPCOperationWatchValueQ::create(key, subkeys, duration, count, watch_id);
    if (!q) return err(std::move(q.error()));
    question_watch_id = q->fields().watch_id;
    std::string debug_text =
        "WatchValueQ(" + (question_watch_id ? "id=" + std::to_string(*question_watch_id) + " " : std::string()) + " " +
        key.to_string() + " " + subkeys.debug_text() + "@" + std::to_string(duration) + "+" + std::to_string(count) +
        ") => " + dest_text + " (watcher=" + key_pair_public(watcher).to_string() + ") ";
    return DhtQuestionParts{RPCQuestionDetail{std::move(*q)}, std::move(debug_text), nullptr, watcher};
  };
  auto asking = dht_question(op, dest, key, std::move(build));
  RPCNetworkResult<DhtReply> replied = co_await std::move(asking);
  if (!replied) co_return err(std::move(replied.error()));
  if (!replied->is_value()) co_return replied->failure_as<Answer<WatchValueAnswer>>();
  DhtReply reply = std::move(*replied).value();

  // The kind first; the peers are checked after the answer is logged and
  // its watch id checked.
  const std::optional<NodeId> target = std::move(reply.target_node_id);
  reply.target_node_id.reset();
  NetworkResult<Answer<RPCOperationWatchValueA>> answered =
      dht_answer<RPCOperationWatchValueA>(op, key, std::move(reply));
  if (!answered.is_value()) co_return answered.failure_as<Answer<WatchValueAnswer>>();
  Answer<RPCOperationWatchValueA> got = std::move(answered).value();
  const WatchValueAFields& a = got.answer.fields();

  log::debug(kDhtLog, [&] {
    return "OUT <== WatchValueA(" + std::string(a.accepted ? "+accept " : "") + "id=" + std::to_string(a.watch_id) +
           " " + key.to_string() + " #" + subkeys.debug_text() + "@" + std::to_string(a.duration) +
           " peers=" + std::to_string(a.peers.size()) + ") <= " + dest_text;
  });
  log::debug(kDhtLog, [&] { return "Peers: " + dht_peer_id_lines(a.peers, key.kind()); });

  if (a.accepted) {
    if (question_watch_id && a.watch_id != *question_watch_id) {
      co_return R::invalid_message("answer watch id=" + std::to_string(a.watch_id) +
                                   " doesn't match question watch id=" + std::to_string(*question_watch_id));
    }
    if (a.watch_id == 0 && a.duration != 0)
      co_return R::invalid_message("zero watch id returned on accepted or cancelled watch");
  }
  // The frame always has the target's id for an operation whose answer
  // carries peers.
  if (target) {
    NetworkResult<void> closer = dht_check_peers_closer(*target, key, a.peers);
    if (!closer.is_value()) co_return closer.failure_as<Answer<WatchValueAnswer>>();
  }

  const AnswerContext& context = got.answer_context;
  const Timestamp expiration_ts =
      watch_value_answer_expiration(context.reply_context.send_ts, context.latency_us, a.duration);
  co_return R::ok(Answer<WatchValueAnswer>{std::move(got.answer_context),
                                           WatchValueAnswer{a.accepted, expiration_ts, a.peers, a.watch_id}});
}

}  // namespace lumerk
