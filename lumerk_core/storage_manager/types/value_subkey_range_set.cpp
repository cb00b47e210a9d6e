#include "lumerk_core/storage_manager/types/value_subkey_range_set.h"

#include <algorithm>

namespace lumerk {

void ValueSubkeyRangeSet::insert(uint32_t start, uint32_t end) {
  if (start > end) return;
  // The first range that ends at or after start - 1 (touching counts).
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), start, [](const Range& r, uint32_t s) {
    return r.second < s && r.second + 1 < s;
  });
  auto last = first;
  // Every range that starts at or before end + 1 merges in.
  while (last != ranges_.end() && (last->first <= end || last->first - 1 <= end)) {
    start = std::min(start, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  first = ranges_.erase(first, last);
  ranges_.insert(first, Range{start, end});
}

std::optional<uint32_t> ValueSubkeyRangeSet::last() const {
  if (ranges_.empty()) return std::nullopt;
  return ranges_.back().second;
}

}  // namespace lumerk
