#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>

#include "lumerk_tools/run_on.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::run_on_test {
namespace {

// An operation on `strand` that ends after a few turns of it, so that it
// often completes while the caller's time-out is cancelling it.
Awaitable<int> few_turns(Executor strand, int turns, std::atomic<int>* finished) {
  for (int i = 0; i < turns; ++i) co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
  finished->fetch_add(1);
  co_return turns;
}

// A cancellation from the caller's thread that crosses the completion of the
// operation on the other strand: the caller goes straight on to its next
// operation, which replaces the cancellation hook the delivery was aimed at.
// Under AddressSanitizer this read freed memory before the relay signal.
TEST(RunOn, CancellationsCrossingTheCompletionOnAnotherStrandAreSafe) {
  Runtime rt{4};
  std::atomic<int> finished = 0;
  int values = 0, timeouts = 0;
  rt.block_on([&]() -> Awaitable<void> {
    auto strand = asio::make_strand(rt.executor());
    for (int i = 0; i < 3000; ++i) {
      auto r = co_await timeout(0, run_on<int>(strand, few_turns(strand, 1 + i % 3, &finished)));
      if (r) {
        EXPECT_EQ(*r, 1 + i % 3);
        ++values;
      } else {
        ++timeouts;
      }
      co_await yield_now();
    }
  }());
  EXPECT_EQ(values + timeouts, 3000);
  EXPECT_GE(finished.load(), values);
}

// The caller's cancellation still reaches the operation, on its strand, and
// the operation has unwound when the caller sees the time-out.
TEST(RunOn, TheCallersCancellationEndsTheOperationOnItsStrand) {
  Runtime rt{4};
  rt.block_on([&]() -> Awaitable<void> {
    auto strand = asio::make_strand(rt.executor());
    std::atomic<bool> on_strand_at_end = false, ended = false;
    auto r = co_await timeout(20, run_on<void>(strand, [&]() -> Awaitable<void> {
                                struct OnEnd {
                                  asio::strand<Executor> strand;
                                  std::atomic<bool>* on_strand;
                                  std::atomic<bool>* ended;
                                  ~OnEnd() {
                                    on_strand->store(strand.running_in_this_thread());
                                    ended->store(true);
                                  }
                                } on_end{strand, &on_strand_at_end, &ended};
                                co_await sleep(60'000);
                              }()));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(on_strand_at_end.load());
  }());
}

}  // namespace
}  // namespace lumerk::run_on_test
