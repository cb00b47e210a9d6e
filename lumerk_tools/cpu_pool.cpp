#include "lumerk_tools/cpu_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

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

// A spinning thread on the processor of a thread that queues a job is only
// waiting for that thread to let go of the processor: it is taken to be
// stalled only after this long, the bound of a busy stretch of handlers.
constexpr std::chrono::microseconds kSameProcessorSpinnerStall{200};

// One pool thread's own wait. A job that no spinning thread takes wakes
// one sleeping thread, and which one matters on a virtual machine: a
// processor that has nothing to run halts, and waking a thread onto a
// halted processor takes hundreds of microseconds, against a few for one
// already running. The queueing thread's own processor is running, and
// the queueing thread is about to wait for the result: the sleeper is
// woken onto that processor (its affinity narrowed to it), so it runs the
// job as soon as the queueing thread waits, as on a machine of one
// processor; a runtime worker then waits for the result without spinning
// and without leaving the processor (see cpu_pool_job_beside). It does not
// spin after such a job, which would only take the processor from the
// worker it shares, unless the job came in a stream: it then moves off that
// processor and spins on another (see move_off).
// A change of affinity is a costly system call on a virtual machine (some
// microseconds with several processors), so it stays narrowed after the
// job: woken onto that processor again, as it mostly is, it needs none; a
// wake onto another processor narrows it there, and one that is not
// steered widens it first. A worker that has more to do while its job
// still runs beside it widens the pool thread, which may then move to an
// idle processor (see cpu_pool_widen_beside).
struct PoolThread {
  std::condition_variable cv;
  bool woken = false;  // under the pool's lock
  pid_t tid = 0;
  int last_cpu = -1;  // where it went to sleep
  // The one processor it is held to, -1 when it may run on all of the
  // pool's. Changed by a waker while it sleeps (taken off the sleepers),
  // or under the pool's lock while it runs a job.
  std::atomic<int> held_to{-1};
  // The one processor it is kept off, -1 when none (see move_off); changed
  // as held_to is.
  std::atomic<int> kept_off{-1};
  // The processor it was woken onto, until it has handed back the job it
  // was woken for (or found none); -1 otherwise.
  std::atomic<int> steered_cpu{-1};
  // Jobs it has taken to run; written by this thread only.
  std::atomic<std::size_t> jobs_run{0};
};

// The pool thread this thread last woke onto its own processor, and that
// processor (the thread may have moved since).
thread_local PoolThread* t_steered_thread = nullptr;
thread_local int t_steered_cpu = -1;

// A plain job of cpu_pool_execute; let go unrun, it is destroyed.
class FunctionJob final : public detail::PoolJob {
 public:
  explicit FunctionJob(CpuJob f) : f_(std::move(f)) {}
  void run() override {
    f_();
    f_ = nullptr;
  }
  void let_go() noexcept override { f_ = nullptr; }

 private:
  CpuJob f_;
};

using Job = std::shared_ptr<detail::PoolJob>;

