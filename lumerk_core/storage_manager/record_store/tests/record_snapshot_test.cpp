// Record snapshots over a real table store with a device key: the pictures
// of records with and without values, loads from memory and from rows, a
// row that fails to load, loads running together, a snapshot taken under
// the caller's own record lock, and a snapshot with writes of other subkeys
// of the record running at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_snapshot.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/compression.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::record_snapshot_test {
namespace {

using namespace record_test;

OpaqueRecordKey okey(uint8_t fill) { return typed<OpaqueRecordKey>(fill, 32); }
SubkeyTableKey sk(uint8_t fill, uint32_t subkey) { return {okey(fill), subkey}; }
RecordData row_value(uint32_t subkey) { return value(subkey + 1, 10 + subkey, static_cast<uint8_t>(0x40 + subkey)); }

// A record of `count` subkeys, those of `stored` with a value.
LocalRecord layout(uint32_t count, const std::vector<uint32_t>& stored) {
  LocalRecord r = local_record();
  SignedValueDescriptor d = descriptor();
  d.schema_data = {0x44, 0x46, 0x4c, 0x54, static_cast<uint8_t>(count), 0x00};
  r.descriptor = std::make_shared<const SignedValueDescriptor>(std::move(d));
  r.subkey_count = count;
  std::vector<SubkeyInfo> info(count);
  for (const uint32_t s : stored) info[s] = SubkeyInfo{row_value(s).value_data().seq(), uint16_t(10 + s)};
  r.rebuild_subkey_info(info);
  return r;
}

using Slots = std::vector<std::optional<RecordData>>;
using SnapshotResult = APIResult<std::optional<SharedRecordSnapshot>>;

// A core's table store in a temporary folder and one local store on it.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    rt_.emplace(4, 4);
    core_.emplace(*rt_, tstest::test_config(dir_.path()));
    EXPECT_TRUE(core_->start());
    registry_.emplace(LumerkComponentRegistry::create(
        LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                             std::make_shared<const LumerkConfig>(tstest::test_config(dir_.path()))}));
    serve_table_store(*registry_, core_->tstore());
  }
  ~SnapshotTest() override {
    store_.reset();
    registry_.reset();
    core_.reset();
    rt_.reset();
  }

  // The store, holding per fill its record and the rows of its stored
  // subkeys.
  LocalRecordStore& open(const std::vector<std::pair<uint8_t, LocalRecord>>& records) {
    const RecordStoreLimits limits = local_limits_from_config({});
    auto table = rt_->block_on(open_record_store_table(core_->tstore(), "local", limits));
    EXPECT_TRUE(table) << table.error().to_string();
    for (const auto& [fill, r] : records) {
      EXPECT_TRUE(rt_->block_on(table->store_json(kRecordRowsColumn, RecordTableKey{okey(fill)}.bytes(), r)));
      for (const auto& [first, last] : r.stored_subkeys.ranges())
        for (uint64_t s = first; s <= last; ++s)
          EXPECT_TRUE(rt_->block_on(
              table->store_json(kSubkeyRowsColumn, sk(fill, uint32_t(s)).bytes(), row_value(uint32_t(s)))));
    }
    auto store = rt_->block_on(LocalRecordStore::create(*registry_, "local", limits));
    EXPECT_TRUE(store) << store.error().to_string();
    store_.emplace(std::move(*store));
    return *store_;
  }

  const TableDB& table() const { return store_->settings().table; }
  void delete_row(const SubkeyTableKey& key) {
    ASSERT_TRUE(rt_->block_on(table().delete_key(kSubkeyRowsColumn, key.bytes())));
  }
  // Stored bytes written as they are, bypassing encryption and compression.
  void put_raw(const SubkeyTableKey& key, const ByteBuffer& stored_bytes) {
    const ByteBuffer stored_key = rt_->block_on(table().maybe_encrypt(compress_sized(key.bytes()), true));
    DBTransaction tx;
    tx.put(kSubkeyRowsColumn, stored_key, stored_bytes);
    ASSERT_TRUE(rt_->block_on(table().unlocked_inner()->database.write(std::move(tx))));
  }

  std::optional<SharedRecordData> cached(const SubkeyTableKey& key) const {
    return store_->with_inner([&](LocalRecordStore::Inner& in) -> std::optional<SharedRecordData> {
      const SharedRecordData* v = in.record_index.subkey_cache.get_and_touch(key);
      return v ? std::optional(*v) : std::nullopt;
    });
  }
  void uncache(const SubkeyTableKey& key) const {
    store_->with_inner([&](LocalRecordStore::Inner& in) { (void)in.record_index.uncache_subkey(key); });
  }
  // The record as cached, and the change log's entry for it.
  std::optional<LocalRecord> cached_record(uint8_t fill) const {
    return store_->with_inner([&](LocalRecordStore::Inner& in) -> std::optional<LocalRecord> {
      const LocalRecord* r = in.record_index.record_cache.get_and_touch(RecordTableKey{okey(fill)});
      return r ? std::optional(*r) : std::nullopt;
    });
  }
  std::size_t logged_records() const {
    return store_->with_inner(
        [](LocalRecordStore::Inner& in) { return in.record_index.uncommitted_record_changes.size(); });
  }
  bool logged_update(uint8_t fill) const {
    return store_->with_inner([&](LocalRecordStore::Inner& in) {
      const auto& log = in.record_index.uncommitted_record_changes;
      auto it = log.find(RecordTableKey{okey(fill)});
      return it != log.end() &&
             std::holds_alternative<UncommittedRecordChange<LocalRecordDetail>::Update>(it->second.change);
    });
  }

  // The store's own row load, with `before` run as each load starts (with
  // `inner` released), counted.
  SnapshotSlotLoad loader(std::function<void(std::size_t, const LoadAction&)> before = {}) {
    return [this, before = std::move(before)](std::size_t index, LoadAction& action) {
      ++loads_;
      if (before) before(index, action);
      return LocalRecordStore::load_subkey_row(index, action);
    };
  }
  SnapshotResult snapshot(uint8_t fill, SnapshotSlotLoad load) {
    return rt_->block_on(take_record_snapshot(*store_, okey(fill), std::move(load)));
  }

  static Slots values_of(const RecordSnapshot& s) {
    Slots out;
    for (const auto& slot : s.all_value_data) out.push_back(slot ? std::optional(**slot) : std::nullopt);
    return out;
  }

  log::ScopedCapture capture_;
  std::optional<Runtime> rt_;
  testing::TempDir dir_;
  std::optional<tstest::Core> core_;
  std::optional<LumerkComponentRegistry> registry_;
  std::optional<LocalRecordStore> store_;
  std::atomic<int> loads_{0};
};

