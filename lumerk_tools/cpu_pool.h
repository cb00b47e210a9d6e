// A process-wide pool of plain threads ("lumerk-cpu-N", one per logical
// processor) for CPU-bound work, separate from the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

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

// How many results pool threads are handing back to their awaiting tasks at
// this moment: each counts from just before it posts the task's resumption
// until that post has returned. A Runtime lets none be left before its
// context goes (see cpu_pool_run).
std::size_t cpu_pool_completions_in_flight();

namespace detail {
// Counts one hand-back for cpu_pool_completions_in_flight while it lives.
class CompletionInFlight {
 public:
  CompletionInFlight();
  ~CompletionInFlight();
  CompletionInFlight(const CompletionInFlight&) = delete;
  CompletionInFlight& operator=(const CompletionInFlight&) = delete;
};

// True on a thread of a Runtime, which outlives the hand-backs in flight.
bool on_runtime_thread();

struct Disconnected {
  std::string debug_text() const { return "Disconnected"; }
};

template <class R>
struct CpuResultSlot {
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  bool closed = false;  // sent, or the sender is gone
  std::optional<ValueSlot<R>> value;
};
}  // namespace detail

// Runs `work` on the pool and awaits its result. A job that faults (or is
// dropped unrun) makes this raise "... Disconnected".
template <class F>
Awaitable<std::invoke_result_t<F>> cpu_pool_run(F work) {
  using R = std::invoke_result_t<F>;
  auto slot = std::make_shared<detail::CpuResultSlot<R>>();
  const OffRuntimeJob in_flight;
  // The sender closes the slot when it goes away, sent or not.
  struct Sender {
    std::shared_ptr<detail::CpuResultSlot<R>> slot;
    ~Sender() {
      if (!slot) return;
      std::lock_guard lock(slot->mutex);
      slot->closed = true;
      const detail::CompletionInFlight posting;
      slot->waiters.notify_all();
    }
  };
  auto sender = std::make_shared<Sender>();
  sender->slot = slot;
  cpu_pool_execute([sender, work = std::move(work)]() mutable {
    auto s = std::move(sender);
    if constexpr (std::is_void_v<R>) {
      work();
      std::lock_guard lock(s->slot->mutex);
      s->slot->value.emplace();
    } else {
      auto v = work();
      std::lock_guard lock(s->slot->mutex);
      s->slot->value.emplace(std::move(v));
    }
  });
  sender.reset();
  co_await slot->waiters.wait([&] { return slot->closed; });
  // The pool thread completes the wait under the slot's lock, and posting
  // the completion still touches the runtime after the waiter may already
  // run: the runtime must not be torn down before that post has returned.
  // A Runtime waits for it itself when it ends, so its tasks go on at once.
  // On any other context taking the lock once more waits until the pool
  // thread is done with it. (Where both share one CPU, the resumed task
  // has usually pre-empted the pool thread inside that post: waiting for
  // it here would cost two more thread switches per job.)
  if (!detail::on_runtime_thread()) {
    std::lock_guard lock(slot->mutex);
  }
  if (!slot->value) {
    Result<void, detail::Disconnected> r = err(detail::Disconnected{});
    unwrap_or_log(std::move(r));
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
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

template <class F>
Awaitable<std::invoke_result_t<F>> cpu_pool_run_sized(std::size_t size, std::size_t inline_limit,
                                                     std::size_t yield_limit, F work) {
  switch (cpu_tier(size, inline_limit, yield_limit)) {
    case CpuTier::Inline:
      co_return work();
    case CpuTier::InlineThenYield:
      co_return co_await run_then_yield(std::move(work));
    case CpuTier::Pool:
      break;
  }
  co_return co_await cpu_pool_run(std::move(work));
}

}  // namespace lumerk
