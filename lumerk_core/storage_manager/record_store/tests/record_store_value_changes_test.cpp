// The taking of a remote record store's inbound watch changes as
// value-change notifications (a real store on a table store in a temporary
// folder): the value of a lone changed subkey, the notifications dropped
// when that read fails or finds nothing, the order and the charging, and a
// collection waiting on a held subkey while a write marks the store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/storage_manager/record_lock_table/tests/lock_test_support.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"

namespace lumerk::record_store_value_changes_test {
namespace {

using namespace record_test;
using record_lock_testing::record_key;
using Store = RemoteRecordStore;

const MemberId kWatcher = typed<MemberId>(0x11, 32);
bool is_member(const MemberId&) { return false; }
Target to_node(uint8_t fill) { return Target{typed<NodeId>(fill, 32)}; }

ValueSubkeyRangeSet range(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet s;
  s.insert(first, last);
  return s;
}

constexpr uint32_t kSubkeys = 4;
constexpr Timestamp kHour = 3'600'000'000ull;

class RecordStoreValueChangesTest : public ::testing::Test {
 protected:
  RecordStoreValueChangesTest() {
    EXPECT_TRUE(core_.start());
    serve_table_store(registry_, core_.tstore());
    auto created = rt_.block_on(Store::create(registry_, "remote", remote_limits_from_config({}, 1)));
    EXPECT_TRUE(created) << created.error().to_string();
    store_.emplace(std::move(*created));
  }

  void create_record(uint8_t n) {
    RemoteRecord r = remote_record();
    r.stored_subkeys = ValueSubkeyRangeSet();
    r.subkey_count = kSubkeys;
    r.subkey_seqs.assign(kSubkeys, kNoValueSeqNum);
    r.subkey_sizes.assign(kSubkeys, 0);
    r.record_data_size = 0;
    auto created = rt_.block_on(store_->new_record(record_key(n), std::move(r)));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  // Writes a new value (its bytes all `fill`) and marks the covering
  // watches; the value written comes back.
  std::shared_ptr<const SignedValueData> write(uint8_t n, uint32_t subkey, uint8_t fill = 0xab) {
    auto data = std::make_shared<const RecordData>(value(seq_++, 16, fill));
    auto written = rt_.block_on(store_->set_subkey(record_key(n), subkey, data, WatchChangeMode::mark_all(), false));
    EXPECT_TRUE(written) << written.error().to_string();
    return data->signed_value_data;
  }
  InboundWatchId add(uint8_t n, ValueSubkeyRangeSet subkeys, uint32_t count, uint8_t target) {
    auto r = store_->with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
      return in.inbound_watches.add_watch(
          store_->limits(), record_key(n),
          InboundWatchParameters{std::move(subkeys), monotonic_timestamp() + kHour, count, kWatcher, to_node(target)},
          is_member);
    });
    EXPECT_TRUE(r);
    const auto* created = r ? std::get_if<InboundWatchResult::Created>(&r->value) : nullptr;
    EXPECT_NE(created, nullptr);
    return created != nullptr ? created->id : 0;
  }
  // Makes the watch's changed subkeys `subkeys`, as writes the store then
  // lost, or could not hold, would have.
  void set_changed(uint8_t n, InboundWatchId id, ValueSubkeyRangeSet subkeys) {
    store_->with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
      for (InboundWatch& w : in.inbound_watches.record_watches[record_key(n)].watches)
        if (w.id == id) w.changed_subkeys = subkeys;
      in.inbound_watches.changed_records.insert(record_key(n));
    });
  }
  void take_into(std::vector<ValueChangedInfo>& changes) {
    rt_.block_on([](Store store, std::vector<ValueChangedInfo>& out) -> Awaitable<void> {
      co_await store.take_value_changes(out);
    }(*store_, changes));
  }
  std::vector<ValueChangedInfo> take() {
    std::vector<ValueChangedInfo> changes;
    take_into(changes);
    return changes;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> lines;
    for (const log::Record& r : capture_.sink().matching(log::Level::Error, "stor")) lines.push_back(r.message);
    return lines;
  }

  ValueSeqNum seq_ = 0;
  mutable log::ScopedCapture capture_;
  Runtime rt_{1, 2};
  lumerk::testing::TempDir dir_;
  tstest::Core core_{rt_, tstest::test_config(dir_.path())};
  LumerkComponentRegistry registry_ = record_lock_testing::test_registry("value_changes");
  std::optional<Store> store_;
};

TEST_F(RecordStoreValueChangesTest, NothingMarkedTakesNothing) {
  create_record(1);
  add(1, range(0, 3), 5, 1);
  EXPECT_TRUE(take().empty());
  write(1, 0);
  EXPECT_EQ(take().size(), 1u);
  EXPECT_TRUE(take().empty());  // taken once
  EXPECT_TRUE(errors().empty());
}

// One changed subkey carries the value it holds when it is read (the last
// write), several carry none; record-key order, then the order the watches
// were added; every field comes from its watch.
TEST_F(RecordStoreValueChangesTest, LoneSubkeyCarriesItsCurrentValueInTakingOrder) {
  create_record(2);
  create_record(1);
  const auto both = add(2, range(0, 3), 5, 0x21);
  const auto lone = add(2, range(1, 1), 5, 0x22);
  const auto first = add(1, range(0, 0), 3, 0x23);
  write(2, 1, 0x01);
  write(2, 2, 0x02);
  write(1, 0, 0x03);
  const auto latest = write(1, 0, 0x04);
  const auto at_one = rt_.block_on(store_->get_subkey(record_key(2), 1, false));
  ASSERT_TRUE(at_one && at_one->opt_value);

  const std::vector<ValueChangedInfo> changes = take();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].watch_id, first);
  EXPECT_EQ(changes[0].record_key, record_key(1));
  EXPECT_EQ(changes[0].target, to_node(0x23));
  EXPECT_EQ(changes[0].subkeys, range(0, 0));
  EXPECT_EQ(changes[0].count, 2u);
  ASSERT_NE(changes[0].value, nullptr);
  EXPECT_EQ(*changes[0].value, *latest);

  EXPECT_EQ(changes[1].watch_id, both);
  EXPECT_EQ(changes[1].subkeys, range(1, 2));
  EXPECT_EQ(changes[1].value, nullptr);

  EXPECT_EQ(changes[2].watch_id, lone);
  EXPECT_EQ(changes[2].subkeys, range(1, 1));
  ASSERT_NE(changes[2].value, nullptr);
  EXPECT_EQ(*changes[2].value, **at_one->opt_value);
  EXPECT_TRUE(errors().empty());
}

