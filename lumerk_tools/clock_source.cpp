#include "lumerk_tools/clock_source.h"

#include <atomic>
#include <mutex>

namespace lumerk {
namespace {

class SystemClockSource final : public ClockSource {
 public:
  int64_t wall_us() override {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  }
  int64_t steady_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// Never destroyed: threads the process leaves running (a runtime kept for
// the program's whole life) read the time up to the very end, after static
// destructors have run; a destroyed source would leave them calling through
// the abstract base.
union SystemSourceCell {
  constexpr SystemSourceCell() : source() {}
  ~SystemSourceCell() {}
  SystemClockSource source;
};

constinit SystemSourceCell g_system;
constinit std::atomic<ClockSource*> g_current{&g_system.source};
std::mutex g_mutex;
std::shared_ptr<ClockSource> g_installed;

}  // namespace

ClockSource& clock_source() { return *g_current.load(std::memory_order_acquire); }

std::shared_ptr<ClockSource> set_clock_source(std::shared_ptr<ClockSource> source) {
  std::lock_guard lock(g_mutex);
  g_current.store(source ? source.get() : &g_system.source, std::memory_order_release);
  // The previous source stays alive with its caller, so threads that read it a
  // moment ago are not left with a dangling reference.
  std::swap(g_installed, source);
  return source;
}

}  // namespace lumerk
