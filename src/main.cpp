// The desktop program. The messenger itself is not there yet: for now the
// program starts the network core's runtime and shows that its clock, tasks
// and timers run, then exits.
#include <cstdio>

#include "lumerk_tools/interval.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"

int main() {
  using namespace lumerk;
  std::puts("tarnwick-messenger: the messenger is not built yet; starting the network core runtime only.");
  Runtime runtime;
  std::printf("runtime: %u worker threads\n", runtime.worker_count());
  runtime.block_on([]() -> Awaitable<void> {
    int ticks = 0;
    auto handle = interval(1000, true, [&ticks]() -> Awaitable<void> {
      std::printf("tick %d at %s\n", ++ticks, format_timestamp_us(raw_timestamp()).c_str());
      co_return;
    });
    co_await lumerk::sleep(2500);
    co_await handle.stop();
  }());
  std::puts("runtime stopped cleanly.");
  return 0;
}
