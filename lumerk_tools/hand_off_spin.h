// How a thread waits for a hand-off from another thread (a job for a CPU
// pool thread, its result for the runtime's worker) without waiting for a
// sleeping processor. On a virtual machine a thread parked on an idle
// processor takes hundreds of microseconds to wake, against a few for one
// that is still running: a thread that expects a hand-off soon spins a
// bounded time before it parks, so the hand-off finds it awake. Only where
// the process may run on more than one processor; on one, the thread it
// waits for needs that very processor, and spinning would only delay it.
// Nothing spins while nothing is due, so an idle process costs nothing.
#pragma once

#include <chrono>
#include <cstddef>

namespace lumerk::detail {

// Whether spinning for a hand-off can pay: more than one processor.
bool hand_off_spin_pays();

// CPU-pool jobs queued or running: each counts from its queueing until its
// result has been handed back (the resumption of its awaiting task posted).
std::size_t cpu_pool_jobs_pending();

// How long a pool thread that has run a job looks for the next one before
// it sleeps, and how long a runtime worker with nothing else to run looks
// for a pending job's result before it parks.
inline constexpr std::chrono::microseconds kPoolThreadSpin{250};
inline constexpr std::chrono::microseconds kHandBackSpin{1000};

// A spinning pool thread that has not turned for this long is taken to be
// off its processor: a job queued then wakes a sleeping thread as well.
inline constexpr std::chrono::microseconds kSpinnerStall{20};

// Wakes a sleeping pool thread for a queued job when the spinning one is
// off its processor. A worker waiting for a result calls it as it spins.
void cpu_pool_nudge();

// The processor a pool thread was woken onto for a job whose result is not
// handed back yet: the one it was woken onto for a job the calling thread
// queued (which may have moved off it since), else `cpu` when one was
// woken onto it for another thread's job; -1 when neither. A worker
// waiting for such a job neither spins, which would take the processor
// from that thread, nor parks free to be woken elsewhere (onto a halted
// processor): it parks held to that processor.
int cpu_pool_job_beside(int cpu);

// Lets the pool thread that runs the calling thread's job beside it (see
// cpu_pool_job_beside) move to another processor: the caller has other
// work on that processor while the job is out.
void cpu_pool_widen_beside();

// One turn of a spin loop: it yields the processor, so a thread woken
// onto it (the very one the spinner waits for, or a neighbour) runs at once
// instead of after the spinner's time slice; with nothing else to run it
// returns at once. (A spin that keeps its processor for a whole time
// slice made every hand-off slower on a loaded virtual machine.)
void spin_turn();

// How long a spin turn looks for what it waits for before it yields. A
// yield is a system call of about a microsecond on a virtual machine, and
// what the spinner waits for mostly lands inside one: looked for between
// two yields it is seen later by half a yield on average, a sizeable part
// of an 8 KiB AEAD job's hand-off and of its hand-back. A thread woken onto
// the spinner's processor waits at most this long.
inline constexpr std::chrono::nanoseconds kSpinTurnHold{1500};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One turn of a spin loop that waits for `due()`: it looks for it on its
// processor for kSpinTurnHold, then yields (see spin_turn). True when it
// came within the turn's hold.
template <class Due>
bool spin_turn_until(Due&& due) {
  const auto until = std::chrono::steady_clock::now() + kSpinTurnHold;
  for (;;) {
    if (due()) return true;
    cpu_relax();
    if (std::chrono::steady_clock::now() >= until) break;
  }
  spin_turn();
  return false;
}

// How many CPU-pool results have been handed back so far, in the whole
// process: counted once a result's post to its awaiting task has returned,
// so a worker that sees the count move finds that task ready to run.
std::size_t cpu_pool_hand_backs();

}  // namespace lumerk::detail
