// The rehydrate records task's run over a started storage manager with a
// scripted rehydration: how many requests a run takes, what goes back into
// the table on TryAgain, on another error and when the stop signal cuts a
// rehydration short.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/rehydrate/rehydrate_records/rehydrate_records_task.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::rehydrate_records_task_test {
namespace {

using namespace local_store_testing;

class RehydrateRecordsTaskTest : public LocalStoreFixture {
 protected:
  RehydrationRequestMap pending() {
    return sm().with_inner([](const StorageManagerInner& inner) { return inner.rehydration_requests; });
  }
  Result<void, ErrorReport> pass(RehydrateRecord rehydrate, StopToken stop = {}) {
    return run(rehydrate_records_task_routine(*registry_, std::move(stop), 0, 0, std::move(rehydrate)));
  }
  // A rehydration that counts its calls and runs `body`.
  using Body = std::function<APIResult<RehydrationReport>(StorageManager&, const OpaqueRecordKey&)>;
  RehydrateRecord scripted(Body body) {
    return [this, body](std::shared_ptr<StorageManager> sm, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                        uint64_t count, StopToken) -> Awaitable<APIResult<RehydrationReport>> {
      ++calls_;
      co_await lumerk::yield_now();
      if (body) co_return body(*sm, key);
      co_return RehydrationReport{key, subkeys, count, {}};
    };
  }
  std::atomic<int> calls_{0};
};

TEST_F(RehydrateRecordsTaskTest, ARunTakesAtMostFourRequests) {
  for (uint8_t n = 1; n <= 7; ++n) sm().add_rehydration_request(okey(n), {}, 3);
  ASSERT_TRUE(pass(scripted({})));
  EXPECT_EQ(calls_.load(), 4);
  EXPECT_EQ(pending().size(), 3u);
  ASSERT_TRUE(pass(scripted({})));
  EXPECT_EQ(calls_.load(), 7);
  EXPECT_TRUE(pending().empty());
  // An empty table: nothing to do.
  ASSERT_TRUE(pass(scripted({})));
  EXPECT_EQ(calls_.load(), 7);
}

TEST_F(RehydrateRecordsTaskTest, TryAgainPutsTheRequestBackMergedAndOtherErrorsDropIt) {
  sm().add_rehydration_request(okey(1), subkeys({1}), 3);
  sm().add_rehydration_request(okey(2), subkeys({0}), 3);
  ASSERT_TRUE(pass(scripted([](StorageManager& sm, const OpaqueRecordKey& key) -> APIResult<RehydrationReport> {
    if (key == okey(2)) return err(LumerkAPIError::internal("broken record"));
    // The record is opened again while its request is served.
    sm.add_rehydration_request(key, subkeys({5}), 2);
    return err(LumerkAPIError::try_again("offline, try again later"));
  })));
  RehydrationRequestMap want;
  want.emplace(okey(1), RehydrationRequest{subkeys({1, 5}), 3});
  EXPECT_EQ(pending(), want);
  EXPECT_EQ(lines(log::Level::Debug, "Rehydration request skipped: ").size(), 1u);
  EXPECT_EQ(lines(log::Level::Error, "Rehydration request failed: ").size(), 1u);
  EXPECT_EQ(lines(log::Level::Error, "Rehydration request failed: ")[0],
            "Rehydration request failed: " + LumerkAPIError::internal("broken record").to_string());
}

// The stop signal fires while one rehydration is still waiting: the run
// ends, and that request is pending again so that the shut-down's save
// keeps it. A unit that had finished with TryAgain put its own back.
TEST_F(RehydrateRecordsTaskTest, StopDuringARehydrationPutsItsRequestBack) {
  sm().add_rehydration_request(okey(1), subkeys({1}), 3);
  sm().add_rehydration_request(okey(2), subkeys({2}), 4);
  StopSource source;
  RehydrateRecord rehydrate = [&](std::shared_ptr<StorageManager>, OpaqueRecordKey key, ValueSubkeyRangeSet, uint64_t,
                                  StopToken) -> Awaitable<APIResult<RehydrationReport>> {
    if (key == okey(2)) co_return err(LumerkAPIError::try_again("dht is not online"));
    co_await lumerk::yield_now();
    source.fire();
    co_await lumerk::sleep(60'000);
    ADD_FAILURE() << "the stopped rehydration ran on";
    co_return err(LumerkAPIError::internal("not stopped"));
  };
  ASSERT_TRUE(pass(rehydrate, source.token()));
  RehydrationRequestMap want;
  want.emplace(okey(1), RehydrationRequest{subkeys({1}), 3});
  want.emplace(okey(2), RehydrationRequest{subkeys({2}), 4});
  EXPECT_EQ(pending(), want);
  EXPECT_EQ(lines(log::Level::Debug, "Rehydration request put back on stop: " + okey(1).to_string()).size(), 1u);
}

}  // namespace
}  // namespace lumerk::rehydrate_records_task_test
