#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lumerk_tools/future_queue.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk::future_queue_test {
namespace {

// Read by the test's own task while the operations run on the queue's.
struct Track {
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> started{0};
  std::atomic<int> destroyed_unfinished{0};
};

// Counts itself in flight, waits `turns` yields (or for `gate`), yields `v`.
Awaitable<int> op(Track* t, int v, int turns, StopToken gate = {}, bool gated = false) {
  struct InFlight {
    Track* t;
    bool finished = false;
    ~InFlight() {
      --t->in_flight;
      if (!finished) ++t->destroyed_unfinished;
    }
  } scope{t};
  ++t->started;
  const int now = ++t->in_flight;
  int seen = t->max_in_flight.load();
  while (now > seen && !t->max_in_flight.compare_exchange_weak(seen, now)) {
  }
  if (gated) co_await gate.wait();
  for (int i = 0; i < turns; ++i) co_await yield_now();
  scope.finished = true;
  co_return v;
}

using Verdict = Result<void, std::string>;

TEST(FutureQueue, BatchLimitCompletionOrderAndOutcomes) {
  Runtime rt{2};
  rt.block_on([]() -> Awaitable<void> {
    {
      // Empty: complete at once, the callback is never called.
      int calls = 0;
      auto r = co_await drain_future_queue_with_results(std::vector<Awaitable<int>>{}, 8, StopToken(), [&](int) {
        ++calls;
        return Verdict{};
      });
      EXPECT_EQ(r, (Result<bool, std::string>(true)));
      EXPECT_EQ(calls, 0);
    }
    {
      // At most two in flight; the later-started but quicker one first.
      Track t;
      std::vector<Awaitable<int>> ops;
      ops.push_back(op(&t, 1, 6));
      ops.push_back(op(&t, 2, 0));
      for (int v = 3; v <= 5; ++v) ops.push_back(op(&t, v, v % 2));
      std::vector<int> outputs;
      auto r = co_await drain_future_queue_with_results(std::move(ops), 2, StopToken(), [&](int v) {
        outputs.push_back(v);
        return Verdict{};
      });
      EXPECT_EQ(r, (Result<bool, std::string>(true)));
      EXPECT_EQ(t.max_in_flight, 2);
      EXPECT_EQ(outputs.size(), 5u);
      if (!outputs.empty()) EXPECT_EQ(outputs[0], 2);
    }
    {
      // A failure from the callback ends the run at once.
      Track t;
      StopSource never;
      std::vector<Awaitable<int>> ops;
      ops.push_back(op(&t, 1, 0));
      ops.push_back(op(&t, 2, 1));
      ops.push_back(op(&t, 3, 0, never.token(), true));
      for (int v = 4; v <= 6; ++v) ops.push_back(op(&t, v, 0));
      auto r = co_await drain_future_queue_with_results(
          std::move(ops), 3, StopToken(), [&](int v) { return v == 2 ? Verdict(err("second failed")) : Verdict{}; });
      EXPECT_EQ(r, (Result<bool, std::string>(err(std::string("second failed")))));
      EXPECT_EQ(t.in_flight, 0);
      EXPECT_GE(t.destroyed_unfinished, 1);  // the gated one, cancelled unfinished
      EXPECT_LE(t.started, 5);
    }
    {
      // A token fired before the call: outputs ready at once are still
      // taken, then the run ends stopped.
      Track t;
      StopSource stop;
      stop.fire();
      StopSource never;
      std::vector<Awaitable<int>> ops;
      ops.push_back(op(&t, 1, 0));
      ops.push_back(op(&t, 2, 0));
      ops.push_back(op(&t, 3, 0, never.token(), true));
      ops.push_back(op(&t, 4, 0));
      int calls = 0;
      auto r = co_await drain_future_queue_with_results(std::move(ops), 2, stop.token(), [&](int) {
        ++calls;
        return Verdict{};
      });
      EXPECT_EQ(r, (Result<bool, std::string>(false)));
      EXPECT_GE(calls, 2);
      EXPECT_EQ(t.in_flight, 0);
    }
  }());
}

TEST(FutureQueue, StopTokenEndsTheDrain) {
  Runtime rt{2};
  rt.block_on([]() -> Awaitable<void> {
    Track t;
    StopSource stop, never;
    std::vector<Awaitable<int>> ops;
    for (int i = 0; i < 10; ++i) ops.push_back(op(&t, i, 0, never.token(), true));
    auto run = spawn("drain", drain_future_queue(std::move(ops), 4, stop.token()));
    while (t.started < 4) co_await yield_now();
    stop.fire();
    co_await run.join();
    EXPECT_EQ(t.started, 4);
    EXPECT_EQ(t.max_in_flight, 4);
    EXPECT_EQ(t.in_flight, 0);
    EXPECT_EQ(t.destroyed_unfinished, 4);
  }());
}

// Dropped from outside (its caller lost a race), a drain still ends the
// operations in flight and waits for them before it returns.
TEST(FutureQueue, ADroppedDrainEndsItsOperationsBeforeItReturns) {
  Runtime rt{2};
  rt.block_on([]() -> Awaitable<void> {
    Track t;
    StopSource never;
    std::vector<Awaitable<int>> ops;
    for (int i = 0; i < 10; ++i) ops.push_back(op(&t, i, 0, never.token(), true));
    auto four_started = [](Track* t) -> Awaitable<void> {
      while (t->started < 4) co_await yield_now();
    };
    auto racing = race_first(drain_future_queue(std::move(ops), 4, StopToken()), four_started(&t));
    const std::optional<std::monostate> won = co_await std::move(racing);
    EXPECT_FALSE(won.has_value());
    EXPECT_EQ(t.started, 4);
    EXPECT_EQ(t.in_flight, 0);
    EXPECT_EQ(t.destroyed_unfinished, 4);
  }());
}

TEST(FutureQueue, StreamWaitsForItsSourceAndStopsOnTheToken) {
  Runtime rt{2};
  rt.block_on([]() -> Awaitable<void> {
    auto [tx, rx] = unbounded_queue<int>();
    Track t;
    StopSource stop;
    FutureStream stream = [rx = std::make_shared<UnboundedReceiver<int>>(std::move(rx)),
                           &t]() -> Awaitable<std::optional<Awaitable<void>>> {
      return [](UnboundedReceiver<int>* rx, Track* t) -> Awaitable<std::optional<Awaitable<void>>> {
        auto v = co_await rx->recv();
        if (!v) co_return std::nullopt;
        co_return std::optional<Awaitable<void>>(
            [](Track* t, int v) -> Awaitable<void> { (void)co_await op(t, v, 1); }(t, *v));
      }(rx.get(), &t);
    };
    auto run = spawn("drain", drain_future_stream(std::move(stream), 2, stop.token()));
    for (int i = 0; i < 5; ++i) tx.send(i);
    while (t.started < 5) co_await yield_now();
    while (t.in_flight > 0) co_await yield_now();
    EXPECT_FALSE(run.is_finished());  // the source is not ready: the run waits
    stop.fire();
    co_await run.join();
    EXPECT_LE(t.max_in_flight, 2);
    EXPECT_EQ(t.destroyed_unfinished, 0);
  }());
}

}  // namespace
}  // namespace lumerk::future_queue_test
