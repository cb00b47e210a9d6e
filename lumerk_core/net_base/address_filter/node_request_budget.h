// Per-node budgets of the requests that make this node send to an address
// the requester names (a hole punch, a dial-info validation): each node id
// may have a few per minute, counted from its first request of the
// minute. A plain object: its owner locks around it. A full table forgets
// its least recently seen node, so a newcomer always gets its own budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

inline constexpr uint32_t kTargetedRequestsPerMinute = 8;
inline constexpr std::size_t kTargetedRequestBudgetNodes = 4096;

class NodeRequestBudget {
 public:
  explicit NodeRequestBudget(uint32_t per_minute = kTargetedRequestsPerMinute,
                             std::size_t capacity = kTargetedRequestBudgetNodes)
      : per_minute_(per_minute), capacity_(capacity) {}
  // True (and counted) when `node_id` may have one more request at `now`
  // (steady-clock microseconds).
  bool admit(const NodeId& node_id, Timestamp now);
  std::size_t size() const { return windows_.size(); }

 private:
  struct Window {
    Timestamp start = 0;
    uint32_t count = 0;
    std::list<NodeId>::iterator seen;
  };
  uint32_t per_minute_;
  std::size_t capacity_;
  std::map<NodeId, Window> windows_;
  std::list<NodeId> seen_;  // least recently seen first
};

}  // namespace lumerk
