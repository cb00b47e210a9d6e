#include "lumerk_tools/runtime.h"

#include <sched.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/hand_off_spin.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/tools.h"

namespace lumerk {
namespace {
thread_local Runtime* t_current = nullptr;

std::atomic<std::size_t> g_blocking_posts_refused{0};

unsigned blocking_count(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(8u, 4 * available_concurrency());
}

// Worker threads of every runtime spinning for a hand-back at this moment.
std::atomic<unsigned> g_spinning_workers{0};
// One is enough to take the result at once; more would take processors from
// the pool threads that compute it.
constexpr unsigned kMaxSpinningWorkers = 1;

// A worker with nothing ready to run, while a CPU-pool job is due back,
// polls `ctx` a bounded time before it parks, so the pool thread's
// hand-back finds it awake. True when a handler ran.
bool spin_for_hand_back(asio::io_context& ctx) {
  if (detail::cpu_pool_jobs_pending() == 0 || !detail::hand_off_spin_pays()) return false;
  if (g_spinning_workers.fetch_add(1, std::memory_order_acq_rel) >= kMaxSpinningWorkers) {
    g_spinning_workers.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  struct Leave {
    ~Leave() { g_spinning_workers.fetch_sub(1, std::memory_order_acq_rel); }
  } leave;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + detail::kHandBackSpin;
  auto nudge_at = start + detail::kSpinnerStall;
  for (;;) {
    // Read before the poll, so a hand-back posted after it is seen at once.
    const std::size_t handed_back = detail::cpu_pool_hand_backs();
    if (ctx.poll_one() != 0) return true;
    if (ctx.stopped()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (detail::cpu_pool_jobs_pending() == 0 || now >= until) break;
    if (now >= nudge_at) {
      // The job may still be queued for a spinning thread that lost its processor.
      detail::cpu_pool_nudge();
      nudge_at = now + detail::kSpinnerStall;
    }
    detail::spin_turn_until([handed_back] { return detail::cpu_pool_hand_backs() != handed_back; });
  }
  // The last job may have handed its result back just before it stopped counting.
  return ctx.poll_one() != 0;
}

// A job that has run beside its waiting worker this long (longer than
// most guarded jobs) is let go to another processor when the worker has
// other work.
constexpr std::chrono::microseconds kLongJobBeside{200};

// The processor a worker is held to while it hands CPU-pool jobs to a pool
// thread beside it (see cpu_pool_job_beside): it stays held from one such
// wait to the next, and goes back to the processors it could run on before
// at its first wait with no job beside. A change of affinity is a costly
// system call on a virtual machine (some microseconds, as much as an
// 8 KiB AEAD job's whole hand-off), so a run of jobs beside one worker
// pays for one hold and one release, not for a pair a job.
class WorkerHold {
 public:
  // Held to `cpu` from here on (nothing when it is held there already).
  void hold(int cpu) {
    if (cpu == held_ || cpu < 0 || cpu >= CPU_SETSIZE) return;
    if (held_ < 0 && sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) held_ = cpu;
  }
  // Back to the processors it could run on before it was held.
  void release() {
    if (held_ < 0) return;
    if (sched_setaffinity(0, sizeof before_, &before_) == 0) held_ = -1;
  }

 private:
  cpu_set_t before_;
  int held_ = -1;
};

thread_local WorkerHold t_worker_hold;

// One wait of a worker with nothing ready to run: a spin for a hand-back
// (see above), or a park; one held to the processor a pool thread was woken
// onto while it runs a job there (see cpu_pool_job_beside and WorkerHold).
// Returns run_one's count (0 when the context has stopped), or 1 after a
// spin that ran a handler. An observer is told of the park.
std::size_t wait_for_work(asio::io_context& ctx, RuntimeIdleObserver* observer) {
  const int beside = detail::cpu_pool_jobs_pending() != 0 ? detail::cpu_pool_job_beside(sched_getcpu()) : -1;
  if (beside >= 0) {
    t_worker_hold.hold(beside);
  } else {
    t_worker_hold.release();
    if (spin_for_hand_back(ctx)) return 1;
  }
  const auto parked = beside >= 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  if (observer != nullptr) observer->on_idle();
  const std::size_t ran = ctx.run_one();
  if (observer != nullptr) observer->on_busy();
  // Woken for other work while a long job still runs beside: the two would
  // share the processor they are both held to.
  if (beside >= 0 && std::chrono::steady_clock::now() - parked >= kLongJobBeside &&
      detail::cpu_pool_job_beside(beside) == beside)
    detail::cpu_pool_widen_beside();
  return ran;
}

// A worker's loop: every ready handler, then (see above) a spin or a park.
void run_worker(asio::io_context& ctx) {
  if (!detail::hand_off_spin_pays()) {
    ctx.run();
    return;
  }
  for (;;) {
    while (ctx.poll_one() != 0) {
    }
    if (ctx.stopped()) return;
    if (wait_for_work(ctx, nullptr) == 0) return;
  }
}
}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, std::shared_ptr<RuntimeIdleObserver> idle_observer)
    : ctx_(),
      idle_observer_(std::move(idle_observer)),
      work_(asio::make_work_guard(ctx_)),
      blocking_(blocking_count(blocking_threads)),
      life_(std::make_shared<RuntimeLife>(blocking_)) {
  unsigned n = worker_threads != 0 ? worker_threads : available_concurrency();
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      t_current = this;
      // A fault that escapes a handler ends the process: nothing may continue
      // past a broken invariant.
      if (idle_observer_)
        run_observed();
      else
        run_worker(ctx_);
      t_current = nullptr;
    });
  }
}

