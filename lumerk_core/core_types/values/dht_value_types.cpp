#include "lumerk_core/core_types/values/dht_value_types.h"

#include <algorithm>
#include <limits>

#include "lumerk_core/core_types/byte_text.h"

namespace lumerk {

namespace {

inline constexpr std::size_t kDebugDataBytes = 64;
inline constexpr uint32_t kLastSubkey = std::numeric_limits<uint32_t>::max();

uint64_t range_len(const ValueSubkeyRangeSet::Range& r) { return uint64_t{r.second} - r.first + 1; }

// Appends `r` to sorted ranges whose last one starts no later than `r`,
// merging it with that one when they overlap or touch.
void append_merged(std::vector<ValueSubkeyRangeSet::Range>& out, const ValueSubkeyRangeSet::Range& r) {
  if (!out.empty() && uint64_t{r.first} <= uint64_t{out.back().second} + 1) {
    out.back().second = std::max(out.back().second, r.second);
    return;
  }
  out.push_back(r);
}

}  // namespace

APIResult<ValueData> ValueData::new_with_seq(std::optional<ValueSeqNum> seq, std::vector<uint8_t> data,
                                             PublicKey writer) {
  if (!seq || *seq == kNoValueSeqNum) return err(LumerkAPIError::generic("invalid sequence number"));
  if (data.size() > kMaxSubkeyValueSize) return err(LumerkAPIError::generic("invalid size"));
  return ValueData{*seq, std::move(data), std::move(writer)};
}

std::string ValueData::debug_text() const {
  return "ValueData { seq: " + std::to_string(seq) + ", data: " + format_hex_bytes(data, kDebugDataBytes) +
         ", writer: " + writer.to_string() + " }";
}

std::string ValueSubkeyRangeSet::debug_text() const {
  std::string out = "[";
  bool first = true;
  for (const auto& [a, b] : ranges_) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(a) + "..=" + std::to_string(b);
  }
  return out + "]";
}

ValueSubkeyRangeSet ValueSubkeyRangeSet::full() {
  ValueSubkeyRangeSet s;
  s.ranges_.emplace_back(0, kLastSubkey);
  return s;
}

ValueSubkeyRangeSet ValueSubkeyRangeSet::single(uint32_t subkey) {
  ValueSubkeyRangeSet s;
  s.ranges_.emplace_back(subkey, subkey);
  return s;
}

void ValueSubkeyRangeSet::insert(uint32_t first, uint32_t last) {
  if (first > last) return;
  ValueSubkeyRangeSet added;
  added.ranges_.emplace_back(first, last);
  *this = union_with(added);
}

bool ValueSubkeyRangeSet::contains(uint32_t subkey) const {
  // The first range that ends at or after the subkey is the only candidate.
  const auto it =
      std::lower_bound(ranges_.begin(), ranges_.end(), subkey, [](const Range& r, uint32_t n) { return r.second < n; });
  return it != ranges_.end() && it->first <= subkey;
}

uint64_t ValueSubkeyRangeSet::len() const {
  uint64_t n = 0;
  for (const Range& r : ranges_) n += range_len(r);
  return n;
}

bool ValueSubkeyRangeSet::is_full() const { return ranges_.size() == 1 && ranges_.front() == Range{0, kLastSubkey}; }

std::optional<uint32_t> ValueSubkeyRangeSet::nth(uint64_t i) const {
  for (const Range& r : ranges_) {
    const uint64_t n = range_len(r);
    if (i < n) return static_cast<uint32_t>(r.first + i);
    i -= n;
  }
  return std::nullopt;
}

ValueSubkeyRangeSet ValueSubkeyRangeSet::union_with(const ValueSubkeyRangeSet& other) const {
  ValueSubkeyRangeSet out;
  out.ranges_.reserve(ranges_.size() + other.ranges_.size());
  auto a = ranges_.begin();
  auto b = other.ranges_.begin();
  while (a != ranges_.end() || b != other.ranges_.end()) {
    const bool take_a = b == other.ranges_.end() || (a != ranges_.end() && a->first <= b->first);
    append_merged(out.ranges_, take_a ? *a++ : *b++);
  }
  return out;
}

ValueSubkeyRangeSet ValueSubkeyRangeSet::intersection(const ValueSubkeyRangeSet& other) const {
  ValueSubkeyRangeSet out;
  auto a = ranges_.begin();
  auto b = other.ranges_.begin();
  while (a != ranges_.end() && b != other.ranges_.end()) {
    const uint32_t first = std::max(a->first, b->first);
    const uint32_t last = std::min(a->second, b->second);
    if (first <= last) out.ranges_.emplace_back(first, last);
    // The range that ends first meets nothing further of the other set.
    if (a->second < b->second)
      ++a;
    else
      ++b;
  }
  return out;
}

ValueSubkeyRangeSet ValueSubkeyRangeSet::difference(const ValueSubkeyRangeSet& other) const {
  ValueSubkeyRangeSet out;
  auto b = other.ranges_.begin();
  for (const Range& r : ranges_) {
    // What is left of r, from `from` on; an empty rest leaves `open` false.
    uint32_t from = r.first;
    bool open = true;
    while (b != other.ranges_.end() && b->second < from) ++b;
    for (auto c = b; open && c != other.ranges_.end() && c->first <= r.second; ++c) {
      if (c->first > from) out.ranges_.emplace_back(from, c->first - 1);
      if (c->second >= r.second)
        open = false;
      else
        from = c->second + 1;
    }
    if (open) out.ranges_.emplace_back(from, r.second);
  }
  return out;
}

}  // namespace lumerk
