#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/stopped_runtime.h"
#include "lumerk_tools/tools.h"

namespace lumerk::cpu_pool_test {
namespace {

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

// Runs `cpu_pool_run_sized` on a one-thread runtime next to a task that is
// ready to run, and reports where the work ran, whether it yielded, and
// how many jobs the pool counted meanwhile.
struct Observed {
  bool on_caller_thread;
  std::string worker_name;
  bool yielded;
  std::size_t pool_jobs;
};

Observed observe(Runtime& rt, std::size_t size) {
  return rt.block_on([](std::size_t size) -> Awaitable<Observed> {
    bool other_ran = false;
    auto other = spawn("other", [](bool* f) -> Awaitable<void> {
      *f = true;
      co_return;
    }(&other_ran));
    const auto caller = std::this_thread::get_id();
    const std::size_t jobs_before = cpu_pool_jobs_run();
    auto where = co_await cpu_pool_run_sized(size, 1024, 8192,
                                             [] { return std::make_pair(std::this_thread::get_id(), thread_name()); });
    Observed o{where.first == caller, where.second, other_ran, cpu_pool_jobs_run() - jobs_before};
    co_await other.join();
    co_return o;
  }(size));
}

TEST(CpuPool, SizedRunTakesTheDocumentedPath) {
  Runtime rt{1};
  struct Case {
    std::size_t size;
    bool inline_;
    bool yielded;
  } cases[] = {{1023, true, false}, {1024, true, true}, {8191, true, true}, {8192, false, true}};
  for (const auto& c : cases) {
    Observed o = observe(rt, c.size);
    EXPECT_EQ(o.on_caller_thread, c.inline_) << c.size;
    EXPECT_EQ(o.pool_jobs, c.inline_ ? 0u : 1u) << c.size;
    if (c.inline_) EXPECT_EQ(o.yielded, c.yielded) << c.size;
    if (!c.inline_) EXPECT_EQ(o.worker_name.rfind("lumerk-cpu-", 0), 0u) << o.worker_name;
  }
  EXPECT_EQ(cpu_pool_thread_count(), available_concurrency());
}

// The pool starts one thread for each processor the process may run on:
// in a process restricted to two processors (as taskset or a cpuset
// does), two, however many the host has. In a process of its own, where
// the pool has not started yet.
TEST(CpuPoolDeathTest, StartsAThreadForEachProcessorTheProcessMayRunOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(2);
        cpu_set_t two;
        CPU_ZERO(&two);
        std::size_t kept = 0;
        for (int c = 0; c < CPU_SETSIZE && kept < 2; ++c)
          if (CPU_ISSET(c, &set)) {
            CPU_SET(c, &two);
            ++kept;
          }
        if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(3);
        std::atomic<bool> ran{false};
        cpu_pool_execute([&ran] { ran = true; });
        while (!ran) std::this_thread::yield();
        _exit(cpu_pool_thread_count() == kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CpuPool, ManyJobsRunExactlyOnce) {
  Runtime rt{4};
  std::vector<std::atomic<int>> hits(2000);
  rt.block_on([&]() -> Awaitable<void> {
    std::vector<MustJoinHandle<void>> tasks;
    for (int t = 0; t < 20; ++t) {
      tasks.push_back(spawn("submit", [](std::vector<std::atomic<int>>* h, int t) -> Awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          int idx = t * 100 + i;
          int got = co_await cpu_pool_run([h, idx] {
            ++(*h)[idx];
            return idx;
          });
          EXPECT_EQ(got, idx);
        }
      }(&hits, t)));
    }
    for (auto& t : tasks) co_await t.join();
  }());
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

// Hand-offs are not waited for with a sleeping processor: a pool thread
// that has run a job looks for the next one a while before it sleeps, and a
// worker waiting for a result looks for it a while before it parks. Rounds
// whose jobs are queued around the end of either wait (before, at and
// after it, and jobs that outlast the worker's) must all be taken and
// handed back: a lost wake-up would hang a round, so a watchdog ends the
// program instead.
class Watchdog {
 public:
  explicit Watchdog(const char* what)
      : thread_([this, what] {
          std::unique_lock lock(m_);
          if (!cv_.wait_for(lock, std::chrono::minutes(3), [&] { return done_; })) {
            std::fprintf(stderr, "%s\n", what);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(CpuPool, HandOffsAroundTheEndOfEitherSpinAreNeverLost) {
  const Watchdog watchdog("a hand-off was lost: the rounds hang");
  {
    Runtime rt{2, 1};
    rt.block_on([]() -> Awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const int gaps_us[] = {0, 1, 20, 240, 250, 260, 900, 1000, 1100, 3000};
      const int job_us[] = {0, 0, 0, 1500};
      for (int round = 0; round < 600; ++round) {
        timer.expires_after(std::chrono::microseconds(gaps_us[round % 10]));
        co_await timer.async_wait(asio::use_awaitable);
        const auto length = std::chrono::microseconds(job_us[round % 4]);
        const int got = co_await cpu_pool_run([round, length] {
          const auto until = std::chrono::steady_clock::now() + length;
          while (std::chrono::steady_clock::now() < until) {
          }
          return round;
        });
        EXPECT_EQ(got, round);
      }
    }());
  }
}

// A worker waiting for a pool job's result goes on running everything else
// that is ready: a task's timers keep firing while a long job is out.
TEST(CpuPool, AWorkerWaitingForAResultStillRunsOtherTasks) {
  Runtime rt{1, 1};
  rt.block_on([]() -> Awaitable<void> {
    std::atomic<bool> release{false};
    auto job = spawn("job", [](std::atomic<bool>* release) -> Awaitable<void> {
      co_await cpu_pool_run([release] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
      });
    }(&release));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 20; ++i) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Twenty timers ran while the job was still out.
    release = true;
    co_await job.join();
  }());
}

// A task's wait for a pool job ends at once when the task is cancelled
// (with operation_aborted), while the job still runs to its end; the job's
// later hand-back then resumes nothing. A cancellation that races the
// job's end gives exactly one of the two outcomes. Each round's job runs
// until it is released.
TEST(CpuPool, ACancelledWaitGoesOnAtOnceWhileItsJobRunsToItsEnd) {
  // One worker: the task has gone into its wait before the cancellation.
  Runtime rt{1, 1};
  enum class When { WhileTheJobRuns, AsTheJobEnds };
  // The job stops touching both once it has counted its run.
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  for (const When when : {When::WhileTheJobRuns, When::AsTheJobEnds}) {
    int aborted = 0;
    for (int round = 0; round < 100; ++round) {
      release = false;
      ran = 0;
      std::promise<std::pair<std::exception_ptr, int>> ended;
      asio::cancellation_signal cancel;
      asio::co_spawn(
          rt.executor(),
          [](std::atomic<bool>* release, std::atomic<int>* ran) -> Awaitable<int> {
            co_return co_await cpu_pool_run([release, ran] {
              while (!release->load()) std::this_thread::yield();
              return ++*ran;
            });
          }(&release, &ran),
          asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr e, int v) {
            ended.set_value({e, v});
          }));
      auto ending = ended.get_future();
      if (when == When::WhileTheJobRuns) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (when == When::AsTheJobEnds) release = true;
      // Emitted on the task's own executor, as a race emits it; the round's
      // signal must outlive the emit, which may come after the task ended.
      std::promise<void> emitted;
      asio::post(rt.executor(), [&cancel, &emitted] {
        cancel.emit(asio::cancellation_type::all);
        emitted.set_value();
      });
      emitted.get_future().wait();
      ASSERT_EQ(ending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << round;
      const auto [e, value] = ending.get();
      if (e) {
        ++aborted;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& error) {
          EXPECT_EQ(error.code(), asio::error::operation_aborted) << round;
        }
        if (when == When::WhileTheJobRuns) EXPECT_EQ(ran.load(), 0) << "the wait ended with its job, round " << round;
      } else {
        EXPECT_EQ(value, 1) << round;
      }
      release = true;
      for (int i = 0; i < 100000 && ran.load() == 0; ++i) std::this_thread::yield();
      ASSERT_EQ(ran.load(), 1) << round;
    }
    if (when == When::WhileTheJobRuns) EXPECT_EQ(aborted, 100);
  }
}

// A task awaiting work that reads its data in place (PoolWait::ToEnd)
// is not let go by a cancellation while the job runs: it goes on with the
// job's result once the job is done with what it lent.
TEST(CpuPool, ACancelledWaitForWorkOnLentDataEndsWithTheJob) {
  Runtime rt{1, 1};
  std::atomic<bool> release{false};
  std::atomic<bool> job_done{false};
  std::promise<std::pair<std::exception_ptr, int>> ended;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      rt.executor(),
      [](std::atomic<bool>* release, std::atomic<bool>* job_done) -> Awaitable<int> {
        const int lent = 41;
        co_return co_await cpu_pool_run(
            [release, job_done, p = &lent] {
              while (!release->load()) std::this_thread::yield();
              const int read = *p + 1;
              job_done->store(true);
              return read;
            },
            PoolWait::ToEnd);
      }(&release, &job_done),
      asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr e, int v) {
        ended.set_value({e, v});
      }));
  auto ending = ended.get_future();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  asio::post(rt.executor(), [&cancel] { cancel.emit(asio::cancellation_type::all); });
  EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "let go before its job ended";
  release = true;
  ASSERT_EQ(ending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [e, value] = ending.get();
  EXPECT_FALSE(e);
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(job_done.load());
}

