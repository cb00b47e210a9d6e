// The main thread owns every GTK and WebKit object. Runtime threads reach it
// through a MainQueue: closures posted from any thread run, in order, on the
// default GLib main context. A closed queue (the loop has ended) drops what is
// posted to it, so a waiting caller is never left hanging.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace desktop_shell {

// Marks the calling thread as the main thread (the one that runs the loop).
void mark_main_thread();
bool is_main_thread();
// Raises a FatalFault when called from any other thread.
void require_main_thread(const char* what);
// In debug builds, raises a FatalFault when the calling thread must never
// wait for the main loop: a runtime thread, or one that stands in for it
// (lumerk::NoForeignWaitScope). Release builds check nothing.
void require_may_wait_for_main(const char* what);

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Returns false, dropping `task`, when the queue is closed.
  bool post(std::function<void()> task);
  // Drops every queued task and refuses new ones.
  void close();
  bool closed() const;

 private:
  void drain();

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  bool wake_pending_ = false;
};

// Runs `task` on the main thread and waits for its result; on the main thread
// it runs at once. Empty (false for a void task) when the queue was closed
// before the task ran. Never from a thread that keeps the node answering
// (see require_may_wait_for_main): while the loop is busy it would wait too.
template <class F>
auto call_on_main(MainQueue& queue, F&& task) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    if (is_main_thread()) {
      task();
      return true;
    }
    require_may_wait_for_main("call_on_main");
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    // The closure's owner fulfils the promise with false when it is dropped
    // unrun, so a closed queue never leaves the caller waiting.
    auto guard = std::shared_ptr<void>(nullptr, [done](void*) {
      try {
        done->set_value(false);
      } catch (const std::future_error&) {
      }
    });
    queue.post([task = std::forward<F>(task), done, guard]() mutable {
      task();
      done->set_value(true);
    });
    guard.reset();
    return result.get();
  } else {
    if (is_main_thread()) return std::optional<R>(task());
    require_may_wait_for_main("call_on_main");
    auto done = std::make_shared<std::promise<std::optional<R>>>();
    auto result = done->get_future();
    auto guard = std::shared_ptr<void>(nullptr, [done](void*) {
      try {
        done->set_value(std::nullopt);
      } catch (const std::future_error&) {
      }
    });
    queue.post([task = std::forward<F>(task), done, guard]() mutable { done->set_value(std::optional<R>(task())); });
    guard.reset();
    return result.get();
  }
}

}  // namespace desktop_shell
