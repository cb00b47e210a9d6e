// AsyncMutex lock/unlock against std::mutex and a bare strand post, without
// and with contention. Every benchmark reports items (lock/unlock pairs or
// posted handlers) per second. The contended ones start their threads once,
// before the timed loop, as the AsyncMutex runtime's threads are.
//
// Goal: contended AsyncMutex at most 10x a contended bare strand post, by
// wall time, read from BM_AsyncMutexContendedOverStrandPost: each iteration
// runs one contended round of each (which goes first swaps every
// iteration), so a change of the machine's speed falls on both alike.
#include <benchmark/benchmark.h>

#include "bench/alternating.h"
#include "bench/busy_threads.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lumerk_tools/async_mutex.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {
namespace bench_async_mutex {

constexpr int kThreads = 4;
constexpr int kPerThread = 2000;

void BM_StdMutexUncontended(benchmark::State& state) {
  std::mutex m;
  uint64_t n = 0;
  for (auto _ : state) {
    std::lock_guard lock(m);
    benchmark::DoNotOptimize(++n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMutexUncontended);

Awaitable<void> lock_loop(AsyncMutex<uint64_t>* m, benchmark::State* state) {
  for (auto _ : *state) {
    auto g = co_await m->lock();
    benchmark::DoNotOptimize(++*g);
  }
}

void BM_AsyncMutexUncontended(benchmark::State& state) {
  asio::io_context io(1);
  AsyncMutex<uint64_t> m(uint64_t{0});
  asio::co_spawn(io, lock_loop(&m, &state), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncMutexUncontended);

void BM_StrandPostUncontended(benchmark::State& state) {
  asio::io_context io(1);
  auto strand = asio::make_strand(io);
  uint64_t n = 0;
  for (auto _ : state) {
    asio::post(strand, [&n] { benchmark::DoNotOptimize(++n); });
    io.poll_one();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StrandPostUncontended);

// kThreads threads started once; run(job) has each of them call job() once
// and returns when all have.
class ThreadTeam {
 public:
  ThreadTeam() : start_(kThreads + 1), done_(kThreads + 1) {
    for (int t = 0; t < kThreads; ++t)
      threads_.emplace_back([this] {
        for (;;) {
          start_.arrive_and_wait();
          if (stop_) return;
          job_();
          done_.arrive_and_wait();
        }
      });
  }
  ~ThreadTeam() {
    stop_ = true;  // seen by every thread after the barrier
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  void run(std::function<void()> job) {
    job_ = std::move(job);
    start_.arrive_and_wait();
    done_.arrive_and_wait();
  }

 private:
  std::barrier<> start_;
  std::barrier<> done_;
  std::function<void()> job_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Contended: kThreads workers, kPerThread pairs each, per iteration.
void BM_StdMutexContended(benchmark::State& state) {
  std::mutex m;
  uint64_t n = 0;
  ThreadTeam team;
  for (auto _ : state) {
    team.run([&] {
      for (int i = 0; i < kPerThread; ++i) {
        std::lock_guard lock(m);
        benchmark::DoNotOptimize(++n);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
}
BENCHMARK(BM_StdMutexContended)->UseRealTime();

Awaitable<void> contended_loop(AsyncMutex<uint64_t>* m) {
  for (int i = 0; i < kPerThread; ++i) {
    auto g = co_await m->lock();
    benchmark::DoNotOptimize(++*g);
  }
}

// kThreads tasks on a runtime of kThreads threads, kPerThread lock/unlock
// pairs each; one round() is one contended round.
class ContendedAsyncMutex {
 public:
  void round() {
    rt_.block_on([](AsyncMutex<uint64_t>* m) -> Awaitable<void> {
      std::vector<MustJoinHandle<void>> tasks;
      for (int t = 0; t < kThreads; ++t) tasks.push_back(spawn("bench", contended_loop(m)));
      for (auto& h : tasks) co_await h.join();
    }(&m_));
  }

 private:
  Runtime rt_{kThreads, 1};
  AsyncMutex<uint64_t> m_{uint64_t{0}};
};

// kThreads posters, kPerThread handlers each, onto one strand run by
// kThreads threads; one round() ends when every handler has run.
class ContendedStrandPost {
 public:
  ContendedStrandPost() {
    for (int t = 0; t < kThreads; ++t) runners_.emplace_back([this] { io_.run(); });
  }
  ~ContendedStrandPost() {
    work_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
  }
  ContendedStrandPost(const ContendedStrandPost&) = delete;
  ContendedStrandPost& operator=(const ContendedStrandPost&) = delete;

  void round() {
    std::atomic<int> left{kThreads * kPerThread};
    posters_.run([&] {
      for (int i = 0; i < kPerThread; ++i)
        asio::post(strand_, [&] {
          benchmark::DoNotOptimize(++n_);
          left.fetch_sub(1);
        });
    });
    while (left.load() > 0) std::this_thread::yield();
  }

 private:
  asio::io_context io_{kThreads};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> runners_;
  uint64_t n_ = 0;
  ThreadTeam posters_;
};

void BM_AsyncMutexContended(benchmark::State& state) {
  ContendedAsyncMutex contended;
  for (auto _ : state) contended.round();
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
}
BENCHMARK(BM_AsyncMutexContended)->UseRealTime();

void BM_StrandPostContended(benchmark::State& state) {
  ContendedStrandPost contended;
  for (auto _ : state) contended.round();
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
}
BENCHMARK(BM_StrandPostContended)->UseRealTime();

// The goal's ratio: a round of each in every iteration; "ratio" is the
// median of the iterations' ratios of the AsyncMutex's round over the
// strand's, the "_us" counters a round's median.
void BM_AsyncMutexContendedOverStrandPost(benchmark::State& state) {
  ContendedAsyncMutex mutex;
  ContendedStrandPost strand;
  bench::AlternatingRatio ratio(bench::Timing::wall, 1);
  for (auto _ : state) ratio.iteration([&] { mutex.round(); }, [&] { strand.round(); });
  ratio.report(state, "async_mutex_round", "strand_post_round");
  state.SetItemsProcessed(state.iterations() * 2 * kThreads * kPerThread);
}
BENCHMARK(BM_AsyncMutexContendedOverStrandPost)->UseRealTime();

}  // namespace bench_async_mutex
}  // namespace lumerk

LUMERK_BENCHMARK_MAIN()