class CpuPool {
 public:
  CpuPool() {
    // One thread per processor this process may run on.
    uint32_t n = processors_of_this_process();
    if (n < 1) n = 1;
    spin_ = n > 1;
    CPU_ZERO(&allowed_);
    steer_ = spin_ && sched_getaffinity(0, sizeof allowed_, &allowed_) == 0;
    threads_.reserve(n);
    for (uint32_t i = 0; i < n; ++i) threads_.push_back(std::make_unique<PoolThread>());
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

  void execute(Job job) {
    PoolThread* wake = nullptr;
    const int here = sched_getcpu();
    {
      std::unique_lock lock(mutex_);
      if (live_ == 0) {
        // Never to run: the awaiting task sees Disconnected.
        lock.unlock();
        job->let_go();
        return;
      }
      jobs_.push_back(std::move(job));
      g_pending.fetch_add(1, std::memory_order_acq_rel);
      queued_.store(jobs_.size(), std::memory_order_release);
      // A spinning thread takes a job without a wake-up; a sleeping one is
      // woken only for the jobs the spinning ones leave, or when the
      // spinning one is not running (see nudge).
      if (jobs_.size() > spinning_ || spinner_stalled(here)) wake = pick_sleeper(here);
    }
    if (wake != nullptr && wake_up(*wake, here)) {
      t_steered_thread = wake;
      t_steered_cpu = here;
    }
  }

  // A spinning thread yields its processor on every turn: on a loaded
  // machine it may then wait a whole time slice for it. A job queued
  // meanwhile would wait as long, so a spinner that has not turned for a
  // while is not counted on: a sleeping thread is woken for the job.
  void nudge() {
    PoolThread* wake = nullptr;
    const int here = sched_getcpu();
    {
      std::lock_guard lock(mutex_);
      if (!jobs_.empty() && spinner_stalled(here)) wake = pick_sleeper(here);
    }
    if (wake != nullptr) wake_up(*wake, here);
  }

  std::size_t live() {
    std::lock_guard lock(mutex_);
    return live_;
  }

  std::size_t jobs_run() const {
    std::size_t n = 0;
    for (const auto& t : threads_) n += t->jobs_run.load(std::memory_order_acquire);
    return n;
  }

  // Lets the pool thread running this thread's job beside it move to
  // another processor (see PoolThread).
  void widen_beside() {
    PoolThread* t = t_steered_thread;
    if (t == nullptr) return;
    std::lock_guard lock(mutex_);
    // Still running that job: taken by no waker until it sleeps again,
    // which it does under this lock.
    if (t->steered_cpu.load(std::memory_order_acquire) != t_steered_cpu ||
        t->held_to.load(std::memory_order_relaxed) < 0)
      return;
    if (sched_setaffinity(t->tid, sizeof allowed_, &allowed_) == 0) t->held_to.store(-1, std::memory_order_relaxed);
  }

  bool job_beside(int cpu) const {
    if (!steer_ || cpu < 0) return false;
    for (const auto& t : threads_)
      if (t->steered_cpu.load(std::memory_order_acquire) == cpu) return true;
    return false;
  }

  // The processor a pool thread was last woken onto for a job this thread
  // queued, while that job is not handed back; -1 otherwise.
  static int steered_for_this_thread() {
    if (t_steered_thread != nullptr && t_steered_thread->steered_cpu.load(std::memory_order_acquire) == t_steered_cpu)
      return t_steered_cpu;
    t_steered_thread = nullptr;
    return -1;
  }

 private:
  void run(unsigned index) {
    std::string name = "lumerk-cpu-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    PoolThread& me = *threads_[index];
    {
      std::lock_guard lock(mutex_);
      me.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    }
    bool after_steered = false;
    bool moved = false;
    for (;;) {
      Job job = take(me, after_steered, moved);
      const bool in_stream = std::chrono::steady_clock::now().time_since_epoch().count() -
                                 last_done_.load(std::memory_order_relaxed) <
                             std::chrono::steady_clock::duration(detail::kPoolThreadSpin).count();
      // A job it was not woken beside may run anywhere.
      if (me.held_to.load(std::memory_order_relaxed) >= 0 && me.steered_cpu.load(std::memory_order_acquire) < 0 &&
          sched_setaffinity(0, sizeof allowed_, &allowed_) == 0)
        me.held_to.store(-1, std::memory_order_relaxed);
      // Counted before the job hands its result back.
      me.jobs_run.store(me.jobs_run.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      try {
        job->run();
      } catch (...) {
        // A faulting job ends its thread; the pool has one thread fewer.
        job->let_go();
        job = nullptr;
        g_pending.fetch_sub(1, std::memory_order_acq_rel);
        std::lock_guard lock(mutex_);
        --live_;
        return;
      }
      // The job has handed its result back.
      job = nullptr;
      after_steered = me.steered_cpu.exchange(-1, std::memory_order_acq_rel) >= 0;
      last_done_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      moved = after_steered && in_stream && move_off(me);
      if (moved) after_steered = false;
      g_pending.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  // Under the lock: a thread counts as spinning but has not turned lately
  // (see kSameProcessorSpinnerStall for one beside the thread asking).
  bool spinner_stalled(int here) const {
    if (spinning_ == 0) return false;
    const bool beside = here >= 0 && spinner_cpu_.load(std::memory_order_relaxed) == here;
    const std::chrono::steady_clock::duration limit =
        beside ? std::chrono::steady_clock::duration(kSameProcessorSpinnerStall) : detail::kSpinnerStall;
    const auto turned = std::chrono::steady_clock::duration(spinner_turned_.load(std::memory_order_relaxed));
    return std::chrono::steady_clock::now().time_since_epoch() - turned > limit;
  }

  // Under the lock: the sleeping thread to wake for a job queued on
  // processor `here`, taken off the sleepers. One last seen on `here`
  // first, else the one that went to sleep last (its processor has been
  // idle the shortest time); none when every thread is awake.
  PoolThread* pick_sleeper(int here) {
    PoolThread* pick = nullptr;
    for (auto it = sleepers_.rbegin(); it != sleepers_.rend(); ++it) {
      if (pick == nullptr) pick = *it;
      if (here >= 0 && (*it)->last_cpu == here) {
        pick = *it;
        break;
      }
    }
    if (pick == nullptr) return nullptr;
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), pick));
    pick->woken = true;
    // Not beside a job of another thread already held there: two such
    // jobs would share one processor.
    if (can_steer_to(here) && !held_beside(here)) pick->steered_cpu.store(here, std::memory_order_release);
    return pick;
  }

  // Outside the lock: wakes `t`, taken off the sleepers, onto processor
  // `here` when pick_sleeper steered it there, else free to run on any of
  // the pool's (see PoolThread); whether it was steered.
  bool wake_up(PoolThread& t, int here) {
    const bool steer = t.steered_cpu.load(std::memory_order_relaxed) == here && can_steer_to(here);
    bool steered = false;
    const int held = t.held_to.load(std::memory_order_relaxed);
    if (steer && held == here) {
      steered = true;
    } else if (steer) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(here, &one);
      steered = sched_setaffinity(t.tid, sizeof one, &one) == 0;
      if (steered) {
        t.held_to.store(here, std::memory_order_relaxed);
        t.kept_off.store(-1, std::memory_order_relaxed);
      }
    }
    if (!steered) {
      t.steered_cpu.store(-1, std::memory_order_release);
      if ((t.held_to.load(std::memory_order_relaxed) >= 0 || t.kept_off.load(std::memory_order_relaxed) >= 0) &&
          sched_setaffinity(t.tid, sizeof allowed_, &allowed_) == 0) {
        t.held_to.store(-1, std::memory_order_relaxed);
        t.kept_off.store(-1, std::memory_order_relaxed);
      }
    }
    t.cv.notify_one();
    return steered;
  }

