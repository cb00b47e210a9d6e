#include "lumerk_tools/cpu_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/tools.h"

namespace lumerk {
namespace {

class CpuPool {
 public:
  CpuPool() {
    // One thread per processor this process may run on.
    uint32_t n = processors_of_this_process();
    if (n < 1) n = 1;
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
    {
      std::lock_guard lock(mutex_);
      if (live_ == 0) return;  // dropped unrun: the awaiting task sees Disconnected
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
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
      CpuJob job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        // A faulting job ends its thread; the pool has one thread fewer.
        job = nullptr;
        std::lock_guard lock(mutex_);
        --live_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<CpuJob> jobs_;
  std::size_t live_ = 0;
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

}  // namespace detail

}  // namespace lumerk
