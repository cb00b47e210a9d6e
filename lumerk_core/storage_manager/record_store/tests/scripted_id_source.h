// An id source for the inbound id allocators that hands out the values a
// test scripts, in order; running dry fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_id_allocators.h"

namespace lumerk::record_test {

inline InboundIdSource scripted(std::vector<uint64_t> values) {
  auto queue = std::make_shared<std::deque<uint64_t>>(values.begin(), values.end());
  return [queue] {
    if (queue->empty()) {
      ADD_FAILURE() << "random source ran dry";
      return uint64_t{1};
    }
    const uint64_t v = queue->front();
    queue->pop_front();
    return v;
  };
}

}  // namespace lumerk::record_test
