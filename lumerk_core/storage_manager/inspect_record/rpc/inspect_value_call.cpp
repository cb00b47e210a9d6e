// The InspectValue fanout's call for one node and the descriptor info its
// answers are checked against.
#include "lumerk_core/storage_manager/inspect_record/rpc/inspect_value_call.h"

#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"

namespace lumerk {

namespace {

constexpr std::string_view kNetworkResultLog = "network_result";

// Folds one node's sequence numbers into the tallies: `seqs` has one entry
// per tally.
void merge_seqs(std::vector<SubkeySeqTally>& tallies, const SeqList& seqs, const NodeRef& node,
                uint64_t consensus_count) {
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    SubkeySeqTally& tally = tallies[i];
    // Settled: not even a newer number changes it.
    if (tally.consensus_nodes.size() >= consensus_count) continue;
    const std::optional<ValueSeqNum>& seq = seqs[i];
    if (seq) {
      if (!tally.seq || *seq > *tally.seq) {
        tally.seq = seq;
        tally.consensus_nodes.assign(1, node);
      } else if (*seq == *tally.seq) {
        tally.consensus_nodes.push_back(node);
      }
    }
    tally.value_nodes.push_back(node);
  }
}

}  // namespace

APIResult<InspectDescriptorInfo> build_inspect_descriptor_info(SharedSignedValueDescriptor descriptor,
                                                               const ValueSubkeyRangeSet& subkeys) {
  APIResult<DHTSchema> schema = DHTSchema::decode(descriptor->schema_data);
  if (!schema) return err(LumerkAPIError::from_rpc_error(RPCError::invalid_format(schema.error().to_string())));
  ValueSubkeyRangeSet cut = schema->truncate_subkeys(subkeys, kMaxInspectDescriptorSubkeys);
  return InspectDescriptorInfo{std::move(descriptor), std::move(cut)};
}

Awaitable<RPCResult<FanoutCallOutput>> outbound_inspect_value_call(InspectValueCallInputs in, NodeRef node) {
  using D = FanoutCallDisposition;
  InspectValueQuestion question = std::move(in.question);
  if (!question) {
    std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(in.registry);
    question = [processor](Destination dest, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, DescriptorMode mode) {
      return processor->rpc_call_inspect_value(std::move(dest), std::move(key), std::move(subkeys), std::move(mode));
    };
  }
  const std::string_view log_key = in.registry.log_key();
  const auto log_result = [&](auto&& text) { core_log(log::Level::Debug, kNetworkResultLog, log_key, text); };
  InspectFanoutState& state = *in.state;

  SharedSignedValueDescriptor known_descriptor;
  {
    std::lock_guard lock(state.mutex);
    if (state.descriptor_info) known_descriptor = state.descriptor_info->descriptor;
  }

  Destination dest = fanout_call_destination(node, in.routing_domain, in.safety_selection);
  DescriptorMode mode = known_descriptor ? DescriptorMode::have(std::move(known_descriptor)) : DescriptorMode::want();
  auto asking = question(std::move(dest), in.key, in.subkeys, std::move(mode));
  RPCNetworkResult<InspectValueReply> asked = co_await std::move(asking);
  if (!asked) co_return err(std::move(asked.error()));
  if (asked->is_timeout()) co_return fanout_call_output(D::Timeout);
  if (!asked->is_value()) co_return fanout_call_output(D::Disqualified);
  InspectValueAnswer answer = std::move(*asked).value().answer;
  const std::string peer_count = std::to_string(answer.peers.size());

  if (!answer.accepted) {
    log_result([&] { return "InspectValue missed, fanout call returned peers " + peer_count; });
    co_return fanout_call_output(D::Rejected, std::move(answer.peers));
  }

  if (answer.descriptor) {
    std::optional<LumerkAPIError> undecodable;
    {
      std::lock_guard lock(state.mutex);
      if (!state.descriptor_info) {
        APIResult<InspectDescriptorInfo> info = build_inspect_descriptor_info(
            std::make_shared<const SignedValueDescriptor>(std::move(*answer.descriptor)), in.subkeys);
        if (info)
          state.descriptor_info = std::move(*info);
        else
          undecodable = std::move(info.error());
      }
    }
    if (undecodable) {
      log_result([&] { return "InspectValue returned an invalid descriptor: " + undecodable->to_string(); });
      co_return fanout_call_output(D::Disqualified);
    }
  }

  if (answer.seqs.empty()) {
    log_result([&] { return "InspectValue returned no seq, fanout call returned peers " + peer_count; });
    co_return fanout_call_output(D::Rejected, std::move(answer.peers));
  }
  log_result([&] { return "Got seqs back: len=" + std::to_string(answer.seqs.size()); });

  D disposition = D::Accepted;
  {
    std::lock_guard lock(state.mutex);
    if (!state.descriptor_info) {
      log_result("InspectValue returned a value with no descriptor invalid descriptor");
      disposition = D::Disqualified;
    } else if (const uint64_t wanted = state.descriptor_info->subkeys.len(); answer.seqs.size() != wanted) {
      log_result([&] {
        return "wrong number of seqs returned " + std::to_string(answer.seqs.size()) + " (wanted " +
               std::to_string(wanted) + ")";
      });
      disposition = D::Disqualified;
    } else if (state.tallies.empty()) {
      state.tallies.reserve(answer.seqs.size());
      for (const std::optional<ValueSeqNum>& seq : answer.seqs)
        state.tallies.push_back(SubkeySeqTally{seq, {node}, {node}});
    } else if (state.tallies.size() != answer.seqs.size()) {
      log_result([&] {
        return "seqs list length should always be equal by now: " + std::to_string(answer.seqs.size()) + " (wanted " +
               std::to_string(state.tallies.size()) + ")";
      });
      disposition = D::Disqualified;
    } else {
      merge_seqs(state.tallies, answer.seqs, node, in.consensus_count);
    }
    if (disposition == D::Accepted) log_result([&] { return "InspectValue fanout call returned peers " + peer_count; });
  }
  if (disposition != D::Accepted) co_return fanout_call_output(disposition);
  co_return fanout_call_output(D::Accepted, std::move(answer.peers));
}

FanoutCallRoutine inspect_value_call_routine(InspectValueCallInputs inputs) {
  return [inputs = std::move(inputs)](NodeRef node) { return outbound_inspect_value_call(inputs, std::move(node)); };
}

}  // namespace lumerk
