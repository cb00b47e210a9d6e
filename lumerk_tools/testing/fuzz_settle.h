// For fuzz targets that run their input on a runtime of one worker thread:
// returns once that worker has run what the input queued, so that what it
// frees is counted with the input by libFuzzer's leak check (which compares
// an input's allocations with its releases, and turns itself off once too
// many inputs seem to keep memory). Runtime::block_on returns as soon as the
// task's result is set, while the worker still frees the task's frame.
#pragma once

#include <boost/asio/post.hpp>

#include <atomic>

#include "lumerk_tools/runtime.h"

namespace lumerk::testing {

// A handler posted after the input's work has run, `rounds` times (what one
// round's work queued runs before the next round's handler). The handler owns
// nothing, and asio frees a posted handler's memory before running it, so
// nothing is freed on the worker once this returns.
inline void settle_runtime(Runtime& rt, int rounds = 2) {
  static std::atomic<unsigned> settled{0};
  for (int round = 0; round < rounds; ++round) {
    const unsigned before = settled.load();
    asio::post(rt.context(), [] {
      settled.fetch_add(1);
      settled.notify_all();
    });
    settled.wait(before);
  }
}

}  // namespace lumerk::testing
