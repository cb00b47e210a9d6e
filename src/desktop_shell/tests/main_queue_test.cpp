// The main queue: closures from any thread run in order on the main loop, a
// waiting call gets its result, once the queue is closed nothing posted
// runs and no waiting caller is left hanging, and (debug builds) a thread
// that keeps the node answering is refused the waiting call.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/wait_forbidden.h"
#include "src/desktop_shell/main_thread.h"

namespace desktop_shell {
namespace {

class MainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { mark_main_thread(); }

  // Runs the default main context until `done` holds (generous time-out).
  template <class F>
  bool spin_until(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
};

TEST_F(MainQueueTest, PostsFromThreadsRunOnTheMainThreadInEachThreadsOrder) {
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> off_main{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        queue_->post([&, t, i] {
          if (!is_main_thread()) ++off_main;
          seen[t].push_back(i);
        });
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(spin_until([&] {
    for (auto& s : seen)
      if (s.size() != kEach) return false;
    return true;
  }));
  EXPECT_EQ(off_main.load(), 0);
  for (auto& s : seen)
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(s[i], i);
}

TEST_F(MainQueueTest, CallOnMainWaitsForTheValueAndRunsAtOnceOnTheMainThread) {
  std::optional<int> from_thread;
  bool void_ran = false;
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    from_thread = call_on_main(*queue_, [] { return is_main_thread() ? 42 : -1; });
    void_ran = call_on_main(*queue_, [] {});
    finished = true;
  });
  ASSERT_TRUE(spin_until([&] { return finished.load(); }));
  caller.join();
  EXPECT_EQ(from_thread, 42);
  EXPECT_TRUE(void_ran);
  EXPECT_EQ(call_on_main(*queue_, [] { return 7; }), 7);
}

TEST_F(MainQueueTest, AClosedQueueRunsNothingAndLeavesNoCallerWaiting) {
  bool ran = false;
  queue_->post([&] { ran = true; });
  std::atomic<bool> waiting{false};
  std::optional<int> answer = 1;
  std::thread caller([&] {
    waiting = true;
    answer = call_on_main(*queue_, [] { return 5; });
  });
  while (!waiting) std::this_thread::yield();
  // The caller may have posted or not yet; either way it must return.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue_->close();
  caller.join();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_FALSE(queue_->post([&] { ran = true; }));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
  std::thread late([&] { answer = call_on_main(*queue_, [] { return 6; }); });
  late.join();
  EXPECT_EQ(answer, std::nullopt);
}

#ifndef NDEBUG
// A runtime thread, or a thread inside a NoForeignWaitScope (the dispatch
// of a received message), that would wait for the main loop raises a fault
// before anything is posted; the loop is never asked to run the task. A
// plain thread may still wait, and posting is allowed from everywhere.
// Without the check the call would wait for this thread's loop: after a few
// seconds without an answer the test says so and runs the loop once, which
// frees the waiting thread.
TEST_F(MainQueueTest, AThreadThatKeepsTheNodeAnsweringMayNotWaitForTheMainLoop) {
  struct Case {
    const char* name;
    // Starts `attempt` on the case's thread; its answer comes in the future.
    std::function<std::future<std::string>(std::function<std::string()>)> on_thread;
  };
  lumerk::Runtime runtime(1, 1);
  std::vector<std::thread> threads;
  const std::vector<Case> cases = {
      {"runtime thread",
       [&](std::function<std::string()> attempt) {
         auto seen = std::make_shared<std::promise<std::string>>();
         boost::asio::post(runtime.executor(), [seen, attempt] { seen->set_value(attempt()); });
         return seen->get_future();
       }},
      {"scoped thread",
       [&](std::function<std::string()> attempt) {
         auto seen = std::make_shared<std::promise<std::string>>();
         threads.emplace_back([seen, attempt] {
           const lumerk::NoForeignWaitScope scope;
           seen->set_value(attempt());
         });
         return seen->get_future();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ran{false};
    std::future<std::string> fault = c.on_thread([&]() -> std::string {
      try {
        call_on_main(*queue_, [&] { ran = true; });
      } catch (const lumerk::FatalFault& f) {
        return f.message();
      }
      return "waited";
    });
    if (fault.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "call_on_main waited for the main loop instead of refusing";
      EXPECT_TRUE(spin_until([&] { return fault.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    }
    EXPECT_EQ(fault.get(), "call_on_main would wait for the main loop on a thread that keeps the node answering");
    for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(ran);
  }
  for (auto& thread : threads) thread.join();
  // Posting, which never waits, is fine on a runtime thread.
  std::atomic<bool> posted{false};
  boost::asio::post(runtime.executor(), [&] { queue_->post([&] { posted = true; }); });
  EXPECT_TRUE(spin_until([&] { return posted.load(); }));
}
#endif

}  // namespace
}  // namespace desktop_shell
