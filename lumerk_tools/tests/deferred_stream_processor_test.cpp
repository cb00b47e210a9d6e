#include <gtest/gtest.h>

#include <atomic>

#include "lumerk_tools/deferred_stream_processor.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::deferred_stream_processor_test {
namespace {

Awaitable<void> mark(std::atomic<int>* n) {
  n->fetch_add(1);
  co_return;
}

// Waits for `other` to start, then signals its own start: two bodies that
// each wait on the other finish only if they run side by side.
Awaitable<void> meet(std::atomic<int>* mine, std::atomic<int>* other, std::atomic<int>* done) {
  mine->store(1);
  while (other->load() == 0) co_await yield_now();
  done->fetch_add(1);
}

Awaitable<void> forever(std::atomic<bool>* ended) {
  struct Flag {
    std::atomic<bool>* f;
    ~Flag() { f->store(true); }
  } flag{ended};
  co_await StopToken().wait();
}

TEST(DeferredStreamProcessor, RefusesWhenIdleRunsSideBySideAndCutsOffAtTerminate) {
  log::ScopedCapture capture;
  Runtime rt{2};
  rt.block_on([]() -> Awaitable<void> {
    DeferredStreamProcessor dsp;
    co_await dsp.terminate();  // idle: at once
    std::atomic<int> ran{0};
    EXPECT_FALSE(dsp.add_future(mark(&ran)));

    dsp.init();
    std::atomic<int> a{0}, b{0}, met{0};
    EXPECT_TRUE(dsp.add_future(meet(&a, &b, &met)));
    EXPECT_TRUE(dsp.add_future(meet(&b, &a, &met)));
    while (met.load() < 2) co_await yield_now();

    std::atomic<bool> ended{false};
    EXPECT_TRUE(dsp.add_future(forever(&ended)));
    while (!ended.load() && ran.load() == 0) {
      EXPECT_TRUE(dsp.add_future(mark(&ran)));  // also proves the forever body is not in the way
      co_await yield_now();
    }
    co_await dsp.terminate();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(dsp.add_future(mark(&ran)));
  }());
  EXPECT_TRUE(capture->matching(log::Level::Error).empty());
}

}  // namespace
}  // namespace lumerk::deferred_stream_processor_test
