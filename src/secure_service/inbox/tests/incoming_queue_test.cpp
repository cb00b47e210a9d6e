// The incoming queue: the hand-over never waits for a job, at most
// `parallel` jobs run at once and the rest wait in arrival order, a full
// queue drops (counted, one line on standard error) instead of holding the
// caller, and every job runs where no wait for another thread's loop is
// allowed.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_tools/wait_forbidden.h"
#include "src/secure_service/inbox/incoming_queue.h"
#include "src/secure_service/testing/secure_log_lines.h"

namespace messenger {
namespace {

// Jobs that hold their pool thread until the gate opens, recording when
// each started and how many ran at once.
struct JobGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int most = 0;
  std::vector<int> order;
  bool scoped = true;

  IncomingQueue::Job job(int n) {
    return [this, n] {
      std::unique_lock lock(mutex);
      order.push_back(n);
      most = std::max(most, ++running);
      scoped = scoped && lumerk::foreign_waits_forbidden();
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      --running;
    };
  }
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

bool wait_for(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(IncomingQueue, HandsOverWithoutWaitingAndDropsWhatAFullQueueCannotHold) {
  boost::asio::thread_pool pool(8);
  auto queue = IncomingQueue::make(pool.get_executor(), IncomingQueueLimits{2, 3});
  JobGate gate;
  // Two run (and hold their threads), three wait, the sixth and seventh
  // are dropped; every submit returns while the running jobs still hold.
  ::testing::internal::CaptureStderr();
  std::vector<bool> taken;
  for (int n = 0; n < 7; ++n) taken.push_back(queue->submit(gate.job(n)));
  ASSERT_TRUE(gate.wait_started(2));
  const std::string lines = log_testing::secure_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(taken, (std::vector<bool>{true, true, true, true, true, false, false}));
  EXPECT_EQ(queue->dropped(), 2u);
  EXPECT_EQ(queue->backlog(), 5u);
  EXPECT_EQ(lines, "[Secure] incoming queue full: received message dropped (1 so far)\n"
                   "[Secure] incoming queue full: received message dropped (2 so far)\n");

  gate.release();
  ASSERT_TRUE(wait_for([&] { return queue->finished() == 5; }));
  EXPECT_EQ(queue->backlog(), 0u);
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.most, 2);
  // The two that ran at once first, then the three that waited.
  ASSERT_EQ(gate.order.size(), 5u);
  std::sort(gate.order.begin(), gate.order.begin() + 2);
  std::sort(gate.order.begin() + 2, gate.order.end());
  EXPECT_EQ(gate.order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(gate.scoped);
  EXPECT_FALSE(lumerk::foreign_waits_forbidden());
}

// One at a time, the waiting jobs run in arrival order; once drained the
// queue takes new work again, and a job that throws ends with a line and
// leaves the queue working.
TEST(IncomingQueue, RunsWaitingJobsInOrderAndKeepsWorkingAfterAFullSpellAndAFailedJob) {
  boost::asio::thread_pool pool(2);
  auto queue = IncomingQueue::make(pool.get_executor(), IncomingQueueLimits{1, 2});
  JobGate gate;
  ::testing::internal::CaptureStderr();
  for (int n = 0; n < 4; ++n) queue->submit(gate.job(n));
  ASSERT_TRUE(gate.wait_started(1));
  gate.release();
  ASSERT_TRUE(wait_for([&] { return queue->finished() == 3; }));
  ASSERT_TRUE(queue->submit([] { throw std::runtime_error("broken payload"); }));
  ASSERT_TRUE(wait_for([&] { return queue->finished() == 4; }));
  std::atomic<int> ran{0};
  ASSERT_TRUE(queue->submit([&] { ++ran; }));
  ASSERT_TRUE(wait_for([&] { return queue->finished() == 5; }));
  EXPECT_EQ(log_testing::secure_lines(::testing::internal::GetCapturedStderr()),
            "[Secure] incoming queue full: received message dropped (1 so far)\n"
            "[Secure] incoming message handling failed: broken payload\n");
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(queue->dropped(), 1u);
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace messenger