TEST_F(SnapshotTest, Pictures) {
  open({{1, layout(4, {1, 3})}, {2, layout(4, {})}, {3, layout(4, {0, 1, 2, 3})}, {4, layout(4, {1, 3})}});
  delete_row(sk(4, 3));
  const RecordData v1 = row_value(1), v3 = row_value(3);
  struct Case {
    const char* what;
    uint8_t fill;
    Slots slots;
    int loads;
    std::vector<uint32_t> cached_after;
  };
  const std::vector<Case> cases = {
      {"two of four stored", 1, {std::nullopt, v1, std::nullopt, v3}, 2, {1, 3}},
      {"none stored", 2, Slots(4), 0, {}},
      {"a stored subkey's row missing", 4, {std::nullopt, v1, std::nullopt, std::nullopt}, 2, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    loads_ = 0;
    const std::optional<LocalRecord> before = cached_record(c.fill);
    ASSERT_TRUE(before);
    const std::size_t logged = logged_records();
    auto got = snapshot(c.fill, loader());
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got && **got);
    EXPECT_EQ(values_of(***got), c.slots);
    EXPECT_EQ(loads_, c.loads);
    for (uint32_t s = 0; s < 4; ++s) {
      const bool want = std::find(c.cached_after.begin(), c.cached_after.end(), s) != c.cached_after.end();
      const auto in_cache = cached(sk(c.fill, s));
      ASSERT_EQ(in_cache.has_value(), want) << "subkey " << s;
      // The picture shares the cached value.
      if (want) EXPECT_EQ(in_cache->get(), (***got).all_value_data[s]->get());
    }
    // The accessor touched the record and logged one update for it.
    EXPECT_GT(cached_record(c.fill)->last_touched_ts, before->last_touched_ts);
    EXPECT_TRUE(logged_update(c.fill));
    EXPECT_EQ(logged_records(), logged + 1);
  }

  {
    SCOPED_TRACE("a record not held");
    loads_ = 0;
    const std::size_t logged = logged_records();
    auto got = snapshot(9, loader());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(*got);
    EXPECT_EQ(loads_, 0);
    EXPECT_EQ(logged_records(), logged);
  }
  {
    SCOPED_TRACE("every stored value in the cache: loads from memory, each cached again");
    for (uint32_t s = 0; s < 4; ++s) ASSERT_TRUE(rt_->block_on(store_->get_subkey(okey(3), s, false)));
    for (uint32_t s = 0; s < 4; ++s) delete_row(sk(3, s));  // only memory can answer now
    std::vector<SharedRecordData> held;
    for (uint32_t s = 0; s < 4; ++s) held.push_back(*cached(sk(3, s)));
    loads_ = 0;
    auto got = snapshot(3, loader([&](std::size_t index, const LoadAction& action) {
                          EXPECT_TRUE(action.value) << "subkey " << index << " was to be read from its row";
                          uncache(sk(3, uint32_t(index)));
                        }));
    ASSERT_TRUE(got && *got) << (got ? "no snapshot" : got.error().to_string());
    EXPECT_EQ(loads_, 4);
    for (uint32_t s = 0; s < 4; ++s) {
      ASSERT_TRUE((***got).all_value_data[s]);
      EXPECT_EQ((***got).all_value_data[s]->get(), held[s].get());
      const auto in_cache = cached(sk(3, s));
      ASSERT_TRUE(in_cache) << "subkey " << s << " not cached again";
      EXPECT_EQ(in_cache->get(), held[s].get());
    }
  }
  {
    SCOPED_TRACE("the store's own loads");
    auto got = rt_->block_on(store_->take_snapshot(okey(1)));
    ASSERT_TRUE(got && *got) << (got ? "no snapshot" : got.error().to_string());
    EXPECT_EQ(values_of(***got), (Slots{std::nullopt, v1, std::nullopt, v3}));
  }
}

