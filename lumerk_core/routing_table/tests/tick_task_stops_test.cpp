// The ordered stop of tick tasks: each is waited for, a failed run gives
// one warning with its error, and the tasks after it are still stopped.
#include <gtest/gtest.h>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/tick_task_stops.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::tick_task_stops_test {
namespace {

TEST(TickTaskStops, AFailedRunIsOneWarningAndTheRestStillStop) {
  Runtime rt{2};
  log::ScopedCapture capture;
  using Task = TickTask<ErrorReport>;
  Task first = Task::new_tick_task("first", 1);
  Task failing = Task::new_tick_task("failing", 1);
  Task last = Task::new_tick_task("last", 1);
  std::atomic<int> ended{0};
  // Each run lasts until its stop token fires.
  const auto routine = [&ended](bool fail) {
    return [&ended, fail](StopToken stop, Timestamp, Timestamp) -> Awaitable<Result<void, ErrorReport>> {
      auto waiting = stop.wait();
      co_await std::move(waiting);
      ++ended;
      if (fail) co_return err(ErrorReport("the run broke"));
      co_return Result<void, ErrorReport>{};
    };
  };
  first.set_routine(routine(false));
  failing.set_routine(routine(true));
  last.set_routine(routine(false));
  for (Task* t : {&first, &failing, &last}) ASSERT_TRUE(rt.block_on(t->tick()));

  const std::array<TickTaskStop, 3> stops = {{
      {&first, "stopping first", "first not stopped: "},
      {&failing, "stopping failing", "failing not stopped: "},
      {&last, "stopping last", "last not stopped: "},
  }};
  rt.block_on(stop_tick_tasks(stops, "rtab", "key-7"));
  EXPECT_EQ(ended.load(), 3);
  for (Task* t : {&first, &failing, &last}) EXPECT_FALSE(t->is_running()) << t->name();

  std::vector<std::string> lines;
  for (const auto& r : capture->records()) {
    if (r.target != "rtab") continue;
    lines.push_back(r.message);
    ASSERT_NE(r.field(kLogKeyField), nullptr);
    EXPECT_EQ(*r.field(kLogKeyField), "key-7");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"stopping first", "stopping failing",
                                             "failing not stopped: " + ErrorReport("the run broke").to_string(),
                                             "stopping last"}));
  EXPECT_EQ(capture.sink().matching(log::Level::Warn).size(), 1u);
}

}  // namespace
}  // namespace lumerk::tick_task_stops_test
