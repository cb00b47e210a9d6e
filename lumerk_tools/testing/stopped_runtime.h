// A runtime stopped while one of its tasks still waits on work handed off
// its threads (a CPU-pool job, a database command): the work's end posts
// the task's resumption to the runtime's context, so the runtime must not
// be gone before that post has returned.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <semaphore>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::testing {

// Makes a runtime and spawns on it a task that runs `hand_off(work)`: an
// awaitable that hands `work` off the runtime's threads and waits on it.
// The hand-off is made by the task itself, so by the time `work` has begun
// the task is running, and it reaches its wait without giving its thread
// up: the runtime ended once `work` has begun has a task that waits. `work`
// is let end once the runtime has ended, or 300 ms into its end, long
// enough to show that the end waits for it. True when the work had ended
// before the runtime did; the test build's address checks report a post
// into a dead context.
template <class HandOff>
bool runtime_ends_after_handed_off_work(HandOff hand_off) {
  std::binary_semaphore started{0}, runtime_gone{0}, let_end{0};
  std::atomic<bool> ended{false};
  std::function<void()> work = [&] {
    started.release();
    let_end.acquire();
    ended = true;
  };
  auto rt = std::make_unique<Runtime>(1, 1);
  asio::co_spawn(
      rt->executor(),
      [](HandOff* hand_off, std::function<void()> work) -> Awaitable<void> { co_await (*hand_off)(std::move(work)); }(
                                                            &hand_off, work),
      asio::detached);
  if (!started.try_acquire_for(std::chrono::seconds(30))) {
    ADD_FAILURE() << "the handed-off work never started";
    let_end.release();
    return false;
  }
  std::thread releaser([&] {
    (void)runtime_gone.try_acquire_for(std::chrono::milliseconds(300));
    let_end.release();
  });
  rt.reset();
  const bool ended_first = ended;
  runtime_gone.release();
  releaser.join();
  // The work's own last step touches this frame.
  while (!ended) std::this_thread::yield();
  return ended_first;
}

}  // namespace lumerk::testing
