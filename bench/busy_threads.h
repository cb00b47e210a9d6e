// The main of a benchmark program that can run with every CPU busy:
//   bench_NAME --busy_threads        one spinning thread per CPU
//   bench_NAME --busy_threads=N      N spinning threads
// The threads spin at the benchmark's own priority for the whole run, so the
// figures show what a caller on a fully loaded machine sees. Without the flag
// nothing else runs, so the quiet and loaded figures come from one build.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumerk::bench {

class BusyThreads {
 public:
  explicit BusyThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++n);
      });
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Takes "--busy_threads[=N]" out of the arguments; the number of threads
// asked for (0 without the flag).
inline unsigned take_busy_threads_flag(int& argc, char** argv) {
  constexpr std::string_view kFlag = "--busy_threads";
  unsigned count = 0;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == kFlag) {
      count = std::max(1u, std::thread::hardware_concurrency());
    } else if (arg.starts_with(kFlag) && arg.size() > kFlag.size() && arg[kFlag.size()] == '=') {
      count = static_cast<unsigned>(std::strtoul(argv[i] + kFlag.size() + 1, nullptr, 10));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  argv[argc] = nullptr;
  return count;
}

inline int run_benchmarks(int argc, char** argv) {
  const unsigned busy = take_busy_threads_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("busy_threads", std::to_string(busy));
  {
    BusyThreads threads(busy);
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace lumerk::bench

// Use once per program, in place of linking google-benchmark's own main. The
// test build's one program of every benchmark has its own.
#ifdef LUMERK_BENCH_ONE_PROGRAM
#define LUMERK_BENCHMARK_MAIN()
#else
#define LUMERK_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return ::lumerk::bench::run_benchmarks(argc, argv); }
#endif
