// The desktop program. For now it places and opens the history database,
// activates the identity that was signed in when it last ran, then starts the network core's runtime and shows that its clock, tasks and
// timers run, and exits.
#include <cstdio>

#include "lumerk_tools/interval.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/database/history_database.h"

int main() {
  using namespace lumerk;
  // The history database is created and migrated before anything else; the
  // program does not start without it.
  auto path = messenger::default_history_database_path();
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().c_str());
    return 1;
  }
  auto state = messenger::init_local_schema(*path);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  std::printf("history database: %s\n", (*state)->database_path.c_str());
  // A failure is logged and start-up goes on; the page's next session
  // request tries again.
  messenger::activate_identity_at_start_up(**state);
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
