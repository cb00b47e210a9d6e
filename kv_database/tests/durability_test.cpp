// A writer process killed with SIGKILL in the middle of its batches leaves a
// file in which every batch is either whole or absent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "kv_database/tests/kv_test_support.h"
#include "lumerk_tools/testing/killed_child.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::durability_test {
namespace {

constexpr int kRowsPerBatch = 300;
constexpr uint64_t kAcksBeforeKill = 15;

class KvDurability : public kvtest::KvTest {
 protected:
  // Starts the writer on `file`, kills it once it has reported
  // kAcksBeforeKill batches, and returns the last batch it reported.
  std::optional<uint64_t> run_writer_and_kill(const std::string& file) {
    const std::string writer = ::lumerk::testing::program_beside_this_one("kv_database_crash_writer").string();
    const lumerk::testing::KilledChild child = lumerk::testing::run_and_kill(
        writer, {file, std::to_string(kRowsPerBatch)},
        [](int64_t last) { return static_cast<uint64_t>(last) + 1 >= kAcksBeforeKill; });
    EXPECT_TRUE(child.killed_by_signal) << "the writer ended before it was killed";
    if (!child.last) return std::nullopt;
    return static_cast<uint64_t>(*child.last);
  }
};

TEST_F(KvDurability, KilledWriterLeavesWholeBatchesOnly) {
  for (int round = 0; round < 5; ++round) {
    const std::string file = path("crash" + std::to_string(round) + ".sqlite");
    auto last = run_writer_and_kill(file);
    ASSERT_TRUE(last) << "the writer reported no batch";
    ASSERT_GE(*last + 1, kAcksBeforeKill);

    EXPECT_EQ(kvtest::RawDb(file).one("PRAGMA integrity_check"), "ok");

    auto db = KeyValueDatabase::open(file, KeyValueDatabase::config_with_columns({}, 2));
    ASSERT_TRUE(db) << db.error().to_string();
    auto markers = keys(*db, 1);
    auto rows = keys(*db, 0);
    ASSERT_TRUE(markers && rows);

    std::set<uint64_t> batches;
    for (const auto& m : *markers) batches.insert(std::stoull(kvtest::str(m)));
    std::map<uint64_t, int> rows_per_batch;
    for (const auto& r : *rows) {
      std::string key = kvtest::str(r);
      ++rows_per_batch[std::stoull(key.substr(0, key.find('/')))];
    }
    // Every reported batch is there, the batches form an unbroken run from 0,
    // and each batch present has all of its rows.
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(*batches.begin(), 0u);
    EXPECT_EQ(batches.size(), *batches.rbegin() + 1);
    EXPECT_GE(*batches.rbegin(), *last);
    EXPECT_EQ(rows_per_batch.size(), batches.size());
    for (const auto& [batch, count] : rows_per_batch) {
      EXPECT_TRUE(batches.contains(batch)) << "rows of batch " << batch << " without its marker";
      EXPECT_EQ(count, kRowsPerBatch) << "batch " << batch;
    }
  }
}

}  // namespace
}  // namespace lumerk::durability_test
