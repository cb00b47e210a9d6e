// CPU-pool work that reads data its awaiting task lends it in place (a
// span of the task's own bytes, say) instead of a copy the job owns: the
// task waits for the job's end even when it is cancelled meanwhile, so
// what it lent outlives the job. Otherwise as cpu_pool_run and
// cpu_pool_run_sized (cpu_pool.h).
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>

#include "lumerk_tools/cpu_pool.h"

namespace lumerk {

template <class F>
Awaitable<std::invoke_result_t<F>> cpu_pool_run_to_end(F work) {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<detail::CpuRun<F>>(std::move(work));
  const OffRuntimeJob in_flight;
  detail::cpu_pool_submit(job);
  if (!job->handed_back()) {
    // No cancellation slot: the wait ends only with the job.
    auto waiting = job->wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await std::move(waiting);
    // As in cpu_pool_run: off a Runtime, the pool thread's post must have
    // returned before this task may go on.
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

// Placed by `size` as cpu_pool_run_sized places its work; not a coroutine
// of its own.
template <class F>
Awaitable<std::invoke_result_t<F>> cpu_pool_run_sized_to_end(std::size_t size, std::size_t inline_limit,
                                                            std::size_t yield_limit, F work) {
  if (cpu_tier(size, inline_limit, yield_limit) == CpuTier::Pool) return cpu_pool_run_to_end(std::move(work));
  return cpu_pool_run_sized(size, inline_limit, yield_limit, std::move(work));
}

}  // namespace lumerk