TEST_F(SnapshotTest, ARowThatFailsToLoadFailsTheSnapshot) {
  open({{5, layout(4, {1, 3})}});
  put_raw(sk(5, 3), ByteBuffer(23, 1));  // too short to hold a nonce
  capture_->clear();
  auto got = rt_->block_on(store_->take_snapshot(okey(5)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), LumerkAPIError::generic("data too short for nonce")) << got.error().to_string();
  EXPECT_FALSE(cached(sk(5, 1)));
  EXPECT_FALSE(cached(sk(5, 3)));
  std::vector<std::string> dropped;
  for (const auto& r : capture_->matching(log::Level::Error, "stor")) dropped.push_back(r.message);
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"LoadAction dropped without being finished: " + sk(5, 1).to_string(),
                                               "LoadAction dropped without being finished: " + sk(5, 3).to_string()}));
}

TEST_F(SnapshotTest, LoadsRunTogether) {
  open({{3, layout(4, {0, 1, 2, 3})}});
  constexpr uint32_t kReadMs = 400;
  std::atomic<int> running{0}, most{0};
  // Each row read made slow, as if the table's reads waited for a busy pool.
  SnapshotSlotLoad slow =
      [&](std::size_t index,
          LoadAction& action) -> Awaitable<APIResult<std::pair<std::size_t, std::optional<SharedRecordData>>>> {
    const int now = ++running;
    most = std::max(most.load(), now);
    co_await sleep(kReadMs);
    auto loading = LocalRecordStore::load_subkey_row(index, action);
    auto loaded = co_await std::move(loading);
    --running;
    co_return loaded;
  };
  const auto start = std::chrono::steady_clock::now();
  auto got = snapshot(3, slow);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got && *got) << (got ? "no snapshot" : got.error().to_string());
  EXPECT_EQ(most, 4);
  // Four reads one after another would take four times as long.
  EXPECT_LT(took, std::chrono::milliseconds(3 * kReadMs)) << "the reads did not run together";
  for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ((***got).all_value_data[s], cached(sk(3, s)));
}

TEST_F(SnapshotTest, UnderTheCallersRecordLock) {
  open({{1, layout(4, {1, 3})}});
  auto held = rt_->block_on(store_->record_lock_table().lock_record(okey(1), RecordStoreLockPurpose::TransactBegin));
  auto got = rt_->block_on(timeout(5000, store_->take_snapshot(okey(1))));
  ASSERT_TRUE(got) << "the snapshot waited for the record lock its caller holds";
  ASSERT_TRUE(*got && **got) << (*got ? "no snapshot" : got->error().to_string());
  EXPECT_EQ(values_of(****got), (Slots{std::nullopt, row_value(1), std::nullopt, row_value(3)}));
}

TEST_F(SnapshotTest, WritesOfOtherSubkeysMeanwhile) {
  // Subkeys 0 to 3 stored; 4 to 7 written while the snapshots run.
  open({{1, layout(8, {0, 1, 2, 3})}});
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<MustJoinHandle<APIResult<void>>> writes;
    for (uint32_t s = 4; s < 8; ++s)
      writes.push_back(spawn_on(rt_->executor(), "write",
                                store_->set_subkey(okey(1), s, std::make_shared<const RecordData>(row_value(s)),
                                                   WatchChangeMode::no_marking(), round % 2 == 0)));
    auto got = snapshot(1, loader([&](std::size_t, const LoadAction&) { uncache(sk(1, 0)); }));
    for (auto& w : writes) {
      auto written = rt_->block_on(w.join());
      EXPECT_TRUE(written) << written.error().to_string();
    }
    ASSERT_TRUE(got && *got) << (got ? "no snapshot" : got.error().to_string());
    const RecordSnapshot& s = ***got;
    ASSERT_EQ(s.all_value_data.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
      if (i < 4) {
        ASSERT_TRUE(s.all_value_data[i]);
        EXPECT_EQ(**s.all_value_data[i], row_value(i));
      } else if (s.all_value_data[i]) {
        EXPECT_EQ(**s.all_value_data[i], row_value(i));
      }
    }
  }
}

}  // namespace
}  // namespace lumerk::record_snapshot_test
