// The SetValue fanout's call for one node: the descriptor rule, the resend
// with the descriptor, and the judgement of the answer against the value
// sent and the fanout's newest value.
#include <optional>
#include <string>
#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/set_value/outbound_set_value.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

namespace {

constexpr std::string_view kSetValueNetworkResultLog = "network_result";
constexpr std::string_view kSetValueStorageLog = "stor";

std::string seq_text(std::optional<ValueSeqNum> seq) { return seq ? std::to_string(*seq) : std::string("-"); }

// What the last three rows of the judgement decided, with the numbers
// their lines print.
struct AgainstCurrent {
  FanoutCallDisposition disposition;
  std::optional<ValueSeqNum> current_seq;
  // Stale as a second value of the current number, not as an older one.
  bool rival = false;
};

}  // namespace

Awaitable<RPCResult<FanoutCallOutput>> outbound_set_value_call(SetValueCallInputs in, NodeRef node) {
  using D = FanoutCallDisposition;
  SetValueQuestion question = std::move(in.question);
  if (!question) {
    std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(in.registry);
    question = [processor](Destination dest, OpaqueRecordKey key, uint32_t subkey, SignedValueData value,
                           std::shared_ptr<const SignedValueDescriptor> descriptor, bool send_descriptor) {
      return processor->rpc_call_set_value(std::move(dest), std::move(key), subkey, std::move(value),
                                           std::move(descriptor), send_descriptor);
    };
  }
  SetValueFanoutState& state = *in.state;
  DescriptorCache& cache = *unwrap_or_log(in.descriptor_cache ? std::optional(in.descriptor_cache) : std::nullopt);

  // The fanout's queue admits only nodes with an id of the key's kind.
  const DescriptorCacheKey cache_key{in.key, unwrap_or_log(node.node_ids().typed_group_get(in.key.kind()))};
  bool send_descriptor = !cache.touch(cache_key);

  std::shared_ptr<const SignedValueData> sent;
  {
    std::lock_guard lock(state.mutex);
    sent = state.current_value;
  }
  const std::string node_text = node.to_string();

  const Destination dest = fanout_call_destination(std::move(node), in.routing_domain, in.safety_selection);

  SetValueAnswer answer;
  for (;;) {
    auto asking = question(dest, in.key, in.subkey, *sent, in.descriptor, send_descriptor);
    RPCNetworkResult<Answer<SetValueAnswer>> asked = co_await std::move(asking);
    if (!asked) co_return err(std::move(asked.error()));
    if (asked->is_timeout()) co_return fanout_call_output(D::Timeout);
    if (!asked->is_value()) co_return fanout_call_output(D::Disqualified);
    answer = std::move(*asked).value().answer;
    if (!answer.need_descriptor) break;
    if (answer.accepted && !send_descriptor) {
      // Once: the second question always carries the descriptor.
      send_descriptor = true;
      continue;
    }
    if (answer.accepted)
      log::error(kSetValueNetworkResultLog, "Got 'need_descriptor' when descriptor was already sent: node=" +
                                                node_text + " record_key=" + in.key.to_string());
    else
      log::error(kSetValueNetworkResultLog, "Got 'need_descriptor' from node that did not accept: node=" + node_text +
                                                " record_key=" + in.key.to_string());
    break;
  }

  if (answer.accepted && send_descriptor) cache.insert(cache_key);

  const std::size_t peer_count = answer.peers.size();
  if (!answer.accepted) {
    uint32_t misses = 0;
    {
      std::lock_guard lock(state.mutex);
      misses = ++state.misses_since_set;
    }
    log::debug(kSetValueNetworkResultLog, [&] {
      return "SetValue missed: " + std::to_string(misses) + ", fanout call returned peers " +
             std::to_string(peer_count);
    });
    co_return fanout_call_output(D::Rejected, std::move(answer.peers));
  }
  if (!answer.value) {
    {
      std::lock_guard lock(state.mutex);
      state.misses_since_set = 0;
    }
    log::debug(kSetValueNetworkResultLog,
               [&] { return "SetValue returned no value, fanout call returned peers " + std::to_string(peer_count); });
    co_return fanout_call_output(D::Accepted, std::move(answer.peers));
  }

  const SignedValueData& got = *answer.value;
  const std::shared_ptr<Crypto> crypto = registry_component<Crypto>(in.registry);
  if (!check_subkey_value_data(*crypto, in.schema, in.descriptor->owner, in.subkey, got.value_data)) {
    log::debug(kSetValueStorageLog, [&] {
      return "SetValue got value back but validation failed, marking as invalid: " + set_value_display(got);
    });
    co_return fanout_call_output(D::Disqualified);
  }
  if (got.value_data.blob() == sent->value_data.blob()) {
    log::debug(kSetValueStorageLog, [&] {
      return "SetValue got value back but was the same as what was, marking as invalid: " + set_value_display(got);
    });
    co_return fanout_call_output(D::Disqualified, std::move(answer.peers));
  }
  // std::optional orders no sequence number below every number.
  const std::optional<ValueSeqNum> got_seq = got.value_data.seq();
  if (got_seq < sent->value_data.seq()) {
    log::debug(kSetValueStorageLog,
               [&] { return "SetValue got value back but was older, marking as invalid: " + set_value_display(got); });
    co_return fanout_call_output(D::Disqualified);
  }

  // Read, compared and replaced in one hold, so that a value another node
  // returned meanwhile counts.
  const AgainstCurrent judged = [&] {
    std::lock_guard lock(state.mutex);
    const SignedValueData& current = *state.current_value;
    const std::optional<ValueSeqNum> current_seq = current.value_data.seq();
    if (got_seq < current_seq) return AgainstCurrent{D::Stale, current_seq};
    if (got_seq == current_seq && got.value_data.blob() == current.value_data.blob())
      return AgainstCurrent{D::Accepted, current_seq};
    // Another value of the number a node's value already holds: the first
    // one met stays (those nodes each keep theirs).
    if (got_seq == current_seq && state.current_from_node) return AgainstCurrent{D::Stale, current_seq, true};
    state.current_value = std::make_shared<const SignedValueData>(got);
    state.current_from_node = true;
    state.misses_since_set = 0;
    return AgainstCurrent{D::AcceptedNewerValue, current_seq};
  }();
  switch (judged.disposition) {
    case D::Stale:
      log::debug(kSetValueStorageLog, [&] {
        if (judged.rival)
          return "SetValue got another value of the current sequence number back (" + seq_text(got_seq) +
                 "), keeping the first one met, marking as stale: " + set_value_display(got);
        return "SetValue got value back, but it was older than our current value (" + seq_text(got_seq) + " < " +
               seq_text(judged.current_seq) + "), marking as stale: " + set_value_display(got) + "  ";
      });
      break;
    case D::Accepted:
      log::debug(kSetValueStorageLog, [&] {
        return "SetValue got value back, and it matched the current value received from other nodes: " +
               set_value_display(got);
      });
      break;
    default:
      log::debug(kSetValueStorageLog, [&] {
        return "SetValue got value back, (rcvd_seq=" + seq_text(got_seq) + ", ctx_seq=" + seq_text(judged.current_seq) +
               ") restarting with newer or different value: " + set_value_display(got);
      });
      break;
  }
  co_return fanout_call_output(judged.disposition, std::move(answer.peers));
}

FanoutCallRoutine set_value_call_routine(SetValueCallInputs inputs) {
  return [inputs = std::move(inputs)](NodeRef node) { return outbound_set_value_call(inputs, std::move(node)); };
}

}  // namespace lumerk
