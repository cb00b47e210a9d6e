// A writer process killed with SIGKILL in the middle of its batches leaves a
// file in which every batch is either whole or absent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv_database/tests/kv_test_support.h"
#include "lumerk_tools/testing/killed_child.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::durability_test {
namespace {

constexpr int kRowsPerBatch = 300;
constexpr uint64_t kAcksBeforeKill = 15;

class KvDurability : public kvtest::KvTest {};

TEST_F(KvDurability, KilledWriterLeavesWholeBatchesOnly) {
  for (int round = 0; round < 5; ++round) {
    const std::string file = path("crash" + std::to_string(round) + ".sqlite");
    // The writer on `file`, killed once it has reported kAcksBeforeKill
    // batches.
    auto last = lumerk::testing::run_batch_writer_and_kill(
        ::lumerk::testing::program_beside_this_one("kv_database_crash_writer").string(),
        {file, std::to_string(kRowsPerBatch)}, kAcksBeforeKill);
    ASSERT_TRUE(last) << "the writer reported no batch";
    ASSERT_GE(*last + 1, kAcksBeforeKill);

    EXPECT_EQ(kvtest::RawDb(file).one("PRAGMA integrity_check"), "ok");

    auto db = KeyValueDatabase::open(file, KeyValueDatabase::config_with_columns({}, 2));
    ASSERT_TRUE(db) << db.error().to_string();
    auto markers = keys(*db, 1);
    auto rows = keys(*db, 0);
    ASSERT_TRUE(markers && rows);

    std::vector<std::string> marker_keys, row_keys;
    for (const auto& m : *markers) marker_keys.push_back(kvtest::str(m));
    for (const auto& r : *rows) row_keys.push_back(kvtest::str(r));
    lumerk::testing::expect_whole_batches(marker_keys, row_keys, *last, kRowsPerBatch, "batch");
  }
}

}  // namespace
}  // namespace lumerk::durability_test
