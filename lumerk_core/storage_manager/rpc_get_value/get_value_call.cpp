// The GetValue fanout's call for one node, and the seed filter of the DHT
// fanouts.
#include <algorithm>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

namespace {

constexpr std::string_view kNetworkResultLog = "network_result";
constexpr std::string_view kStorageLog = "stor";

}  // namespace

FanoutCallDisposition get_value_seq_verdict(std::optional<ValueSeqNum> new_seq, std::optional<ValueSeqNum> held_seq,
                                            bool identical_encoding) {
  // std::optional orders nothing below every number, and two nothings as
  // equal.
  if (new_seq > held_seq) return FanoutCallDisposition::AcceptedOlderValue;
  if (new_seq == held_seq && identical_encoding) return FanoutCallDisposition::Accepted;
  return FanoutCallDisposition::Stale;
}

Awaitable<RPCResult<FanoutCallOutput>> outbound_get_value_call(GetValueCallInputs in, NodeRef node) {
  using D = FanoutCallDisposition;
  GetValueQuestion question = std::move(in.question);
  if (!question) {
    std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(in.registry);
    question = [processor](Destination dest, OpaqueRecordKey key, uint32_t subkey, SharedSignedValueDescriptor last) {
      return rpc_call_get_value(processor, std::move(dest), std::move(key), subkey, std::move(last));
    };
  }
  GetFanoutState& state = *in.state;

  SharedSignedValueDescriptor last_descriptor;
  {
    std::lock_guard lock(state.mutex);
    last_descriptor = state.descriptor;
  }

  Destination dest = fanout_call_destination(std::move(node), in.routing_domain, in.safety_selection);
  auto asking = question(std::move(dest), in.key, in.subkey, std::move(last_descriptor));
  RPCNetworkResult<GetValueReply> asked = co_await std::move(asking);
  if (!asked) co_return err(std::move(asked.error()));
  if (asked->is_timeout()) co_return fanout_call_output(D::Timeout);
  if (!asked->is_value()) co_return fanout_call_output(D::Disqualified);
  GetValueAnswer answer = std::move(*asked).value().answer;
  const std::size_t peer_count = answer.peers.size();

  if (!answer.accepted) {
    log::debug(kNetworkResultLog,
               [&] { return "GetValue missed, fanout call returned peers " + std::to_string(peer_count); });
    co_return fanout_call_output(D::Rejected, std::move(answer.peers));
  }

  SharedSignedValueDescriptor descriptor;
  std::optional<DHTSchema> schema;
  bool undecodable = false;
  {
    std::lock_guard lock(state.mutex);
    if (answer.descriptor && !state.descriptor && !state.schema) {
      APIResult<DHTSchema> decoded = DHTSchema::decode(answer.descriptor->schema_data);
      if (decoded) {
        state.schema = std::move(*decoded);
        state.descriptor = std::make_shared<const SignedValueDescriptor>(std::move(*answer.descriptor));
      } else {
        log::debug(kNetworkResultLog,
                   [&] { return "GetValue returned an invalid descriptor: " + decoded.error().to_string(); });
        undecodable = true;
      }
    }
    descriptor = state.descriptor;
    schema = state.schema;
  }
  if (undecodable) co_return fanout_call_output(D::Disqualified);

  if (!answer.value) {
    log::debug(kNetworkResultLog,
               [&] { return "GetValue returned no value, fanout call returned peers " + std::to_string(peer_count); });
    co_return fanout_call_output(D::Stale, std::move(answer.peers));
  }
  log::debug(kStorageLog, [&] { return "GetValue got value back: " + signed_value_text(*answer.value); });
  if (!descriptor || !schema) co_return fanout_call_output(D::Disqualified);

  const std::shared_ptr<Crypto> crypto = registry_component<Crypto>(in.registry);
  if (!check_subkey_value_data(*crypto, *schema, descriptor->owner, in.subkey, answer.value->value_data))
    co_return fanout_call_output(D::Disqualified);

  D disposition = D::Accepted;
  {
    std::lock_guard lock(state.mutex);
    if (!state.value) {
      state.value = std::make_shared<const SignedValueData>(std::move(*answer.value));
    } else {
      disposition = get_value_seq_verdict(answer.value->value_data.seq(), state.value->value_data.seq(),
                                          answer.value->value_data.blob() == state.value->value_data.blob());
      if (disposition == D::AcceptedOlderValue)
        state.value = std::make_shared<const SignedValueData>(std::move(*answer.value));
    }
    log::debug(kNetworkResultLog, [&] { return "GetValue fanout call returned peers " + std::to_string(peer_count); });
  }
  co_return fanout_call_output(disposition, std::move(answer.peers));
}

FanoutCallRoutine get_value_call_routine(GetValueCallInputs inputs) {
  return [inputs = std::move(inputs)](NodeRef node) { return outbound_get_value_call(inputs, std::move(node)); };
}

std::vector<NodeRef> retain_dht_capable_nodes(std::vector<NodeRef> nodes, RoutingDomain routing_domain) {
  std::erase_if(nodes, [routing_domain](const NodeRef& node) {
    const SharedPeerInfo info =
        node.operate([routing_domain](const BucketEntryInner& entry) { return entry.peer_info(routing_domain); });
    return !info || !info->node_info().has_capability(kDhtCapability);
  });
  return nodes;
}

}  // namespace lumerk