  // After a job run beside its waker that came within kPoolThreadSpin of
  // the pool's previous one (jobs coming in a stream, as a task's run of
  // large ciphers): the thread moves off the processor it shares with the
  // waker to the pool's others and spins there for the next job, which it
  // then takes without a wake-up, the waker waiting awake on its own
  // processor. Beside the waker each job of the stream would cost a wake-up
  // and two thread switches (some microseconds each on a virtual machine,
  // more than an 8 KiB AEAD job's work); the processor it moves to is kept
  // awake by the spin, and a spinner that loses it is caught as stalled
  // (see spinner_stalled). Whether it moved.
  bool move_off(PoolThread& me) {
    const int cpu = me.held_to.load(std::memory_order_relaxed);
    if (cpu < 0) return false;
    cpu_set_t others = allowed_;
    CPU_CLR(cpu, &others);
    if (CPU_COUNT(&others) == 0) return false;
    std::lock_guard lock(mutex_);
    if (sched_setaffinity(0, sizeof others, &others) != 0) return false;
    me.held_to.store(-1, std::memory_order_relaxed);
    me.kept_off.store(cpu, std::memory_order_relaxed);
    return true;
  }

  // Under the lock: whether a pool thread held to `cpu` runs a job there.
  bool held_beside(int cpu) const {
    for (const auto& t : threads_)
      if (t->steered_cpu.load(std::memory_order_acquire) == cpu && t->held_to.load(std::memory_order_relaxed) == cpu)
        return true;
    return false;
  }

