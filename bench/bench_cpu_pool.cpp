// A bare CPU-pool round trip, as a task on a one-worker runtime awaits it:
// from the hand-off of a job that does nothing to the task's resumption.
// Before each round trip the task either waits (the runtime's worker parks
// with nothing to do, as between two messages) or works on its own thread
// (as a task does between two jobs), for the argument's microseconds; the
// pool's threads are left alone for that long. Run under taskset to see one,
// two or more processors. The counters are the median and the 90th
// percentile in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "bench/busy_threads.h"
#include "bench/smoke.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/runtime.h"

namespace lumerk {
namespace bench_cpu_pool {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  const auto at = static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + at, v.end());
  return v[static_cast<std::size_t>(at)];
}

enum class Gap { Parked, Working };

Awaitable<void> round_trips(benchmark::State* state, Gap gap, std::vector<double>* us) {
  const auto gap_length = std::chrono::microseconds(state->range(0));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto _ : *state) {
    if (gap == Gap::Parked) {
      timer.expires_after(gap_length);
      co_await timer.async_wait(asio::use_awaitable);
    } else {
      const auto until = Clock::now() + gap_length;
      while (Clock::now() < until) {
      }
    }
    const auto start = Clock::now();
    auto job = cpu_pool_run([] { return 0; });
    benchmark::DoNotOptimize(co_await std::move(job));
    const double one = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    us->push_back(one);
    state->SetIterationTime(one / 1e6);
  }
}

void run(benchmark::State& state, Gap gap) {
  Runtime rt(1, 1);
  std::vector<double> us;
  rt.block_on(round_trips(&state, gap, &us));
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p90_us"] = percentile(us, 0.9);
}

// The gaps before each round trip, in microseconds.
void with_gaps(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(bench::iterations(2000))->Unit(benchmark::kMicrosecond);
  for (const int us : {0, 50, 200, 2000}) b->Arg(us);
}

void BM_CpuPoolRoundTripAfterParking(benchmark::State& state) { run(state, Gap::Parked); }
BENCHMARK(BM_CpuPoolRoundTripAfterParking)->Apply(with_gaps);

void BM_CpuPoolRoundTripAfterWorking(benchmark::State& state) { run(state, Gap::Working); }
BENCHMARK(BM_CpuPoolRoundTripAfterWorking)->Apply(with_gaps);

}  // namespace bench_cpu_pool
}  // namespace lumerk

LUMERK_BENCHMARK_MAIN()
