#include "lumerk_tools/cpu_pool.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "lumerk_tools/hand_off_spin.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/tools.h"

namespace lumerk {
namespace {

std::atomic<std::size_t> g_pending{0};

// At most this many pool threads spin for work at once: one is enough to
// take the next job at once, and more would take processors from the
// runtime's workers.
constexpr std::size_t kMaxSpinningThreads = 1;

class CpuPool {
 public:
  CpuPool() {
    // One thread per processor this process may run on.
    uint32_t n = processors_of_this_process();
    if (n < 1) n = 1;
    spin_ = n > 1;
    for (uint32_t i = 0; i < n; ++i) {
      try {
        std::thread t([this, i] { run(static_cast<unsigned>(i)); });
        t.detach();
        ++live_;
      } catch (const std::system_error& e) {
        raise_fatal(std::string("failed to spawn cpu pool thread: ") + e.what());
      }
    }
  }

  void execute(CpuJob job) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (live_ == 0) return;  // dropped unrun: the awaiting task sees Disconnected
      jobs_.push_back(std::move(job));
      g_pending.fetch_add(1, std::memory_order_acq_rel);
      queued_.store(jobs_.size(), std::memory_order_release);
      // A spinning thread takes a job without a wake-up; a sleeping one is
      // woken only for the jobs the spinning ones leave, or when the
      // spinning one is not running (see nudge).
      wake = jobs_.size() > spinning_ || spinner_stalled();
    }
    if (wake) cv_.notify_one();
  }

  // A spinning thread yields its processor on every turn: on a loaded
  // machine it may then wait a whole time slice for it. A job queued
  // meanwhile would wait as long, so a spinner that has not turned for a
  // while is not counted on: a sleeping thread is woken for the job.
  void nudge() {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = !jobs_.empty() && spinner_stalled();
    }
    if (wake) cv_.notify_one();
  }

  std::size_t live() {
    std::lock_guard lock(mutex_);
    return live_;
  }

 private:
  void run(unsigned index) {
    std::string name = "lumerk-cpu-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
      CpuJob job = take();
      try {
        job();
      } catch (...) {
        // A faulting job ends its thread; the pool has one thread fewer.
        job = nullptr;
        g_pending.fetch_sub(1, std::memory_order_acq_rel);
        std::lock_guard lock(mutex_);
        --live_;
        return;
      }
      // The job has handed its result back (its sender went with it).
      job = nullptr;
      g_pending.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  // Under the lock: a thread counts as spinning but has not turned lately.
  bool spinner_stalled() const {
    if (spinning_ == 0) return false;
    const auto turned = std::chrono::steady_clock::duration(spinner_turned_.load(std::memory_order_relaxed));
    return std::chrono::steady_clock::now().time_since_epoch() - turned > detail::kSpinnerStall;
  }

  // The next job: taken at once when one is queued; else, as one of the
  // few spinning threads, looked for a bounded time; else waited for asleep.
  CpuJob take() {
    std::unique_lock lock(mutex_);
    if (jobs_.empty() && spin_ && spinning_ < kMaxSpinningThreads) {
      // Counted and uncounted under the lock, so a job queued while this
      // thread counts as spinning is seen below before it sleeps.
      ++spinning_;
      spinner_turned_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + detail::kPoolThreadSpin;
      for (;;) {
        if (queued_.load(std::memory_order_acquire) != 0) {
          lock.lock();
          if (!jobs_.empty()) break;
          lock.unlock();
        }
        detail::spin_turn();
        const auto now = std::chrono::steady_clock::now();
        spinner_turned_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        if (now >= until) {
          lock.lock();
          break;
        }
      }
      --spinning_;
    }
    cv_.wait(lock, [&] { return !jobs_.empty(); });
    CpuJob job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_release);
    return job;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<CpuJob> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), read without the lock
  std::size_t spinning_ = 0;
  // When a spinning thread last turned (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> spinner_turned_{0};
  std::size_t live_ = 0;
  bool spin_ = false;
};

std::atomic<std::size_t> g_completions{0};

CpuPool* g_pool = nullptr;
std::once_flag g_once;

CpuPool& pool() {
  // Never destroyed: pool threads are never joined and may outlive main.
  std::call_once(g_once, [] { g_pool = new CpuPool(); });
  return *g_pool;
}

}  // namespace

void cpu_pool_execute(CpuJob job) { pool().execute(std::move(job)); }

std::size_t cpu_pool_thread_count() { return g_pool ? g_pool->live() : 0; }

std::size_t cpu_pool_completions_in_flight() { return g_completions.load(std::memory_order_acquire); }

namespace detail {

CompletionInFlight::CompletionInFlight() { g_completions.fetch_add(1, std::memory_order_acq_rel); }

CompletionInFlight::~CompletionInFlight() { g_completions.fetch_sub(1, std::memory_order_acq_rel); }

bool on_runtime_thread() { return Runtime::current() != nullptr; }

bool hand_off_spin_pays() {
  static const bool pays = processors_of_this_process() > 1;
  return pays;
}

void spin_turn() { sched_yield(); }

std::size_t cpu_pool_jobs_pending() { return g_pending.load(std::memory_order_acquire); }

void cpu_pool_nudge() {
  if (g_pool != nullptr) g_pool->nudge();
}

}  // namespace detail

}  // namespace lumerk
