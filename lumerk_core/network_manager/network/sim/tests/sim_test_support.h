// Small helpers of the simulated network's tests. GCC 12 takes neither a
// gtest assertion that returns nor braced lists inside coroutines: the
// scenarios use these instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lumerk_core/net_base/types/address.h"

// Fails the test and leaves the coroutine when `condition` does not hold.
#define CO_ASSERT_TRUE(condition)                           \
  do {                                                      \
    const bool co_assert_ok = static_cast<bool>(condition); \
    EXPECT_TRUE(co_assert_ok) << #condition;                \
    if (!co_assert_ok) co_return;                           \
  } while (false)

namespace lumerk::sim::testing {

inline std::vector<uint8_t> bytes(std::size_t n, uint8_t value = 1) { return std::vector<uint8_t>(n, value); }

inline SocketAddress at(const Address& address, uint16_t port) {
  SocketAddress s;
  s.address = address;
  s.port = port;
  return s;
}

}  // namespace lumerk::sim::testing
