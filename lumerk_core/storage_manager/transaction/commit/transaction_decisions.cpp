// What a recorded set or get leaves for its caller, read off the record's
// state, and the admission estimates of both.
#include <limits>
#include <string>

#include "lumerk_core/storage_manager/get_set_prologue.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_values.h"

namespace lumerk {

namespace {

constexpr uint64_t kSetPerNodeOverhead = 72;
constexpr uint64_t kGetPerNodeAllowance = 32768;

std::string subkey_in(const OutboundTransactionRecordState& record, uint32_t subkey, std::string_view what) {
  return "record subkey " + std::to_string(subkey) + std::string(what) + record.opaque_record_key().to_string();
}

}  // namespace

uint64_t transaction_set_upload_estimate(std::size_t value_size, std::size_t node_count) {
  const uint64_t size = value_size > std::numeric_limits<uint64_t>::max() - kSetPerNodeOverhead
                            ? std::numeric_limits<uint64_t>::max()
                            : static_cast<uint64_t>(value_size) + kSetPerNodeOverhead;
  return estimated_bytes(node_count, size);
}

uint64_t transaction_get_download_estimate(std::size_t node_count) {
  return estimated_bytes(node_count, kGetPerNodeAllowance);
}

APIResult<SharedSignedValue> transaction_set_decision(const OutboundTransactionRecordState& record, uint32_t subkey) {
  const auto& updated = record.updated_consensus.subkey_consensus;
  if (const auto found = updated.find(subkey); found != updated.end()) {
    if (found->second.strict_consensus_count >= record.record_params.required_strict_consensus_count)
      return SharedSignedValue{};
    return err(LumerkAPIError::try_again("set did not reach consensus"));
  }
  const auto& current = record.current_consensus.subkey_consensus;
  const auto found = current.find(subkey);
  if (found == current.end())
    return err(LumerkAPIError::internal(subkey_in(record, subkey, " should have a current consensus: ")));
  if (!found->second.opt_value)
    return err(LumerkAPIError::internal(subkey_in(record, subkey, " consensus value should not be missing: ")));
  return found->second.opt_value;
}

APIResult<SharedSignedValue> transaction_get_choice(const OutboundTransactionRecordState& record, uint32_t subkey) {
  auto seen = record.transaction_subkey_value(subkey);
  if (!seen) return err(std::move(seen.error()));
  if (seen->first) return std::move(seen->first);
  if (subkey >= record.begin_network_seqs.size()) return err(LumerkAPIError::internal("subkey out of range"));
  if (record.begin_network_seqs[subkey])
    return err(LumerkAPIError::try_again("sequence number existed at transaction begin, but no value was returned"));
  return SharedSignedValue{};
}

}  // namespace lumerk
