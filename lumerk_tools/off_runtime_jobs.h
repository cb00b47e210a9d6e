// The jobs handed off the runtime's threads (to the blocking pool, the CPU
// pool or a database worker connection) whose awaiting task has not resumed
// yet. A manual clock that jumps by itself (testing/manual_clock.h) holds
// still while any is in flight: simulated time must not outrun real work.
#pragma once

#include <cstddef>

namespace lumerk {

// How many jobs are in flight in the whole process.
std::size_t off_runtime_jobs_in_flight();

// Counts one job from its making until its awaiting task lets go of it
// (resumed, or unwound when cancelled).
class OffRuntimeJob {
 public:
  OffRuntimeJob();
  ~OffRuntimeJob();
  OffRuntimeJob(const OffRuntimeJob&) = delete;
  OffRuntimeJob& operator=(const OffRuntimeJob&) = delete;
};

}  // namespace lumerk
