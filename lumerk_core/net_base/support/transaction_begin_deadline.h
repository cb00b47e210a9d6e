// The deadline function of the DHT transaction-begin search: once the search
// has a decided result, it need not wait for slow nodes longer than three
// times the answer time of the slowest of the first n nodes that agreed,
// and never longer than the RPC time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/typed_keys/typed_key.h"

namespace lumerk {

// How long each node took to accept the transaction, microseconds; shared
// by the search's per-node calls (writers) and its deadline (reader).
struct TransactBeginAnswerTimes {
  std::mutex mutex;
  std::unordered_map<NodeId, uint64_t> times;
};

// From the node ids of the result's consensus nodes, in order: the times of
// those with an id of `kind` in the table, ascending; k = min(n, count);
// 0 when k is 0, else min(3 * k-th smallest (saturating), cap). The table is
// only read.
uint64_t transaction_begin_timeout(TransactBeginAnswerTimes& answer_times,
                                   std::span<const NodeIdGroup> consensus_node_ids, std::size_t consensus_count,
                                   uint64_t cap_us, CryptoKind kind);

// The function as the search builds it, holding its four values.
class TransactionBeginTimeout {
 public:
  TransactionBeginTimeout(std::shared_ptr<TransactBeginAnswerTimes> answer_times, std::size_t consensus_count,
                          uint64_t cap_us, CryptoKind kind)
      : answer_times_(std::move(answer_times)), consensus_count_(consensus_count), cap_us_(cap_us), kind_(kind) {}
  // The cap is the internal RPC time-out (timeout_ms x 1000).
  static TransactionBeginTimeout with_rpc_timeout_cap(std::shared_ptr<TransactBeginAnswerTimes> answer_times,
                                                      std::size_t consensus_count, CryptoKind kind);

  uint64_t operator()(std::span<const NodeIdGroup> consensus_node_ids) const {
    return transaction_begin_timeout(*answer_times_, consensus_node_ids, consensus_count_, cap_us_, kind_);
  }
  uint64_t cap_us() const { return cap_us_; }

 private:
  std::shared_ptr<TransactBeginAnswerTimes> answer_times_;
  std::size_t consensus_count_;
  uint64_t cap_us_;
  CryptoKind kind_;
};

}  // namespace lumerk