  bool can_steer_to(int cpu) const { return steer_ && cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed_); }

  // The next job: taken at once when one is queued; else, as one of the
  // few spinning threads, looked for a bounded time; else waited for asleep.
  // A thread that ran a job on the processor it was woken onto does not
  // spin after it (see PoolThread).
  Job take(PoolThread& me, bool after_steered, bool moved) {
    std::unique_lock lock(mutex_);
    bool may_spin = !after_steered;
    while (jobs_.empty()) {
      // One moved off its waker's processor spins beside a spinning thread
      // too: that one may be spinning on the waker's very processor.
      if (may_spin && spin_ && spinning_ < kMaxSpinningThreads + (moved ? 1 : 0)) {
        spin(lock);
        may_spin = false;
        continue;
      }
      me.last_cpu = sched_getcpu();
      sleepers_.push_back(&me);
      me.cv.wait(lock, [&] { return me.woken; });
      me.woken = false;
      // Woken for a job another thread took: nothing is due beside the waker.
      may_spin = me.steered_cpu.load(std::memory_order_acquire) < 0;
      if (jobs_.empty()) me.steered_cpu.store(-1, std::memory_order_release);
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_release);
    return job;
  }

  // Looks for a job a bounded time as the one spinning thread, with `lock`
  // held on entry and on return.
  void spin(std::unique_lock<std::mutex>& lock) {
    // Counted and uncounted under the lock, so a job queued while this
    // thread counts as spinning is seen before it sleeps.
    ++spinning_;
    spinner_cpu_.store(sched_getcpu(), std::memory_order_relaxed);
    spinner_turned_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + detail::kPoolThreadSpin;
    for (;;) {
      if (queued_.load(std::memory_order_acquire) != 0) {
        lock.lock();
        if (!jobs_.empty()) break;
        lock.unlock();
      }
      detail::spin_turn_until([this] { return queued_.load(std::memory_order_acquire) != 0; });
      const auto now = std::chrono::steady_clock::now();
      spinner_cpu_.store(sched_getcpu(), std::memory_order_relaxed);
      spinner_turned_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      if (now >= until) {
        lock.lock();
        break;
      }
    }
    --spinning_;
  }

  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), read without the lock
  std::vector<std::unique_ptr<PoolThread>> threads_;
  std::vector<PoolThread*> sleepers_;  // in the order they went to sleep
  std::size_t spinning_ = 0;
  // When the last job's result was handed back (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> last_done_{0};
  // When a spinning thread last turned (steady clock ticks), and where.
  std::atomic<std::chrono::steady_clock::rep> spinner_turned_{0};
  std::atomic<int> spinner_cpu_{-1};
  std::size_t live_ = 0;
  bool spin_ = false;
  // Whether sleepers are woken onto the waking thread's processor, and the
  // processors the pool's threads may run on otherwise.
  bool steer_ = false;
  cpu_set_t allowed_;
};

std::atomic<std::size_t> g_completions{0};
std::atomic<std::size_t> g_hand_backs{0};

CpuPool* g_pool = nullptr;
std::once_flag g_once;

CpuPool& pool() {
  // Never destroyed: pool threads are never joined and may outlive main.
  std::call_once(g_once, [] { g_pool = new CpuPool(); });
  return *g_pool;
}

}  // namespace

void cpu_pool_execute(CpuJob job) { pool().execute(std::make_shared<FunctionJob>(std::move(job))); }

std::size_t cpu_pool_thread_count() { return g_pool ? g_pool->live() : 0; }

std::size_t cpu_pool_jobs_run() { return g_pool ? g_pool->jobs_run() : 0; }

std::size_t cpu_pool_completions_in_flight() { return g_completions.load(std::memory_order_acquire); }

namespace detail {

void cpu_pool_submit(std::shared_ptr<PoolJob> job) { pool().execute(std::move(job)); }

CompletionInFlight::CompletionInFlight() { g_completions.fetch_add(1, std::memory_order_acq_rel); }

CompletionInFlight::~CompletionInFlight() {
  g_hand_backs.fetch_add(1, std::memory_order_acq_rel);
  g_completions.fetch_sub(1, std::memory_order_acq_rel);
}

void completion_awaited() { g_completions.fetch_add(1, std::memory_order_acq_rel); }

void completion_settled() { g_completions.fetch_sub(1, std::memory_order_acq_rel); }

std::size_t cpu_pool_hand_backs() { return g_hand_backs.load(std::memory_order_acquire); }

bool on_runtime_thread() { return Runtime::current() != nullptr; }

bool hand_off_spin_pays() {
  static const bool pays = processors_of_this_process() > 1;
  return pays;
}

void spin_turn() { sched_yield(); }

std::size_t cpu_pool_jobs_pending() { return g_pending.load(std::memory_order_acquire); }

void cpu_pool_widen_beside() {
  if (g_pool != nullptr) g_pool->widen_beside();
}

void cpu_pool_nudge() {
  if (g_pool != nullptr) g_pool->nudge();
}

int cpu_pool_job_beside(int cpu) {
  if (g_pool == nullptr) return -1;
  const int mine = CpuPool::steered_for_this_thread();
  if (mine >= 0) return mine;
  return g_pool->job_beside(cpu) ? cpu : -1;
}

}  // namespace detail

}  // namespace lumerk