// The processors thread `tid` (0: this one) may run on.
std::optional<cpu_set_t> affinity_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return std::nullopt;
  return set;
}

// Starts the pool (once per process) and lets its threads go to sleep.
void start_the_pool_asleep() {
  cpu_pool_execute([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// With more than one processor, a job queued while every pool thread
// sleeps is run by a pool thread woken onto the queueing worker's own
// processor (awake, where another may be halted), and the worker waits
// there. The worker does not stay held: from its first wait with no job
// beside it after the result is back (a timer's here), it may run wherever
// it could before. (The pool thread may stay held to that processor for
// its next wake; a long job is let go, see the next test.)
TEST(CpuPool, AJobForASleepingPoolRunsBesideItsWorkerAndLeavesTheWorkerUnheld) {
  const std::optional<cpu_set_t> process = affinity_of(0);
  ASSERT_TRUE(process);
  if (CPU_COUNT(&*process) < 2) GTEST_SKIP() << "needs two processors";
  // Whatever set the pool started with, its threads go back to it.
  start_the_pool_asleep();
  Runtime rt{1, 1};
  struct Round {
    int worker_cpu = -1;
    int job_cpu = -1;
    pid_t job_thread = 0;
    std::optional<cpu_set_t> job_affinity;
    std::optional<cpu_set_t> worker_affinity_after;
  };
  std::vector<Round> rounds(10);
  rt.block_on([](std::vector<Round>* rounds, cpu_set_t unheld) -> Awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (Round& r : *rounds) {
      // Long enough for every pool thread to have gone to sleep.
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
      r.worker_cpu = sched_getcpu();
      auto job = cpu_pool_run([] {
        const int cpu = sched_getcpu();
        const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
        return std::make_tuple(cpu, tid, affinity_of(0));
      });
      std::tie(r.job_cpu, r.job_thread, r.job_affinity) = co_await std::move(job);
      // The pool thread counts the job as beside the worker until just
      // after its hand-back: a loaded machine may stall it there, so the
      // worker waits a few times if it must.
      for (int waits = 0; waits < 200; ++waits) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        r.worker_affinity_after = affinity_of(0);
        if (r.worker_affinity_after && CPU_EQUAL(&*r.worker_affinity_after, &unheld)) break;
      }
    }
  }(&rounds, *process));
  int beside = 0;
  for (const Round& r : rounds) {
    beside += r.job_cpu == r.worker_cpu ? 1 : 0;
    ASSERT_TRUE(r.job_affinity && r.worker_affinity_after);
    EXPECT_TRUE(CPU_EQUAL(&*r.worker_affinity_after, &*process)) << "the worker is still held";
  }
  // A loaded machine may move a thread between two reads of its processor.
  EXPECT_GE(beside, 5) << "jobs run beside their worker, of " << rounds.size();
}

// A long job beside its waiting worker does not keep the two on one
// processor: once the worker has other work while the job still runs (a
// task's timers here), the pool thread may run anywhere again, so one of
// the two can move to an idle processor.
TEST(CpuPool, ALongJobBesideAWorkerWithOtherWorkIsLetGoToAnyProcessor) {
  const std::optional<cpu_set_t> process = affinity_of(0);
  ASSERT_TRUE(process);
  if (CPU_COUNT(&*process) < 2) GTEST_SKIP() << "needs two processors";
  start_the_pool_asleep();
  Runtime rt{1, 1};
  for (int round = 0; round < 5; ++round) {
    const std::optional<cpu_set_t> job_affinity = rt.block_on([]() -> Awaitable<std::optional<cpu_set_t>> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Every pool thread asleep: the job goes beside this worker.
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
      std::atomic<bool> release{false};
      auto job = spawn("job", [](std::atomic<bool>* release) -> Awaitable<std::optional<cpu_set_t>> {
        co_return co_await cpu_pool_run([release] {
          while (!release->load()) {
          }
          return affinity_of(0);
        });
      }(&release));
      for (int i = 0; i < 5; ++i) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
      release = true;
      co_return co_await job.join();
    }());
    ASSERT_TRUE(job_affinity);
    EXPECT_TRUE(CPU_EQUAL(&*job_affinity, &*process)) << "the long job is still held, round " << round;
  }
}

