// "The runtime": one io_context run by a pool of worker threads, plus a
// separate thread pool for blocking calls. Code on a worker thread finds its
// runtime through Runtime::current().
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "lumerk_tools/asio.h"

namespace lumerk {

// Told by a runtime's worker thread when it has run every ready handler and
// is about to wait, and when it has run one again. A manual clock that jumps
// by itself watches a runtime of one worker thread this way.
class RuntimeIdleObserver {
 public:
  virtual ~RuntimeIdleObserver() = default;
  virtual void on_idle() = 0;
  virtual void on_busy() = 0;
};

class Runtime {
 public:
  // 0 worker threads means one per logical processor; 0 blocking threads
  // means four per logical processor (at least eight).
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0,
                   std::shared_ptr<RuntimeIdleObserver> idle_observer = nullptr);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // The runtime whose worker thread this is, or nullptr.
  static Runtime* current();

  // Runs `task` on the runtime and blocks the calling (non-runtime) thread
  // until it ends; its result or exception comes back here.
  template <class T>
  T block_on(Awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      run_until_done(std::move(task));
    } else {
      std::optional<T> result;
      run_until_done(detail::store_value(std::move(task), result));
      return std::move(*result);
    }
  }

 private:
  // Every block_on spawns through this one function, so the spawning and
  // waiting code is compiled once in the library instead of once a result
  // type in every file that blocks on a task (most test files, with dozens
  // of result types each).
  void run_until_done(Awaitable<void> task);

  void run_observed();

  asio::io_context ctx_;
  std::shared_ptr<RuntimeIdleObserver> idle_observer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// The current runtime and its executor; a fatal fault outside one.
Runtime& current_runtime();
Executor current_executor();

}  // namespace lumerk
