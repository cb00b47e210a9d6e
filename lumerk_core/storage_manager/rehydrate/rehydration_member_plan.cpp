// One member's sequence-number comparison for a transaction set's
// rehydration.
#include "lumerk_core/storage_manager/rehydrate/rehydration_member_plan.h"

namespace lumerk {

APIResult<MemberSubkeyPlan> plan_member_subkeys(const ValueSubkeyRangeSet& subkeys,
                                                const std::vector<std::optional<ValueSeqNum>>& local_seqs,
                                                const std::vector<std::optional<ValueSeqNum>>& network_seqs,
                                                uint64_t consensus_count, const SubkeyNodeCount& node_count) {
  // Checked first: a damaged inspection decides nothing.
  if (local_seqs.size() < subkeys.len() || network_seqs.size() < subkeys.len())
    return err(LumerkAPIError::internal("member inspection lists do not match its subkeys"));
  MemberSubkeyPlan plan;
  std::size_t i = 0;
  for (const auto& [first, last] : subkeys.ranges()) {
    for (uint64_t k = first; k <= last; ++k, ++i) {
      const auto subkey = static_cast<uint32_t>(k);
      const std::optional<ValueSeqNum>& local = local_seqs[i];
      const std::optional<ValueSeqNum>& network = network_seqs[i];
      if (!local) {
        if (network) plan.network_newer = true;
        continue;
      }
      if (!network || *network < *local) {
        plan.push.push_back(subkey);
        continue;
      }
      if (*network > *local) {
        plan.network_newer = true;
        continue;
      }
      APIResult<uint64_t> count = node_count(subkey, *local);
      if (!count) return err(std::move(count.error()));
      if (*count < consensus_count) plan.push.push_back(subkey);
    }
  }
  return plan;
}

}  // namespace lumerk