// Jobs queued one right after another (a task's run of large ciphers) do
// not stay beside their worker: a sleeping thread woken onto the worker's
// processor (held to it alone) for a job that comes right after the pool's
// previous one moves off that processor once it has handed the result
// back, to spin for the next job on another. Pairs of jobs are queued back
// to back until the second of a pair ran held beside its worker; a loaded
// machine may leave the first one's thread awake until the second comes,
// or delay the second past the pool's last hand-back by more than a
// stream's gap, so the check looks at several pairs.
TEST(CpuPool, AThreadWokenBesideItsWorkerForAStreamOfJobsMovesOffItsProcessor) {
  const std::optional<cpu_set_t> process = affinity_of(0);
  ASSERT_TRUE(process);
  if (CPU_COUNT(&*process) < 2) GTEST_SKIP() << "needs two processors";
  start_the_pool_asleep();
  Runtime rt{1, 1};
  struct Job {
    int worker_cpu = -1;
    pid_t job_thread = 0;
    bool held_beside = false;  // the job ran held to its worker's processor alone
  };
  int beside = 0;
  int moved = 0;
  for (int pair = 0; pair < 50 && moved == 0; ++pair) {
    // Every pool thread asleep again (a moved one spins for a while first).
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Job second = rt.block_on([]() -> Awaitable<Job> {
      Job j;
      for (int k = 0; k < 2; ++k) {
        // Long enough for the first job's thread to go back to sleep, well
        // within a stream's gap.
        if (k == 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
        j.worker_cpu = sched_getcpu();
        const int worker_cpu = j.worker_cpu;
        std::tie(j.job_thread, j.held_beside) = co_await cpu_pool_run([worker_cpu] {
          const std::optional<cpu_set_t> held = affinity_of(0);
          const bool alone = held && CPU_COUNT(&*held) == 1 && CPU_ISSET(worker_cpu, &*held);
          return std::make_pair(static_cast<pid_t>(::syscall(SYS_gettid)), alone);
        });
      }
      co_return j;
    }());
    if (!second.held_beside) continue;
    ++beside;
    // The move follows the hand-back: it may come a little after the task went on.
    for (int waits = 0; waits < 100; ++waits) {
      const std::optional<cpu_set_t> now = affinity_of(second.job_thread);
      ASSERT_TRUE(now);
      if (!CPU_ISSET(second.worker_cpu, &*now)) {
        EXPECT_EQ(CPU_COUNT(&*now), CPU_COUNT(&*process) - 1) << "kept off that one processor alone";
        ++moved;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (beside == 0) GTEST_SKIP() << "no second job of a pair ran held beside its worker";
  EXPECT_GE(moved, 1) << "of " << beside << " second jobs held beside their worker, none moved off its processor";
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Nothing spins while nothing is due: once a burst of jobs is over, the
// pool's threads and an idle runtime's workers use next to no processor
// time (a spin that never ended would use about all of the half second).
TEST(CpuPool, AnIdleRuntimeAndPoolUseNextToNoProcessorTime) {
  Runtime rt{2, 1};
  rt.block_on([]() -> Awaitable<void> {
    for (int i = 0; i < 200; ++i) co_await cpu_pool_run([i] { return i; });
  }());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(process_cpu_seconds() - before, 0.05);
}

// In a process of its own: the fault ends one of the process's pool threads
// for good, which on a one-processor machine is its only one, and every
// later test's job would come back disconnected.
TEST(CpuPoolDeathTest, FaultingJobDisconnectsItsWaiterAndEndsOneThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Runtime rt{1};
        rt.block_on([]() -> Awaitable<void> { co_await cpu_pool_run([] {}); }());
        const std::size_t before = cpu_pool_thread_count();
        try {
          rt.block_on(
              []() -> Awaitable<int> { co_return co_await cpu_pool_run([]() -> int { raise_fatal("job broke"); }); }());
          _exit(2);  // no fault
        } catch (const FatalFault& f) {
          if (f.message() != "called `Result::unwrap_or_log()` on an `Err` value: Disconnected") _exit(3);
        }
        for (int i = 0; i < 100 && cpu_pool_thread_count() != before - 1; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        _exit(cpu_pool_thread_count() == before - 1 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A task resumed from the pool can end, and its context with it, while the
// pool thread is still inside the post that resumed it. A Runtime lets that
// post finish first; a plain context is waited for by the task itself. Each
// round tears its context down at once; ASan reports a post into a dead one.
TEST(CpuPool, AContextEndsSafelyRightAfterItsTaskResumes) {
  for (int round = 0; round < 300; ++round) {
    {
      Runtime rt{1, 1};
      EXPECT_EQ(rt.block_on(cpu_pool_run([round] { return round; })), round);
    }
    ASSERT_EQ(cpu_pool_completions_in_flight(), 0u) << "runtime ended mid-post, round " << round;
  }
  for (int round = 0; round < 300; ++round) {
    int got = -1;
    auto io = std::make_unique<asio::io_context>(1);
    asio::co_spawn(
        *io,
        [](int round, int* got) -> Awaitable<void> { *got = co_await cpu_pool_run([round] { return round; }); }(round,
                                                                                                                &got),
        asio::detached);
    io->run();
    io.reset();
    ASSERT_EQ(got, round);
  }
}

// A runtime stopped while one of its tasks still waits on a pool job: the
// job's end posts the task's resumption to the runtime's context.
TEST(CpuPool, ARuntimeEndsOnlyAfterTheJobItsStoppedTaskWaitsOn) {
  EXPECT_TRUE(testing::runtime_ends_after_handed_off_work([](std::function<void()> job) -> Awaitable<void> {
    // The wait is a named local before it is awaited, as every wait on the
    // pool is made.
    auto running = cpu_pool_run([job] {
      job();
      return 0;
    });
    (void)co_await std::move(running);
  })) << "the runtime ended while a stopped task still waited on a pool job";
  while (cpu_pool_completions_in_flight() != 0) std::this_thread::yield();
}

}  // namespace
}  // namespace lumerk::cpu_pool_test
