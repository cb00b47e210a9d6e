// Worker connections: each SQLite connection is owned by a thread of its own
// that runs the commands sent to it one at a time, in the order sent. A
// command replies over a one-shot channel that the sender either awaits
// (without holding its thread) or blocks on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kv_database/connection.h"
#include "kv_database/errors.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/off_runtime_jobs.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

// A move-only `void(Connection&)` callable.
class Command {
 public:
  Command() = default;
  template <class F>
  explicit Command(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()(Connection& c) { impl_->call(c); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Connection& c) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    void call(Connection& c) override { f(c); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

namespace detail {
// Busy-waits until `done()` holds or `budget` has passed; true when it held.
// Used where the answer usually comes within microseconds, to spare the
// thread hand-over a sleep and wake-up would cost.
template <class Done>
bool spin_until(Done done, std::chrono::nanoseconds budget) {
  if (budget.count() <= 0) return done();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return done();
  }
}

template <class T>
struct WorkerReplyState {
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  std::optional<T> value;
  std::exception_ptr fault;
  bool closed = false;
  // A task waits in `waiters`: its resumption, which the worker thread
  // posts to the task's runtime, is counted as a completion in flight until
  // the post has returned, so a runtime that stops meanwhile (its task then
  // never resumes) keeps its context until then. Under `mutex`.
  bool counted = false;
  // Set last, with release: once it reads true the outcome above is
  // complete and is never written again. Blocking receivers wait on it.
  std::atomic<bool> finished{false};

  bool ready() const { return value.has_value() || fault != nullptr || closed; }
};
}  // namespace detail

// The sending side of a one-shot reply. Destroyed without a reply (the
// command was dropped unrun), it closes the channel.
template <class T>
class WorkerReplySender {
 public:
  explicit WorkerReplySender(std::shared_ptr<detail::WorkerReplyState<T>> state) : state_(std::move(state)) {}
  WorkerReplySender(WorkerReplySender&&) noexcept = default;
  WorkerReplySender& operator=(WorkerReplySender&&) = delete;
  WorkerReplySender(const WorkerReplySender&) = delete;
  ~WorkerReplySender() {
    if (state_) finish([](auto&) {});
  }

  void send(T value) {
    finish([&](auto& s) { s.value.emplace(std::move(value)); });
  }
  void fail(std::exception_ptr fault) {
    finish([&](auto& s) { s.fault = std::move(fault); });
  }

 private:
  template <class Set>
  void finish(Set set) {
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    set(*state);
    state->closed = true;
    state->finished.store(true, std::memory_order_release);
    state->finished.notify_all();
    state->waiters.notify_all();
    if (state->counted) {
      state->counted = false;
      detail::completion_settled();
    }
  }
  std::shared_ptr<detail::WorkerReplyState<T>> state_;
};

// The receiving side. Nothing when the sender went away without replying;
// a fault raised by the command is raised again here. From the sending of
// the command until the answer is taken (or the receiver is dropped) the
// command counts as a job off the runtime: a manual clock that jumps by
// itself holds still while the worker thread runs it.
template <class T>
class WorkerReplyReceiver {
 public:
  explicit WorkerReplyReceiver(std::shared_ptr<detail::WorkerReplyState<T>> state)
      : state_(std::move(state)), in_flight_(std::make_unique<OffRuntimeJob>()) {}

  // Suspends the calling task, not its thread, after busy-waiting for at
  // most `spin` for a quick answer. Abandoning the wait leaves the channel
  // intact; the reply is then dropped with the last reference.
  Awaitable<std::optional<T>> receive(std::chrono::nanoseconds spin = {}) {
    auto state = state_;
    if (!spin_finished(spin)) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->ready() && !state->counted) {
          detail::completion_awaited();
          state->counted = true;
        }
      }
      co_await state->waiters.wait([&] { return state->ready(); });
      // The sender posts this wait's completion under the state's lock, and
      // the post still touches the runtime after the waiting task may have
      // resumed on another thread. Taking the lock once waits until the
      // sender is done with the runtime, which may be torn down as soon as
      // this task ends.
      {
        std::lock_guard lock(state->mutex);
        if (state->counted) {  // the wait ended before the reply came
          state->counted = false;
          detail::completion_settled();
        }
      }
    }
    in_flight_.reset();
    co_return take(*state);
  }

  // Blocks the calling thread until the answer comes.
  std::optional<T> receive_blocking(std::chrono::nanoseconds spin = {}) {
    if (!spin_finished(spin)) state_->finished.wait(false, std::memory_order_acquire);
    in_flight_.reset();
    return take(*state_);
  }

 private:
  bool spin_finished(std::chrono::nanoseconds spin) const {
    auto* s = state_.get();
    return spin.count() > 0 && detail::spin_until([s] { return s->finished.load(std::memory_order_acquire); }, spin);
  }
  // Only once the outcome is final: `finished` was seen true, or a wait
  // completed, which the sender does after setting it.
  static std::optional<T> take(detail::WorkerReplyState<T>& s) {
    if (s.fault) std::rethrow_exception(s.fault);
    return std::move(s.value);
  }
  std::shared_ptr<detail::WorkerReplyState<T>> state_;
  std::unique_ptr<OffRuntimeJob> in_flight_;
};

template <class T>
std::pair<WorkerReplySender<T>, WorkerReplyReceiver<T>> make_worker_reply() {
  auto state = std::make_shared<detail::WorkerReplyState<T>>();
  return {WorkerReplySender<T>(state), WorkerReplyReceiver<T>(state)};
}

// One connection and the thread that owns it.
class Worker {
 public:
  // Starts the thread and opens the connection on it; returns once the
  // connection is open, or with the error of opening it.
  static Result<std::unique_ptr<Worker>, DatabaseError> start(const std::string& path, int open_flags);
  // Stops taking work, runs what is queued, closes the connection and joins.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `command`. False when the worker takes no more work; the command
  // is then destroyed unrun, which closes its reply channel.
  bool post(Command command);
  // Stops taking work; what is queued still runs. The thread ends after it.
  void close();

  // Runs `f(Connection&) -> R` on the worker; the reply channel yields its
  // result, or nothing when the worker is gone.
  template <class F>
  auto send(F f) -> WorkerReplyReceiver<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    auto [tx, rx] = make_worker_reply<R>();
    post(Command([f = std::move(f), tx = std::move(tx)](Connection& c) mutable {
      try {
        tx.send(f(c));
      } catch (...) {
        tx.fail(std::current_exception());
      }
    }));
    return std::move(rx);
  }

 private:
  Worker() = default;
  void run(const std::string& path, int open_flags, WorkerReplySender<Result<void, DatabaseError>> opened);

  // How long an idle worker busy-waits for the next command before it
  // sleeps: commands of one caller often come back to back.
  static constexpr std::chrono::microseconds kIdleSpin{50};

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Command> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the mutex
  bool closed_ = false;
  bool idle_ = false;
  std::thread thread_;
};

}  // namespace lumerk