// A lone subkey that cannot be read, or holds nothing, drops that one
// notification with its error line; the watch stays charged and the subkey
// is not offered again, and the other watches of the run get theirs.
TEST_F(RecordStoreValueChangesTest, FailedReadDropsOnlyItsNotification) {
  struct Case {
    const char* name;
    uint32_t subkey;
    bool written;
    std::string line;
  };
  const Case cases[] = {
      {"read fails", kSubkeys, false,
       "error getting subkey data for value change notification: " +
           LumerkAPIError::invalid_argument("subkey out of range", "subkey", kSubkeys).to_string()},
      {"nothing stored", 2, false, "subkey should have data for value change notification"},
  };
  uint8_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    create_record(n);
    const auto broken = add(n, range(0, 3), 5, 0x31);
    const auto other = add(n, range(0, 0), 5, 0x32);
    write(n, 0);
    set_changed(n, broken, ValueSubkeyRangeSet::single(c.subkey));

    const std::vector<ValueChangedInfo> changes = take();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].watch_id, other);
    ASSERT_NE(changes[0].value, nullptr);
    EXPECT_EQ(errors(), std::vector<std::string>{c.line});

    EXPECT_TRUE(take().empty());
    // Charged: four notifications left, the next one offers subkey 0 only.
    write(n, 0);
    const std::vector<ValueChangedInfo> next = take();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].watch_id, broken);
    EXPECT_EQ(next[0].subkeys, range(0, 0));
    EXPECT_EQ(next[0].count, 3u);
    ++n;
  }
}

// The notifications go after what the caller's list already held, which
// stays as it was, and a dropped one leaves no gap.
TEST_F(RecordStoreValueChangesTest, AppendsAfterWhatTheListHeld) {
  create_record(1);
  const auto broken = add(1, range(0, 3), 5, 0x41);
  const auto other = add(1, range(0, 0), 5, 0x42);
  write(1, 0);
  set_changed(1, broken, ValueSubkeyRangeSet::single(2));
  std::vector<ValueChangedInfo> changes;
  changes.push_back(ValueChangedInfo{to_node(0x40), record_key(9), range(5, 6), 7, 99, nullptr});
  take_into(changes);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].watch_id, 99u);
  EXPECT_EQ(changes[0].record_key, record_key(9));
  EXPECT_EQ(changes[0].subkeys, range(5, 6));
  EXPECT_EQ(changes[0].value, nullptr);
  EXPECT_EQ(changes[1].watch_id, other);
  ASSERT_NE(changes[1].value, nullptr);
  EXPECT_EQ(errors(), std::vector<std::string>{"subkey should have data for value change notification"});
}

// The last notification of a watch goes out with count 0 after the watch
// has left the table.
TEST_F(RecordStoreValueChangesTest, LastNotificationAfterTheWatchIsGone) {
  create_record(1);
  const auto id = add(1, range(0, 3), 1, 1);
  write(1, 3);
  const std::vector<ValueChangedInfo> changes = take();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].count, 0u);
  EXPECT_EQ(changes[0].watch_id, id);
  EXPECT_FALSE(*store_->has_inbound_watch_id(id));
  write(1, 3);
  EXPECT_TRUE(take().empty());
}

// Another writer holds the lone subkey: the collection waits for it with
// the store's mutex released, so a write of another record (which marks
// under that mutex) ends meanwhile; once the subkey is free the collection
// ends with the value then held.
TEST_F(RecordStoreValueChangesTest, CollectionWaitingOnAHeldSubkeyLeavesTheStoreFree) {
  create_record(1);
  create_record(2);
  add(1, range(0, 0), 5, 1);
  add(2, range(0, 3), 5, 2);
  write(1, 0);
  std::optional<RemoteRecordStore::SubkeyGuard> held =
      store_->record_lock_table().try_lock_subkey(record_key(1), 0, RecordStoreSubkeyLockPurpose::Set);
  ASSERT_TRUE(held);

  auto collecting = std::async(std::launch::async, [&] { return take(); });
  const auto deadline = std::chrono::seconds(30);
  // The collection has taken the changes when record 1 has none left
  // to take; it then waits for the subkey.
  for (int i = 0; i < 3000; ++i) {
    const bool taken = store_->with_inner(
        [&](RecordStoreInner<RemoteRecordDetail>& in) { return in.inbound_watches.changed_records.empty(); });
    if (taken) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto marking = std::async(std::launch::async, [&] { return write(2, 1); });
  if (marking.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "a write did not end while the collection waited for a subkey\n");
    std::abort();
  }
  EXPECT_EQ(collecting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.reset();
  if (collecting.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "the collection did not end once its subkey was free\n");
    std::abort();
  }
  const std::vector<ValueChangedInfo> changes = collecting.get();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes[0].value, nullptr);
  EXPECT_EQ(take().size(), 1u);  // the mark made during the wait
}

}  // namespace
}  // namespace lumerk::record_store_value_changes_test
