// The renew's and the cancel's per-node WatchValue exchanges.
#include "lumerk_core/storage_manager/watch_operations/per_node_watch_calls.h"

#include <memory>
#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/dht_questions/watch_value_question.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kPerNodeWatchLog = "stor";

// The watcher of a per-node exchange: the given one, else this node's
// anonymous key pair of the record's kind.
KeyPair per_node_watcher(const LumerkComponentRegistry& registry, const OpaqueRecordKey& key,
                         std::optional<KeyPair> watcher) {
  if (watcher) return std::move(*watcher);
  return unwrap_or_log(
      registry_component<StorageManager>(registry)->anonymous_signing_keys().typed_group_get(key.kind()));
}

// One question to the node, its outcome as an API result.
Awaitable<APIResult<Answer<WatchValueAnswer>>> ask_watch_node(const LumerkComponentRegistry& registry,
                                                              const OpaqueRecordKey& key, const NodeRef& node,
                                                              SafetySelection safety, ValueSubkeyRangeSet subkeys,
                                                              Timestamp expiration, uint32_t count, uint64_t watch_id,
                                                              KeyPair watcher) {
  const std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(registry);
  auto asking = processor->rpc_call_watch_value(fanout_call_destination(node, RoutingDomain::PublicInternet, safety),
                                                key, std::move(subkeys), expiration, count, watch_id,
                                                std::move(watcher));
  RPCNetworkResult<Answer<WatchValueAnswer>> asked = co_await std::move(asking);
  if (!asked) co_return err(LumerkAPIError::from_rpc_error(asked.error()));
  co_return api_result_from_network_result(std::move(*asked));
}

}  // namespace

Awaitable<APIResult<OutboundWatchValueResult>> outbound_watch_value_change(LumerkComponentRegistry registry,
                                                                           OpaqueRecordKey record_key,
                                                                           OutboundWatchParameters params,
                                                                           NodeRef watch_node, uint64_t watch_id) {
  if (params.count == 0)
    co_return err(LumerkAPIError::internal("cancel should be done with outbound_watch_value_cancel"));
  KeyPair watcher = per_node_watcher(registry, record_key, std::move(params.opt_watcher));
  auto asking = ask_watch_node(registry, record_key, watch_node, std::move(params.safety_selection),
                               std::move(params.subkeys), params.expiration, params.count, watch_id,
                               std::move(watcher));
  APIResult<Answer<WatchValueAnswer>> asked = co_await std::move(asking);
  if (!asked) co_return err(std::move(asked.error()));
  const WatchValueAnswer& a = asked->answer;

  OutboundWatchValueResult result;
  std::string line;
  if (a.accepted && a.expiration_ts != 0) {
    line = "WatchValue renewed: id=" + std::to_string(watch_id) + " expiration=" + std::to_string(a.expiration_ts);
    result.accepted.push_back(AcceptedWatch{watch_node, watch_id, a.expiration_ts,
                                            asked->answer_context.reply_context.opt_reply_private_route_ref});
  } else {
    line = a.accepted ? "WatchValue not renewed: id=" + std::to_string(watch_id)
                      : "WatchValue change failed: id=" + std::to_string(a.watch_id);
    result.rejected.push_back(watch_node);
  }
  core_log(log::Level::Debug, kPerNodeWatchLog, registry.log_key(), line + " (" + watch_node.to_string() + ")");
  co_return result;
}

Awaitable<APIResult<bool>> outbound_watch_value_cancel(LumerkComponentRegistry registry, OpaqueRecordKey record_key,
                                                       SafetySelection safety_selection, std::optional<KeyPair> watcher,
                                                       NodeRef watch_node, uint64_t watch_id) {
  KeyPair signer = per_node_watcher(registry, record_key, std::move(watcher));
  auto asking = ask_watch_node(registry, record_key, watch_node, std::move(safety_selection), ValueSubkeyRangeSet{}, 0,
                               0, watch_id, std::move(signer));
  APIResult<Answer<WatchValueAnswer>> asked = co_await std::move(asking);
  if (!asked) co_return err(std::move(asked.error()));
  const WatchValueAnswer& a = asked->answer;
  core_log(log::Level::Debug, kPerNodeWatchLog, registry.log_key(), [&] {
    return std::string(a.accepted ? "Outbound watch cancelled: id=" : "Outbound watch id did not exist: id=") +
           std::to_string(a.watch_id) + " (" + watch_node.to_string() + ")";
  });
  co_return a.accepted;
}

}  // namespace lumerk
