// "The runtime": one io_context run by a pool of worker threads, plus a
// separate thread pool for blocking calls. Code on a worker thread finds its
// runtime through Runtime::current().
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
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

// What outlives a runtime for the threads and objects that still hold on
// to it: whether its context takes work (no from the moment its end
// begins) and whether its blocking pool does (no from the moment its end
// begins to join the pool). The runtime's end changes both under the lock
// that the work handed in here holds, so such work finds the runtime there.
class RuntimeLife {
 public:
  explicit RuntimeLife(asio::thread_pool& pool) : pool_(&pool) {}
  RuntimeLife(const RuntimeLife&) = delete;
  RuntimeLife& operator=(const RuntimeLife&) = delete;

  // Calls `hand_in` under the lock while the context takes work, so that
  // its executor is still there for it; whether it was called. `hand_in`
  // must not wait, nor run work of the runtime's in place.
  template <class F>
  bool while_running(F&& hand_in) {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    std::forward<F>(hand_in)();
    return true;
  }

  // Queues `job` on the blocking pool; once the runtime's end has begun to
  // join the pool, where nothing would run it, refuses it with an error
  // line and counts it (see blocking_posts_refused). Whether it was taken.
  template <class F>
  bool post_blocking(F&& job) {
    std::unique_lock lock(mutex_);
    if (!blocking_open_) {
      lock.unlock();
      refuse_blocking_post();
      return false;
    }
    asio::post(*pool_, std::forward<F>(job));
    return true;
  }

  // For an executor's context query: valid while the runtime lives.
  asio::execution_context& blocking_context() const { return *pool_; }

 private:
  friend class Runtime;
  static void refuse_blocking_post();

  std::mutex mutex_;
  bool running_ = true;        // under mutex_
  bool blocking_open_ = true;  // under mutex_
  asio::thread_pool* pool_;    // posted to only while blocking_open_
};

// The executor of a runtime's blocking pool, for code that posts to it
// from anywhere and keeps it (a queue of jobs, say): each job goes through
// RuntimeLife::post_blocking, so a late one is refused rather than lost or
// handed to a pool that is gone. It never runs a job in place.
class BlockingPoolExecutor {
 public:
  explicit BlockingPoolExecutor(std::shared_ptr<RuntimeLife> life) : life_(std::move(life)) {}

  template <class F>
  void execute(F&& job) const {
    life_->post_blocking(std::forward<F>(job));
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return life_->blocking_context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  BlockingPoolExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  bool operator==(const BlockingPoolExecutor& other) const noexcept { return life_ == other.life_; }
  bool operator!=(const BlockingPoolExecutor& other) const noexcept { return life_ != other.life_; }

 private:
  std::shared_ptr<RuntimeLife> life_;
};

// How many jobs blocking pools of this process have refused because they
// came after their runtime's end had begun to join the pool.
std::size_t blocking_posts_refused();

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
  // The blocking pool, through the runtime's life (see RuntimeLife): a job
  // handed in once the runtime's end has begun to join the pool is refused.
  template <class F>
  bool post_blocking(F&& job) {
    return life_->post_blocking(std::forward<F>(job));
  }
  Executor blocking_executor() const { return BlockingPoolExecutor(life_); }
  const std::shared_ptr<RuntimeLife>& life() const { return life_; }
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
  std::shared_ptr<RuntimeLife> life_;
  std::vector<std::thread> workers_;
};

// The current runtime and its executor; a fatal fault outside one.
Runtime& current_runtime();
Executor current_executor();

}  // namespace lumerk
