#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "kv_database/worker.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/stopped_runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::worker_test {
namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

class KvWorker : public ::testing::Test {
 protected:
  std::unique_ptr<Worker> start() {
    auto w = Worker::start((dir_.path() / "w.sqlite").string(), kFlags);
    if (!w) throw std::runtime_error(w.error().to_string());
    return std::move(*w);
  }
  lumerk::testing::TempDir dir_;
};

TEST_F(KvWorker, CommandsRunInOrderOnTheWorkerThread) {
  auto w = start();
  std::vector<int> order;  // touched by the worker only, read after its replies
  std::vector<WorkerReplyReceiver<std::thread::id>> replies;
  for (int i = 0; i < 50; ++i)
    replies.push_back(w->send([&order, i](Connection&) {
      order.push_back(i);
      return std::this_thread::get_id();
    }));
  std::optional<std::thread::id> first;
  for (auto& r : replies) {
    auto id = r.receive_blocking();
    ASSERT_TRUE(id);
    EXPECT_NE(*id, std::this_thread::get_id());
    if (first) EXPECT_EQ(*id, *first);
    first = id;
  }
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST_F(KvWorker, WorkQueuedBeforeCloseRunsAndLaterWorkFindsItClosed) {
  auto w = start();
  Runtime rt(1, 1);
  auto queued = w->send([](Connection& c) { return c.execute("CREATE TABLE t (x)").has_value(); });
  w->close();
  EXPECT_FALSE(w->post(Command([](Connection&) {})));
  EXPECT_EQ(w->send([](Connection&) { return 1; }).receive_blocking(), std::nullopt);
  auto awaited = [](WorkerReplyReceiver<int> rx) -> Awaitable<std::optional<int>> { co_return co_await rx.receive(); };
  EXPECT_EQ(rt.block_on(awaited(w->send([](Connection&) { return 2; }))), std::nullopt);
  EXPECT_EQ(queued.receive_blocking(), std::optional<bool>(true));
}

TEST_F(KvWorker, FaultInACommandIsRaisedInTheCallerAndTheWorkerGoesOn) {
  auto w = start();
  auto faulted = w->send([](Connection& c) -> int {
    (void)c.execute("BEGIN");
    raise_fatal("broken invariant in a command");
  });
  EXPECT_THROW(faulted.receive_blocking(), FatalFault);
  // The transaction the command left open was rolled back.
  EXPECT_EQ(w->send([](Connection& c) { return c.in_transaction(); }).receive_blocking(), std::optional<bool>(false));
}

// A runtime stopped while one of its tasks still waits on a database
// command (a quit while the node is starting): the worker's reply posts the
// task's resumption to the runtime's context.
TEST_F(KvWorker, ARuntimeEndsOnlyAfterTheReplyItsStoppedTaskWaitsOn) {
  auto w = start();
  EXPECT_TRUE(testing::runtime_ends_after_handed_off_work([&w](std::function<void()> command) -> Awaitable<void> {
    // Sent by the waiting task itself, which then waits on the reply.
    auto reply = w->send([command](Connection&) {
      command();
      return 0;
    });
    (void)co_await reply.receive();
  })) << "the runtime ended while a stopped task still waited on a database reply";
  w.reset();
  EXPECT_EQ(cpu_pool_completions_in_flight(), 0u) << "a reply's wait is still counted after the worker ended";
}

TEST_F(KvWorker, OpenFailureIsReported) {
  auto w = Worker::start((dir_.path() / "missing" / "x.sqlite").string(), kFlags);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().sqlite_code & 0xFF, SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace lumerk::worker_test
