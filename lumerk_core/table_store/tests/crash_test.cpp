// A writer process killed with SIGKILL while it commits transactions: on the
// next start every committed transaction reads back whole, and no
// transaction is there in part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/testing/killed_child.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::crash_test {
namespace {

using namespace tstest;

constexpr int kRowsPerBatch = 200;
constexpr uint64_t kAcksBeforeKill = 12;

TEST(TableStoreCrash, KilledWriterLeavesWholeTransactionsOnly) {
  Runtime rt{2, 2};
  testing::TempDir dir;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path root = dir.path() / std::to_string(round);
    // The writer under `root`, killed once it has reported kAcksBeforeKill
    // commits.
    auto last = ::lumerk::testing::run_batch_writer_and_kill(
        ::lumerk::testing::program_beside_this_one("table_store_crash_writer").string(),
        {root.string(), std::to_string(kRowsPerBatch)}, kAcksBeforeKill, std::chrono::seconds(60));
    ASSERT_TRUE(last) << "the writer reported no commit";

    Core core(rt, test_config(root));
    ASSERT_TRUE(core.start());
    auto table = core.open("crash", 2);
    ASSERT_TRUE(table) << table.error().to_string();
    auto markers = rt.block_on(table->get_keys(1));
    auto rows = rt.block_on(table->get_keys(0));
    ASSERT_TRUE(markers && rows);

    std::vector<std::string> marker_keys, row_keys;
    for (const auto& m : *markers) marker_keys.push_back(str(m));
    for (const auto& r : *rows) row_keys.push_back(str(r));
    // Every commit whole or absent, and the last reported one's rows with
    // their values.
    ::lumerk::testing::expect_whole_batches(marker_keys, row_keys, *last, kRowsPerBatch, "commit");
    if (HasFatalFailure()) return;
    const std::string probe = std::to_string(*last) + "/" + std::to_string(kRowsPerBatch - 1);
    EXPECT_EQ(str(rt.block_on(table->load(0, b(probe))).value().value()), "value " + probe);
  }
}

}  // namespace
}  // namespace lumerk::crash_test
