// The value-change task on a started storage manager whose remote store
// holds watched records: a run with nothing marked, the sends started in
// the order the notifications were taken with at most 32 in flight, and a
// stop that abandons the sends still pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/tasks/send_value_changes.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::send_value_changes_test {
namespace {

using namespace local_store_testing;
using namespace std::chrono_literals;

constexpr Timestamp kHour = 3'600'000'000ull;

// What the scripted sends saw.
struct Sends {
  std::mutex mutex;
  std::vector<ValueChangedInfo> started;
  std::size_t finished = 0;
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
};

class SendValueChangesTest : public LocalStoreFixture {
 protected:
  RemoteRecordStore remote() { return *sm().remote_record_store(); }

  // Remote record n with a watch on all four subkeys for node `n`.
  InboundWatchId watched_record(uint8_t n) {
    RemoteRecord r = remote_record();
    r.stored_subkeys = ValueSubkeyRangeSet();
    r.subkey_count = 4;
    r.subkey_seqs.assign(4, kNoValueSeqNum);
    r.subkey_sizes.assign(4, 0);
    r.record_data_size = 0;
    auto added = run(remote().new_record(okey(n), std::move(r)));
    EXPECT_TRUE(added) << added.error().to_string();
    auto placed = remote().with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
      return in.inbound_watches.add_watch(
          remote().limits(), okey(n),
          InboundWatchParameters{subkeys({0, 1, 2, 3}), monotonic_timestamp() + kHour, 10, typed<MemberId>(n, 32),
                                 Target{typed<NodeId>(n, 32)}},
          [](const MemberId&) { return false; });
    });
    const auto* created = placed ? std::get_if<InboundWatchResult::Created>(&placed->value) : nullptr;
    EXPECT_NE(created, nullptr);
    return created ? created->id : 0;
  }
  void write(uint8_t n, uint32_t subkey) {
    auto data = std::make_shared<const RecordData>(value(seq_++, 16));
    auto written = run(remote().set_subkey(okey(n), subkey, data, WatchChangeMode::mark_all(), false));
    ASSERT_TRUE(written) << written.error().to_string();
  }
  // A send that takes `ms` and notes what it saw.
  ValueChangeSend timed_send(std::shared_ptr<Sends> sends, uint32_t ms) {
    return [sends, ms](ValueChangedInfo info) -> Awaitable<void> {
      {
        std::lock_guard lock(sends->mutex);
        sends->started.push_back(std::move(info));
        sends->most_in_flight = std::max(++sends->in_flight, sends->most_in_flight);
      }
      co_await sleep(ms);
      std::lock_guard lock(sends->mutex);
      --sends->in_flight;
      ++sends->finished;
    };
  }
  Result<void, ErrorReport> run_task(ValueChangeSend send, StopToken stop = {}) {
    return run(send_value_changes_task_routine(sm(), std::move(stop), 0, 0, std::move(send)));
  }

  ValueSeqNum seq_ = 0;
};

TEST_F(SendValueChangesTest, NothingMarkedSendsNothing) {
  watched_record(1);
  auto sends = std::make_shared<Sends>();
  EXPECT_TRUE(run_task(timed_send(sends, 0)));
  EXPECT_TRUE(sends->started.empty());
}

// Forty notifications: the first 32 start together, each later one as a
// send before it ends; every one goes, in the order taken.
TEST_F(SendValueChangesTest, SendsStartInTakingOrderAtMost32AtOnce) {
  constexpr uint8_t kRecords = 40;
  std::vector<InboundWatchId> ids;
  for (uint8_t n = 1; n <= kRecords; ++n) {
    ids.push_back(watched_record(n));
    write(n, 0);
    write(n, 2);
  }
  auto sends = std::make_shared<Sends>();
  EXPECT_TRUE(run_task(timed_send(sends, 30)));
  ASSERT_EQ(sends->started.size(), kRecords);
  EXPECT_EQ(sends->finished, kRecords);
  EXPECT_EQ(sends->most_in_flight, kMaxValueChangeSends);
  for (uint8_t n = 1; n <= kRecords; ++n) {
    const ValueChangedInfo& info = sends->started[n - 1];
    EXPECT_EQ(info.record_key, okey(n));
    EXPECT_EQ(info.watch_id, ids[n - 1]);
    EXPECT_EQ(info.subkeys, subkeys({0, 2}));
    EXPECT_EQ(info.count, 9u);
    EXPECT_EQ(info.value, nullptr);
  }
}

// The stop fires while sends are pending: the run ends without them; the
// notifications are not offered again.
TEST_F(SendValueChangesTest, StopAbandonsPendingSends) {
  for (uint8_t n = 1; n <= 40; ++n) {
    watched_record(n);
    write(n, 1);
  }
  auto sends = std::make_shared<Sends>();
  StopSource stop;
  auto stopper = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(sends->mutex);
        if (sends->started.size() == kMaxValueChangeSends) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    stop.fire();
  });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_task(timed_send(sends, 600'000), stop.token()));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  stopper.get();
  EXPECT_EQ(sends->started.size(), kMaxValueChangeSends);
  EXPECT_EQ(sends->finished, 0u);
  auto again = std::make_shared<Sends>();
  EXPECT_TRUE(run_task(timed_send(again, 0)));
  EXPECT_TRUE(again->started.empty());
}

}  // namespace
}  // namespace lumerk::send_value_changes_test
