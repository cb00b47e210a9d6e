#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lumerk_tools/wait_queue.h"

namespace lumerk::wait_queue_test {
namespace {

using namespace std::chrono_literals;

// Where a waiter runs: the executor it is started on, and whether the
// calling thread is running that executor.
struct Place {
  const char* name;
  std::function<Executor(asio::io_context&, asio::thread_pool&)> make;
  std::function<bool(const Executor&, asio::io_context&, asio::thread_pool&)> here;
};

const Place kPlaces[] = {
    {"the context", [](asio::io_context& ctx, asio::thread_pool&) -> Executor { return ctx.get_executor(); },
     [](const Executor&, asio::io_context& ctx, asio::thread_pool&) {
       return ctx.get_executor().running_in_this_thread();
     }},
    {"a strand of the erased context",
     [](asio::io_context& ctx, asio::thread_pool&) -> Executor {
       return asio::make_strand(Executor(ctx.get_executor()));
     },
     [](const Executor& ex, asio::io_context&, asio::thread_pool&) {
       return ex.target<asio::strand<Executor>>()->running_in_this_thread();
     }},
    {"a strand of the context",
     [](asio::io_context& ctx, asio::thread_pool&) -> Executor { return asio::make_strand(ctx); },
     [](const Executor& ex, asio::io_context&, asio::thread_pool&) {
       return ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
     }},
    {"another kind of executor",
     [](asio::io_context&, asio::thread_pool& pool) -> Executor { return pool.get_executor(); },
     [](const Executor&, asio::io_context&, asio::thread_pool& pool) {
       return pool.get_executor().running_in_this_thread();
     }},
};

enum class End { Notified, HandedOver, ReadyAtOnce, Cancelled };

struct Seen {
  std::atomic<bool> resumed{false};
  error_code ec;
  bool on_its_executor = false;
};

Awaitable<void> wait_once(WaitQueue<>* queue, bool ready, Seen* seen, std::function<bool()> here) {
  try {
    co_await queue->wait([ready] { return ready; });
  } catch (const boost::system::system_error& e) {
    seen->ec = e.code();
  }
  seen->on_its_executor = here();
  seen->resumed.store(true);
}

bool wait_until(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every way a wait ends resumes the waiter on its own executor, each kind of
// executor alike, and never inside the call that ended it.
TEST(WaitQueue, WaiterResumesOnItsOwnExecutorAfterTheCallThatEndsIt) {
  for (const Place& place : kPlaces) {
    for (End end : {End::Notified, End::HandedOver, End::ReadyAtOnce, End::Cancelled}) {
      SCOPED_TRACE(::testing::Message() << place.name << ", way " << static_cast<int>(end));
      asio::io_context ctx;
      asio::thread_pool pool(1);
      auto work = asio::make_work_guard(ctx);
      std::thread runner([&ctx] { ctx.run(); });
      std::mutex mutex;
      WaitQueue<> queue(mutex);
      asio::cancellation_signal cancel;
      Seen seen;
      const Executor ex = place.make(ctx, pool);
      auto here = [&place, ex, &ctx, &pool] { return place.here(ex, ctx, pool); };
      asio::post(ex, [&] {
        asio::co_spawn(ex, wait_once(&queue, end == End::ReadyAtOnce, &seen, here),
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      });
      if (end != End::ReadyAtOnce) {
        ASSERT_TRUE(wait_until([&] {
          std::lock_guard lock(mutex);
          return queue.size() == 1;
        }));
        std::atomic<bool> ran_inside{true};
        asio::post(ex, [&] {
          if (end == End::Cancelled) {
            cancel.emit(asio::cancellation_type::all);
          } else {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(end == End::Notified ? queue.notify_one() : queue.hand_over_one());
          }
          ran_inside.store(seen.resumed.load());
        });
        ASSERT_TRUE(wait_until([&] { return seen.resumed.load(); }));
        EXPECT_FALSE(ran_inside.load()) << "the waiter ran inside the call that ended its wait";
      } else {
        ASSERT_TRUE(wait_until([&] { return seen.resumed.load(); }));
      }
      EXPECT_TRUE(seen.on_its_executor);
      EXPECT_EQ(seen.ec, end == End::Cancelled ? error_code(asio::error::operation_aborted) : error_code());
      {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(queue.empty());
      }
      work.reset();
      runner.join();
      pool.join();
    }
  }
}

// A plain callback waiter whose handler holds `token`, with a cancellation
// slot of its own.
void queue_waiter(WaitQueue<>& queue, asio::io_context& ctx, asio::cancellation_signal& cancel,
                  std::shared_ptr<int> token, std::optional<error_code>* got) {
  queue.async_wait(
      {}, [] { return false; }, [] {},
      asio::bind_cancellation_slot(cancel.slot(),
                                   asio::bind_executor(ctx, [token, got](error_code ec) { *got = ec; })));
}

// A cancellation that comes after the waiter was completed leaves the
// completion as it is and touches no queue: its owner may be gone by then.
TEST(WaitQueue, CancellationAfterTheCompletionLeavesItAndTheGoneQueueAlone) {
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  auto mutex = std::make_unique<std::mutex>();
  auto queue = std::make_unique<WaitQueue<>>(*mutex);
  std::optional<error_code> got;
  queue_waiter(*queue, ctx, cancel, std::make_shared<int>(), &got);
  {
    std::lock_guard lock(*mutex);
    ASSERT_TRUE(queue->notify_one());
  }
  queue.reset();
  mutex.reset();
  cancel.emit(asio::cancellation_type::all);
  ctx.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, error_code());
}

// A queue destroyed with waiters in it drops their handlers uncalled, then
// and there (not when their cancellation slots are next used), and a later
// cancellation finds nothing to do.
TEST(WaitQueue, DestroyedQueueDropsItsWaitersHandlersAtOnce) {
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::mutex mutex;
  auto queue = std::make_unique<WaitQueue<>>(mutex);
  auto token = std::make_shared<int>();
  std::optional<error_code> got;
  queue_waiter(*queue, ctx, cancel, token, &got);
  EXPECT_EQ(token.use_count(), 2);
  queue.reset();
  EXPECT_EQ(token.use_count(), 1) << "the dropped waiter's handler is still held";
  cancel.emit(asio::cancellation_type::all);
  ctx.run();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace lumerk::wait_queue_test
