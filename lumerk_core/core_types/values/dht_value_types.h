// The DHT value types of the API: a subkey's plain value with its sequence
// number and writer, and a set of subkey numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/value_seq_num.h"

namespace lumerk {

// The most value bytes a subkey holds, whatever its schema allows.
inline constexpr std::size_t kMaxSubkeyValueSize = 32768;

// A plain subkey value. One built by new_with_seq always has a valid
// sequence number and at most kMaxSubkeyValueSize bytes.
struct ValueData {
  ValueSeqNum seq = 0;
  std::vector<uint8_t> data;
  PublicKey writer;

  // No sequence number (or the all-ones one): Generic "invalid sequence
  // number"; then more than kMaxSubkeyValueSize bytes: Generic "invalid
  // size".
  static APIResult<ValueData> new_with_seq(std::optional<ValueSeqNum> seq, std::vector<uint8_t> data, PublicKey writer);

  // "ValueData { seq: 5, data: abc, writer: LMK0:... }": the data as text
  // when printable, else hexadecimal, cut after 64 bytes with "...".
  std::string debug_text() const;

  friend bool operator==(const ValueData&, const ValueData&) = default;
};

// A set of subkey numbers kept as sorted, disjoint inclusive ranges with a
// gap of at least one number between neighbours. The full set is the one
// range 0..=4294967295 and has 2^32 members.
class ValueSubkeyRangeSet {
 public:
  using Range = std::pair<uint32_t, uint32_t>;  // first, last

  ValueSubkeyRangeSet() = default;
  static ValueSubkeyRangeSet full();
  static ValueSubkeyRangeSet single(uint32_t subkey);

  // Adds first..=last (nothing when first > last), merging touching ranges.
  void insert(uint32_t first, uint32_t last);

  bool contains(uint32_t subkey) const;
  bool empty() const { return ranges_.empty(); }
  // The member count: 64 bits, since the full set has 2^32 members.
  uint64_t len() const;
  bool is_full() const;
  // The i-th smallest member, counting from 0; nothing past the end.
  std::optional<uint32_t> nth(uint64_t i) const;
  const std::vector<Range>& ranges() const { return ranges_; }

  // The set operations; each leaves both operands as they are.
  ValueSubkeyRangeSet union_with(const ValueSubkeyRangeSet& other) const;
  ValueSubkeyRangeSet intersection(const ValueSubkeyRangeSet& other) const;
  // The members of this set that are not in `other`.
  ValueSubkeyRangeSet difference(const ValueSubkeyRangeSet& other) const;

  // "[0..=3, 7..=7]": each range with both ends.
  std::string debug_text() const;

  friend bool operator==(const ValueSubkeyRangeSet&, const ValueSubkeyRangeSet&) = default;

 private:
  std::vector<Range> ranges_;
};

}  // namespace lumerk