void Runtime::run_until_done(Awaitable<void> task) {
  std::promise<void> promise;
  auto future = promise.get_future();
  asio::co_spawn(ctx_, std::move(task), [&promise](std::exception_ptr e) {
    if (e)
      promise.set_exception(e);
    else
      promise.set_value();
  });
  future.get();
}

void Runtime::run_observed() {
  for (;;) {
    while (ctx_.poll_one() != 0) {
    }
    if (ctx_.stopped()) return;
    if (wait_for_work(ctx_, idle_observer_.get()) == 0) return;
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(life_->mutex_);
    life_->running_ = false;
  }
  work_.reset();
  ctx_.stop();
  for (auto& t : workers_) t.join();
  // The join lets the queued jobs end; a job queued after it had begun
  // might never run, so from here on the pool takes none.
  {
    std::lock_guard lock(life_->mutex_);
    life_->blocking_open_ = false;
  }
  blocking_.join();
  // A CPU pool thread may still be inside the post that resumed one of our
  // tasks (its task can end, and this runtime with it, before the post has
  // returned), or a task stopped here may still wait on a pool job, or on a
  // database worker's reply, that will post its completion to this context
  // when it ends: the context stays until every such post is done. Pool
  // jobs are short and never wait; a database command ends within SQLite's
  // busy time-out.
  while (cpu_pool_completions_in_flight() != 0) std::this_thread::yield();
}

Runtime* Runtime::current() { return t_current; }

void RuntimeLife::refuse_blocking_post() {
  const std::size_t refused = g_blocking_posts_refused.fetch_add(1, std::memory_order_relaxed) + 1;
  log::error("lumerk_tools::runtime",
             fmt::format("blocking pool closed: a job handed in after the runtime began to end was refused ({} so far)",
                         refused));
}

std::size_t blocking_posts_refused() { return g_blocking_posts_refused.load(std::memory_order_relaxed); }

Runtime& current_runtime() {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) raise_fatal("there is no reactor running, must be called from the context of the runtime");
  return *rt;
}

Executor current_executor() { return current_runtime().executor(); }

}  // namespace lumerk
