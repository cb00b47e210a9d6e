#include "lumerk_core/net_base/address_filter/node_request_budget.h"

#include <algorithm>

namespace lumerk {

namespace {
constexpr TimestampDuration kBudgetMinute = 60'000'000;
}  // namespace

bool NodeRequestBudget::admit(const NodeId& node_id, Timestamp now) {
  auto it = windows_.find(node_id);
  if (it != windows_.end()) {
    seen_.splice(seen_.end(), seen_, it->second.seen);
    if (now - std::min(now, it->second.start) >= kBudgetMinute) {
      it->second.start = now;
      it->second.count = 0;
    }
  } else {
    if (capacity_ == 0) return false;
    if (windows_.size() >= capacity_ && !seen_.empty()) {
      windows_.erase(seen_.front());
      seen_.pop_front();
    }
    it = windows_.emplace(node_id, Window{now, 0, seen_.insert(seen_.end(), node_id)}).first;
  }
  if (it->second.count >= per_minute_) return false;
  ++it->second.count;
  return true;
}

}  // namespace lumerk
