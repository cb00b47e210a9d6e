// The task group's shut-down: it returns only once every member has ended,
// also when the members end one after another, some taking several turns
// to unwind after their cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_tools/run_on.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/task_group.h"

namespace lumerk::task_group_test {
namespace {

// Counts its end, however the coroutine holding it ends.
struct Ended {
  std::shared_ptr<std::atomic<int>> count;
  ~Ended() { count->fetch_add(1); }
};

// Waits to be cancelled, then takes `turns` more turns on its executor
// before it ends, as a member does whose call unwinds through other
// operations.
Awaitable<int> slow_to_end(int turns, std::shared_ptr<std::atomic<int>> ended) {
  Ended e{std::move(ended)};
  try {
    co_await StopToken().wait();
  } catch (...) {
  }
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  const Executor ex = co_await asio::this_coro::executor;
  for (int t = 0; t < turns; ++t) co_await asio::post(ex, asio::use_awaitable);
  co_return turns;
}

Awaitable<int> done_at_once(std::shared_ptr<std::atomic<int>> ended) {
  Ended e{std::move(ended)};
  co_return -1;
}

// Members ending at once, after a few turns and after many, with an
// output left untaken: after the shut-down every member has ended, on a
// runtime of one worker thread and of several.
TEST(TaskGroup, ShutdownWaitsForEveryMemberHoweverLateItEnds) {
  struct Case {
    const char* name;
    std::vector<int> turns;  // each member's turns to end after its cancellation
    bool with_finished;      // plus a member that ended before the shut-down
  };
  const std::vector<Case> cases = {
      {"one member", {0}, false},
      {"a quick one and a slow one", {0, 20}, false},
      {"slow ones of every pace", {50, 1, 0, 7, 3}, false},
      {"and an output left untaken", {0, 30}, true},
  };
  for (unsigned threads : {1u, 4u}) {
    Runtime rt{threads};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " worker threads");
      for (int round = 0; round < 20; ++round) {
        auto ended = std::make_shared<std::atomic<int>>(0);
        const int members = static_cast<int>(c.turns.size()) + (c.with_finished ? 1 : 0);
        const int at_return = rt.block_on(
            on_own_strand([](const Case& c, std::shared_ptr<std::atomic<int>> ended, int members) -> Awaitable<int> {
              TaskGroup<int> group(co_await asio::this_coro::executor);
              if (c.with_finished) {
                group.add(done_at_once(ended));
                while (ended->load() == 0) co_await group.wait_activity();
              }
              for (int turns : c.turns) group.add(slow_to_end(turns, ended));
              // Every member has had its first turn and waits to be cancelled.
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              EXPECT_EQ(group.size(), static_cast<std::size_t>(members));
              co_await group.shutdown();
              EXPECT_EQ(group.size(), 0u);
              co_return ended->load();
            }(c, ended, members)));
        EXPECT_EQ(at_return, members) << "round " << round;
        if (at_return != members) break;
      }
    }
  }
}

}  // namespace
}  // namespace lumerk::task_group_test
