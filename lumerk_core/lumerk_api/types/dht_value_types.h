// The DHT value types that updates to the application carry: a subkey's
// value with its sequence number and writer, and a set of subkey numbers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "lumerk_core/crypto/typed_key.h"

namespace lumerk {

struct ValueData {
  uint32_t seq = 0;
  std::vector<uint8_t> data;
  PublicKey writer;
};

// Subkey numbers as ordered, non-overlapping, non-adjacent inclusive ranges.
class ValueSubkeyRangeSet {
 public:
  using Range = std::pair<uint32_t, uint32_t>;  // first, last

  ValueSubkeyRangeSet() = default;
  static ValueSubkeyRangeSet single(uint32_t subkey) {
    ValueSubkeyRangeSet s;
    s.insert(subkey, subkey);
    return s;
  }

  // Adds first..=last (nothing when first > last), merging touching ranges.
  void insert(uint32_t first, uint32_t last) {
    if (first > last) return;
    std::vector<Range> out;
    out.reserve(ranges_.size() + 1);
    Range added{first, last};
    bool placed = false;
    for (const Range& r : ranges_) {
      const bool before = r.second < added.first && added.first - r.second > 1;
      const bool after = r.first > added.second && r.first - added.second > 1;
      if (before) {
        out.push_back(r);
      } else if (after) {
        if (!placed) out.push_back(added), placed = true;
        out.push_back(r);
      } else {
        added = {std::min(added.first, r.first), std::max(added.second, r.second)};
      }
    }
    if (!placed) out.push_back(added);
    ranges_ = std::move(out);
  }

  bool contains(uint32_t subkey) const {
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [subkey](const Range& r) { return r.first <= subkey && subkey <= r.second; });
  }
  bool empty() const { return ranges_.empty(); }
  const std::vector<Range>& ranges() const { return ranges_; }

  friend bool operator==(const ValueSubkeyRangeSet&, const ValueSubkeyRangeSet&) = default;

 private:
  std::vector<Range> ranges_;
};

}  // namespace lumerk
