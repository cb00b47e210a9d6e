// The smoke run CI makes of every benchmark: each runs once
// (--benchmark_min_time=0 with LUMERK_BENCH_SMOKE set), to show that it still
// builds and runs, never to measure. A benchmark with a fixed iteration count
// takes it through iterations(), which is one in a smoke run, and one whose
// setup alone would take long there takes its size through
// full_or_smoke().
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace lumerk::bench {

inline bool smoke_run() { return std::getenv("LUMERK_BENCH_SMOKE") != nullptr; }

inline benchmark::IterationCount iterations(benchmark::IterationCount n) { return smoke_run() ? 1 : n; }

template <class T>
T full_or_smoke(T full, T smoke) {
  return smoke_run() ? smoke : full;
}

}  // namespace lumerk::bench
