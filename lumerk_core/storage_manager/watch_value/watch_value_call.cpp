// The WatchValue fanout's per-node call and its call routine.
#include "lumerk_core/storage_manager/watch_value/watch_value_call.h"

#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kWatchCallLog = "watch";
constexpr std::string_view kWatchCallResultLog = "network_result";

}  // namespace

Awaitable<RPCResult<FanoutCallOutput>> outbound_watch_value_node_call(OutboundWatchValueNodeCall call) {
  using D = FanoutCallDisposition;
  WatchValueQuestion question = std::move(call.question);
  if (!question) {
    std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(call.registry);
    question = [processor](Destination dest, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, Timestamp expiration,
                           uint32_t count, std::optional<uint64_t> watch_id, KeyPair watcher) {
      return processor->rpc_call_watch_value(std::move(dest), std::move(key), std::move(subkeys), expiration, count,
                                             watch_id, std::move(watcher));
    };
  }
  const std::string_view log_key = call.registry.log_key();
  OutboundWatchValueContext& context = *call.context;

  Destination dest = fanout_call_destination(call.node, call.routing_domain, call.safety_selection);
  auto asking = question(std::move(dest), OpaqueRecordKey(call.record_key.kind(), call.record_key.value().key),
                         call.subkeys, call.expiration, call.count, call.watch_id, call.watcher);
  RPCNetworkResult<Answer<WatchValueAnswer>> asked = co_await std::move(asking);
  if (!asked) co_return err(std::move(asked.error()));
  if (!asked->is_value()) {
    context.add_ignored(call.node);
    co_return fanout_call_output(asked->is_timeout() ? D::Timeout : D::Disqualified);
  }
  Answer<WatchValueAnswer> answer = std::move(*asked).value();
  WatchValueAnswer& a = answer.answer;

  const auto watch_line = [&](std::string_view verdict) {
    core_log(log::Level::Debug, kWatchCallLog, log_key, [&] {
      return "WatchValue " + std::string(verdict) + " for " + call.record_key.masked_text() +
             ": id=" + std::to_string(a.watch_id) + " expiration=" + std::to_string(a.expiration_ts) + " (" +
             call.node.to_string() + ")";
    });
  };
  D disposition = D::Rejected;
  if (!a.accepted) {
    context.add_rejected(call.node);
  } else if (a.expiration_ts == 0) {
    watch_line("rejected");
    context.add_rejected(call.node);
    disposition = D::Stale;
  } else {
    watch_line("accepted");
    // A new hold on the reply route: it stays allocated while the watch
    // lasts, the node notifying over it.
    context.add_accepted(AcceptedWatch{call.node, a.watch_id, a.expiration_ts,
                                       answer.answer_context.reply_context.opt_reply_private_route_ref});
    disposition = D::Accepted;
  }
  core_log(log::Level::Debug, kWatchCallResultLog, log_key, [&] {
    return "WatchValue fanout call returned peers " + std::to_string(a.peers.size()) + " (" + call.node.to_string() +
           ")";
  });
  co_return fanout_call_output(disposition, std::move(a.peers));
}

Awaitable<RPCResult<FanoutCallOutput>> outbound_watch_value_call(const OutboundWatchValueCallEnv& env, NodeRef node) {
  const NodeId node_id = unwrap_or_log(node.node_ids().typed_group_get(env.record_key.kind()));
  std::optional<uint64_t> watch_id;
  if (!env.per_node_snapshot.empty()) {
    auto it = env.per_node_snapshot.find(PerNodeKey{env.record_key, node_id});
    if (it != env.per_node_snapshot.end()) watch_id = it->second.watch_id;
  }
  const OutboundWatchParameters& p = env.params;
  return outbound_watch_value_node_call(OutboundWatchValueNodeCall{
      watch_id, p.safety_selection, env.registry, std::move(node), env.record_key, env.watcher, env.context,
      p.expiration, p.subkeys, p.count, env.routing_domain, env.question});
}

FanoutCallRoutine outbound_watch_value_call_routine(std::shared_ptr<const OutboundWatchValueCallEnv> env) {
  return [env = std::move(env)](NodeRef node) { return outbound_watch_value_call(*env, std::move(node)); };
}

Awaitable<RPCResult<FanoutCallOutput>> outbound_watch_value_call_once(
    std::shared_ptr<const OutboundWatchValueCallEnv> env, NodeRef node) {
  auto call = outbound_watch_value_call(*env, std::move(node));
  env.reset();
  return call;
}

}  // namespace lumerk
