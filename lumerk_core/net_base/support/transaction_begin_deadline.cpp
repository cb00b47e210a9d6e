#include "lumerk_core/net_base/support/transaction_begin_deadline.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"

namespace lumerk {

uint64_t transaction_begin_timeout(TransactBeginAnswerTimes& answer_times,
                                   std::span<const NodeIdGroup> consensus_node_ids, std::size_t consensus_count,
                                   uint64_t cap_us, CryptoKind kind) {
  std::unordered_map<NodeId, uint64_t> copy;
  {
    std::lock_guard lock(answer_times.mutex);
    copy = answer_times.times;
  }
  std::vector<uint64_t> collected;
  collected.reserve(consensus_node_ids.size());
  for (const auto& ids : consensus_node_ids) {
    auto id = ids.typed_group_get(kind);
    if (!id) continue;
    if (auto it = copy.find(*id); it != copy.end()) collected.push_back(it->second);
  }
  std::sort(collected.begin(), collected.end());
  const std::size_t k = std::min(consensus_count, collected.size());
  if (k == 0) return 0;
  const uint64_t t = collected[k - 1];
  const uint64_t tripled = t > std::numeric_limits<uint64_t>::max() / 3 ? std::numeric_limits<uint64_t>::max() : 3 * t;
  return std::min(tripled, cap_us);
}

TransactionBeginTimeout TransactionBeginTimeout::with_rpc_timeout_cap(
    std::shared_ptr<TransactBeginAnswerTimes> answer_times, std::size_t consensus_count, CryptoKind kind) {
  const uint64_t cap = uint64_t{internal_config().network.rpc.timeout_ms} * 1000;
  return TransactionBeginTimeout(std::move(answer_times), consensus_count, cap, kind);
}

}  // namespace lumerk
