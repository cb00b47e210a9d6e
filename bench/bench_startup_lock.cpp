// The start-up lock's enter and leave, which every envelope received or
// sent and every RPC operation pays, against the bare shared hold under it
// (the lock's AsyncRwLock try_read and release), from one thread and from
// four at once on the same lock. Items are enter/leave pairs.
#include <benchmark/benchmark.h>

#include "bench/busy_threads.h"

#include "lumerk_tools/async_rw_lock.h"
#include "lumerk_tools/startup_lock.h"

namespace lumerk {
namespace bench_startup_lock {

const StartupLock& started_lock() {
  static const StartupLock* lock = [] {
    auto* l = new StartupLock("bench", "bench");
    auto guard = l->startup();
    std::move(*guard).success();
    return l;
  }();
  return *lock;
}

void BM_StartupLockEnterLeave(benchmark::State& state) {
  const StartupLock& lock = started_lock();
  for (auto _ : state) {
    auto entered = lock.enter();
    benchmark::DoNotOptimize(entered);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StartupLockEnterLeave)->Threads(1)->Threads(4)->UseRealTime();

void BM_RwLockTryReadRelease(benchmark::State& state) {
  static const AsyncRwLock<> lock;
  for (auto _ : state) {
    auto held = lock.try_read();
    benchmark::DoNotOptimize(held);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RwLockTryReadRelease)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace bench_startup_lock
}  // namespace lumerk

LUMERK_BENCHMARK_MAIN()
