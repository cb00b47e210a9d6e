// The sequence number of a subkey value and its rules: the order of optional
// numbers and the successor a writer gives a new value.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "lumerk_core/core_types/api_error.h"

namespace lumerk {

// Valid sequence numbers are 0 to 4294967294. The all-ones value is never
// one: where an optional number has to fit a plain 32-bit field (the RPC
// wire, diagnostics) it stands for "no number".
using ValueSeqNum = uint32_t;
inline constexpr ValueSeqNum kNoValueSeqNum = 0xFFFFFFFF;
inline constexpr ValueSeqNum kMaxValueSeqNum = kNoValueSeqNum - 1;

// An absent number orders below every present one; present ones order as
// unsigned integers.
constexpr std::strong_ordering compare_seqs(std::optional<ValueSeqNum> a, std::optional<ValueSeqNum> b) {
  if (!a || !b) return a.has_value() <=> b.has_value();
  return *a <=> *b;
}

// The number of the value that follows one numbered `seq`: 0 after none,
// n + 1 after n. The last valid number has no successor: Generic
// "max seq reached".
inline APIResult<ValueSeqNum> next_seq(std::optional<ValueSeqNum> seq) {
  if (!seq) return ValueSeqNum{0};
  if (*seq >= kMaxValueSeqNum) return err(LumerkAPIError::generic("max seq reached"));
  return *seq + 1;
}

}  // namespace lumerk
