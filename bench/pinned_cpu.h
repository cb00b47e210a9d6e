// Pins the process to one CPU before a benchmark's runtime and CPU pool
// start their threads, which inherit the mask: the one it starts on, or
// LUMERK_BENCH_CPU=N; LUMERK_BENCH_CPU=all leaves it free.
#pragma once

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench_pinned {

struct Pinned {
  Pinned() {
    const char* env = std::getenv("LUMERK_BENCH_CPU");
    if (env != nullptr && std::strcmp(env, "all") == 0) return;
    const int cpu = env != nullptr ? std::atoi(env) : sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  }
};

}  // namespace bench_pinned
