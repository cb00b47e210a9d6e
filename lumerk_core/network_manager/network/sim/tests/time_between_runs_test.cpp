// Simulated time while the test thread is between two runs of its cores:
// attached cores keep timers of their own, and on a busy machine the test
// thread can wait milliseconds for a processor between two of its steps.
// Standing still, the clock gives those steps no simulated time, so a
// test's sequence of runs sees the same simulated gaps on any machine;
// running on, it would have jumped from timer to timer meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"

namespace lumerk::sim::time_between_runs_test {
namespace {

using testing::SimCores;
using testing::TimeBetweenRuns;

TEST(SimCoresTime, TheTestThreadsOwnStepsBetweenRunsTakeNoSimulatedTime) {
  struct Row {
    TimeBetweenRuns between_runs;
    bool moves;
  };
  for (const Row row : {Row{TimeBetweenRuns::stands_still, false}, Row{TimeBetweenRuns::runs_on, true}}) {
    SCOPED_TRACE(row.moves ? "runs on" : "stands still");
    SimCores cores(91, testing::kSimStartWallUs, 1, row.between_runs);
    ASSERT_TRUE(cores.add_core() && cores.add_core());
    ASSERT_TRUE(cores.attach_all());
    cores.introduce_all();
    cores.run_for(2'000);

    const Timestamp before = raw_timestamp();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Timestamp after_the_wait = raw_timestamp();
    cores.run_for(100);
    const Timestamp after_a_run = raw_timestamp();

    if (row.moves) {
      // The attached cores' ticks carried the clock ahead during the
      // wait: this world is one a standing clock makes a difference in.
      EXPECT_GT(after_the_wait - before, 1'000'000u) << "moved " << after_the_wait - before << " us";
    } else {
      EXPECT_EQ(after_the_wait, before) << "moved " << after_the_wait - before << " us while no run was under way";
      // A run moves it again, by what the run waits.
      EXPECT_GE(after_a_run - after_the_wait, 100'000u);
      EXPECT_LT(after_a_run - after_the_wait, 1'000'000u);
    }
  }
}

}  // namespace
}  // namespace lumerk::sim::time_between_runs_test
