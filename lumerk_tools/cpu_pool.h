// A process-wide pool of plain threads ("lumerk-cpu-N", one per logical
// processor) for CPU-bound work, separate from the runtime's blocking pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/append.hpp>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/off_runtime_jobs.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

using CpuJob = std::function<void()>;

// Queues `job`; it runs later on some pool thread. Starts the pool on first use.
void cpu_pool_execute(CpuJob job);

// Number of live pool threads (0 before the first use).
std::size_t cpu_pool_thread_count();

// How many results pool threads are handing back, or will hand back, to
// their awaiting tasks at this moment: each counts from when its task
// starts to wait (or from just before the post, for a result that came
// first) until the post of the task's resumption has returned. A Runtime lets none be left before its
// context goes (see cpu_pool_run).
std::size_t cpu_pool_completions_in_flight();

// How many jobs pool threads have taken to run so far, in the whole
// process. A pool thread counts a job before it runs it, so a task that has
// its result back sees it counted: tests tell work that ran on the pool by
// it.
std::size_t cpu_pool_jobs_run();

// How a task awaiting pool work takes its own cancellation.
enum class PoolWait : uint8_t {
  // The wait ends at once with "operation aborted" (the job still runs):
  // the job must own what it reads.
  Cancellable,
  // The wait ends only with the job: the job may read what the awaiting
  // task lends it in place (a span of the task's own bytes, say), which
  // then outlives the job.
  ToEnd,
};

namespace detail {
// Counts one hand-back for cpu_pool_completions_in_flight while it lives.
class CompletionInFlight {
 public:
  CompletionInFlight();
  ~CompletionInFlight();
  CompletionInFlight(const CompletionInFlight&) = delete;
  CompletionInFlight& operator=(const CompletionInFlight&) = delete;
};

// A task waits on a job until its completion has been posted: counted for
// cpu_pool_completions_in_flight too, so a Runtime that stops meanwhile
// keeps its context until the job's post to it has returned.
void completion_awaited();
void completion_settled();

// True on a thread of a Runtime, which outlives the hand-backs in flight.
bool on_runtime_thread();

struct Disconnected {
  std::string debug_text() const { return "Disconnected"; }
};

// One job for the pool: run once by a pool thread, or let go unrun.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  // Runs the work and hands its result back. A fault escapes to the pool
  // thread, which then lets the job go.
  virtual void run() = 0;
  // Hands back no result (the job never ran, or faulted); nothing once a
  // result is back.
  virtual void let_go() noexcept = 0;
};

// Queues `job` for a pool thread; a job the pool will never run is let go
// at once. Starts the pool on first use.
void cpu_pool_submit(std::shared_ptr<PoolJob> job);

// The one task awaiting a CPU-pool job: its completion handler, kept in
// the job itself (no allocation, no queue), and handed back once by
// whichever comes first, the job's end or the task's cancellation.
class SingleWaiter {
 public:
  SingleWaiter() = default;
  SingleWaiter(const SingleWaiter&) = delete;
  SingleWaiter& operator=(const SingleWaiter&) = delete;
  ~SingleWaiter() {
    if (destroy_ != nullptr) destroy_(storage_);
  }

  template <class H>
  void store(H handler) {
    static_assert(sizeof(H) <= kStorage && alignof(H) <= alignof(std::max_align_t),
                  "the awaiting task's handler fits the job's slot");
    new (storage_) H(std::move(handler));
    complete_ = [](void* p, error_code ec) {
      H* stored = static_cast<H*>(p);
      H h(std::move(*stored));
      stored->~H();
      // Posted, never run here: the pool thread must not run the task.
      asio::post(asio::append(std::move(h), ec));
    };
    destroy_ = [](void* p) { static_cast<H*>(p)->~H(); };
  }

  // Posts the stored handler's completion with `ec` and forgets it.
  void complete(error_code ec) {
    auto complete = complete_;
    complete_ = nullptr;
    destroy_ = nullptr;
    complete(storage_, ec);
  }

 private:
  static constexpr std::size_t kStorage = 4 * sizeof(void*);
  alignas(std::max_align_t) unsigned char storage_[kStorage];
  void (*complete_)(void*, error_code) = nullptr;
  void (*destroy_)(void*) = nullptr;
};

// The work of one cpu_pool_run and the slot its result comes back in, in
// one allocation the awaiting task and the pool share. One task awaits it:
// its stage says who hands that task its completion (see SingleWaiter).
template <class F>
class CpuRun final : public PoolJob {
 public:
  using R = std::invoke_result_t<F>;

  explicit CpuRun(F work) : work_(std::in_place, std::move(work)) {}

  // The work, and what it holds, goes once its result is back: freeing its
  // buffers on the pool thread before that delayed the hand-back by some
  // microseconds (an 8 KiB AEAD job took a third longer on one processor).
  void run() override {
    if constexpr (std::is_void_v<R>) {
      (*work_)();
      ValueSlot<R> v;
      hand_back(&v);
    } else {
      ValueSlot<R> v = (*work_)();
      hand_back(&v);
    }
    work_.reset();
  }

  void let_go() noexcept override {
    hand_back(nullptr);
    work_.reset();
  }

  // The result is back (or none will come): read without a wait.
  bool handed_back() const { return stage_.load(std::memory_order_acquire) == Stage::Done; }

