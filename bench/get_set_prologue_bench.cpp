// The admission of a network value operation, uncontended and with both
// estimates (a limit permit and units of both byte budgets, as the storage
// manager's get_set_prologue takes them with the default RPC time-out),
// against one bare AsyncSemaphore acquire and release. Both loops run in
// one task on a one-thread io_context and report admissions per second.
#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <limits>

#include "lumerk_core/storage_manager/get_set_prologue.h"
#include "lumerk_tools/async_semaphore.h"
#include "lumerk_tools/async_weighted_semaphore.h"

namespace lumerk {
namespace get_set_prologue_bench {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

Awaitable<void> bare_loop(const AsyncSemaphore* sem, benchmark::State* state) {
  for (auto _ : *state) {
    AsyncSemaphorePermit p = co_await sem->acquire();
    benchmark::DoNotOptimize(&p);
  }
}

void BM_BareSemaphoreAcquireRelease(benchmark::State& state) {
  asio::io_context io(1);
  AsyncSemaphore sem(16);
  asio::co_spawn(io, bare_loop(&sem, &state), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSemaphoreAcquireRelease);

struct Budgets {
  AsyncSemaphore limit{16};
  AsyncWeightedSemaphore upload{kUnlimited};
  AsyncWeightedSemaphore download{kUnlimited};
};

Awaitable<void> admission_loop(const Budgets* b, benchmark::State* state) {
  for (auto _ : *state) {
    GetSetAdmission a = co_await take_get_set_admission(b->limit, b->upload, b->download, 5000, 6000, 5 * 32768);
    benchmark::DoNotOptimize(&a);
  }
}

void BM_GetSetAdmissionBothEstimates(benchmark::State& state) {
  asio::io_context io(1);
  Budgets budgets;
  asio::co_spawn(io, admission_loop(&budgets, &state), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSetAdmissionBothEstimates);

}  // namespace get_set_prologue_bench
}  // namespace lumerk
