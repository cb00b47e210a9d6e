// The sequence number of a subkey value.
#pragma once

#include <cstdint>

namespace lumerk {

// The all-ones value is never a valid sequence number: on the RPC wire it
// marks a subkey without a value.
using ValueSeqNum = uint32_t;
inline constexpr ValueSeqNum kNoValueSeqNum = 0xFFFFFFFF;

}  // namespace lumerk