  // Once a posted completion has resumed the task: whether the pool thread
  // has returned from that post.
  bool posted() const { return posted_.load(std::memory_order_acquire); }

  // Completes when the result is back; when `how` is Cancellable, with
  // operation_aborted at once if the awaiting task is cancelled first (the
  // job still runs).
  template <class Token = const asio::use_awaitable_t<>&>
  auto wait(PoolWait how, Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, how](auto handler) {
          asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
          waiter_.store(std::move(handler));
          // Cleared by the handler's own completion, before the task (and
          // its hold on this job) can go on.
          if (how == PoolWait::Cancellable && slot.is_connected())
            slot.assign([this](asio::cancellation_type) { abandon(); });
          Stage expected = Stage::Running;
          completion_awaited();
          if (!stage_.compare_exchange_strong(expected, Stage::Waiting, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            completion_settled();
            waiter_.complete(error_code{});  // handed back meanwhile
          }
        },
        token);
  }

  // The value handed back; empty when none came.
  std::optional<ValueSlot<R>> value;

 private:
  enum class Stage : uint8_t {
    Running,    // no task waits yet, no result is back
    Waiting,    // the task waits in waiter_
    Done,       // the result is back (or none will come)
    Abandoned,  // the task was cancelled before the result came back
  };

  // Stores the result (none for a null `v`) and resumes a waiting task.
  void hand_back(ValueSlot<R>* v) {
    if (handed_) return;
    handed_ = true;
    if (v != nullptr) value.emplace(std::move(*v));
    const CompletionInFlight posting;
    if (stage_.exchange(Stage::Done, std::memory_order_acq_rel) == Stage::Waiting) {
      waiter_.complete(error_code{});
      completion_settled();
    }
    posted_.store(true, std::memory_order_release);
  }

  void abandon() {
    Stage expected = Stage::Waiting;
    if (stage_.compare_exchange_strong(expected, Stage::Abandoned, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      waiter_.complete(asio::error::operation_aborted);
      completion_settled();
    }
  }

  std::optional<F> work_;
  bool handed_ = false;  // the pool thread's own
  std::atomic<Stage> stage_{Stage::Running};
  std::atomic<bool> posted_{false};
  SingleWaiter waiter_;
};

template <class F>
Awaitable<std::invoke_result_t<F>> run_inline(F work) {
  co_return work();
}
}  // namespace detail

// Runs `work` on the pool and awaits its result, taking a cancellation as
// `how` says. A job that faults (or is dropped unrun) makes this raise
// "... Disconnected".
template <class F>
Awaitable<std::invoke_result_t<F>> cpu_pool_run(F work, PoolWait how = PoolWait::Cancellable) {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<detail::CpuRun<F>>(std::move(work));
  const OffRuntimeJob in_flight;
  detail::cpu_pool_submit(job);
  // A job already handed back (where task and pool thread share a
  // processor, the woken pool thread has usually run it before this task
  // goes on) is taken at once, without a turn of the runtime: nothing was
  // posted for it. Its value was stored before it counted as handed back.
  if (!job->handed_back()) {
    auto waiting = job->wait(how);
    co_await std::move(waiting);
    // Posting the completion still touches the runtime after the task may
    // already run: the runtime must not be torn down before that post has
    // returned. A Runtime waits for it itself when it ends, so its tasks go
    // on at once; on any other context this task waits until the pool
    // thread is done with it. (Where both share one CPU, the resumed task
    // has usually pre-empted the pool thread inside that post: waiting for
    // it here would cost two more thread switches per job.)
    if (!detail::on_runtime_thread()) {
      while (!job->posted()) std::this_thread::yield();
    }
  }
  if (!job->value) {
    Result<void, detail::Disconnected> r = err(detail::Disconnected{});
    unwrap_or_log(std::move(r));
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

// Runs `work` on the calling task, then yields once.
template <class F>
Awaitable<std::invoke_result_t<F>> run_then_yield(F work) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    work();
    auto yielding = yield_now();
    co_await std::move(yielding);
  } else {
    R r = work();
    auto yielding = yield_now();
    co_await std::move(yielding);
    co_return r;
  }
}

enum class CpuTier { Inline, InlineThenYield, Pool };

// Where work of `size` goes: below `inline_limit` inline, below `yield_limit`
// inline and then one yield, otherwise the pool.
constexpr CpuTier cpu_tier(std::size_t size, std::size_t inline_limit, std::size_t yield_limit) {
  if (size < inline_limit) return CpuTier::Inline;
  if (size < yield_limit) return CpuTier::InlineThenYield;
  return CpuTier::Pool;
}

// Not a coroutine of its own: it hands back the chosen tier's awaitable,
// which starts when awaited. `how` is the pool tier's (work placed inline
// ends before its task can be cancelled).
template <class F>
Awaitable<std::invoke_result_t<F>> cpu_pool_run_sized(std::size_t size, std::size_t inline_limit,
                                                      std::size_t yield_limit, F work,
                                                      PoolWait how = PoolWait::Cancellable) {
  switch (cpu_tier(size, inline_limit, yield_limit)) {
    case CpuTier::Inline: return detail::run_inline(std::move(work));
    case CpuTier::InlineThenYield: return run_then_yield(std::move(work));
    case CpuTier::Pool: break;
  }
  return cpu_pool_run(std::move(work), how);
}

}  // namespace lumerk
