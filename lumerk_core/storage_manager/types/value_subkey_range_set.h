// The sequence number of a subkey value and sets of subkey numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace lumerk {

// The sequence number of a subkey value. The all-ones value is never a
// valid sequence number: on the RPC wire it marks a subkey without a value.
using ValueSeqNum = uint32_t;
inline constexpr ValueSeqNum kNoValueSeqNum = 0xFFFFFFFF;

// An ordered set of disjoint inclusive ranges of subkey numbers. Inserting a
// range merges it with every range it overlaps or touches.
class ValueSubkeyRangeSet {
 public:
  using Range = std::pair<uint32_t, uint32_t>;  // inclusive start, end

  ValueSubkeyRangeSet() = default;

  // An empty range (start after end) changes nothing.
  void insert(uint32_t start, uint32_t end);
  std::size_t range_count() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  // The end of the highest range; nothing for an empty set.
  std::optional<uint32_t> last() const;

  // The ranges in ascending order.
  auto begin() const { return ranges_.begin(); }
  auto end() const { return ranges_.end(); }

  friend bool operator==(const ValueSubkeyRangeSet&, const ValueSubkeyRangeSet&) = default;

 private:
  std::vector<Range> ranges_;
};

}  // namespace lumerk
