// The record index's writes: making room by eviction, the deletion of a
// record with its subkeys, record creation, subkey writes and the batch
// write, each with its change-log entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_fixture.h"

namespace lumerk {
namespace {

using namespace record_test;
using Index = RecordIndex<RemoteRecordDetail>;
using RChange = UncommittedRecordChange<RemoteRecordDetail>;
using SChange = UncommittedSubkeyChange;

class RecordWritesTest : public tstest::TableFixture {
 protected:
  struct Options {
    std::optional<uint64_t> storage_limit;
    std::optional<uint64_t> max_records;
    uint64_t max_record_data_size = 1048576;
    uint64_t counter = 0;
    uint64_t max_subkey_size = 32768;
  };
  Index index(Options o) {
    RecordStoreLimits l = remote_limits_from_config(LumerkConfigDHT{}, 1);
    l.max_records = o.max_records;
    l.max_record_data_size = o.max_record_data_size;
    l.max_subkey_size = o.max_subkey_size;
    Index i(std::make_shared<const RecordStoreSettings>(RecordStoreSettings{"remote", make(false), l, {}, "key-1"}));
    // A byte limit of the test's choosing in place of the MiB one.
    i.total_storage_space = LimitedSize::create("key-1", "total_storage_space", o.storage_limit, o.counter).value();
    return i;
  }

  static RecordTableKey rk(uint8_t fill) { return {typed<OpaqueRecordKey>(fill, 32)}; }
  static SubkeyTableKey sk(uint8_t fill, uint32_t subkey) { return {typed<OpaqueRecordKey>(fill, 32), subkey}; }
  static RemoteRecord empty(uint64_t subkey_count = 6) {
    RemoteRecord r = remote_record();
    r.subkey_count = subkey_count;
    r.stored_subkeys = ValueSubkeyRangeSet();
    r.subkey_seqs.assign(subkey_count, kNoValueSeqNum);
    r.subkey_sizes.assign(subkey_count, 0);
    r.record_data_size = 0;
    return r;
  }
  static uint64_t size_of(const RecordTableKey& k, const RemoteRecord& r) { return record_storage_size(k, r).value(); }
  static SharedRecordData val(std::size_t size, ValueSeqNum seq = 1) {
    return std::make_shared<const RecordData>(value(seq, size));
  }
  static uint64_t counter(const Index& i) { return i.total_storage_space.get().value(); }
  static std::vector<RecordTableKey> cached(const Index& i) {
    std::vector<RecordTableKey> out;
    i.record_cache.for_each([&](const RecordTableKey& k, const RemoteRecord&) { out.push_back(k); });
    return out;
  }

  std::vector<std::string> lines(log::Level level, std::string_view target, std::string_view prefix = {}) {
    std::vector<std::string> out;
    for (const auto& r : capture_->matching(level, target))
      if (r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> errors() { return lines(log::Level::Error, "stor"); }
  // The records purged, in order.
  std::vector<std::string> purged() {
    std::vector<std::string> out;
    for (const auto& m : lines(log::Level::Debug, "stor::record_index", "purge_record_and_subkeys: "))
      out.push_back(m.substr(26, m.find(',') - 26));
    return out;
  }

  log::ScopedCapture capture_;
};

TEST_F(RecordWritesTest, MakingRoom) {
  const uint64_t s = size_of(rk(0xa), empty());  // every test record has this size
  struct Case {
    std::string what;
    Options options;
    bool touch_a;  // A, B, C created in that order, then A used again
    uint64_t new_size;
    std::optional<uint64_t> old_size;
    std::vector<std::string> evicted;
    std::string error = {};
    std::string error_line = {};
  };
  const std::string a = rk(0xa).to_string(), b = rk(0xb).to_string(), c = rk(0xc).to_string();
  const std::vector<Case> cases = {
      {"no limit", {}, false, 1ull << 62, std::nullopt, {}},
      {"total exactly at the limit", {3 * s + 10}, false, 10, std::nullopt, {}},
      {"one byte over, the oldest covers it", {3 * s + 9}, false, 10, std::nullopt, {a}},
      {"A used again: B, C, A", {3 * s}, true, 3 * s, std::nullopt, {b, c, a}},
      {"old size given back first", {3 * s}, false, 2 * s, 2 * s, {}},
      {"whole cache too small",
       {3 * s},
       false,
       3 * s + 1,
       std::nullopt,
       {},
       "can not make enough room in record store"},
      {"counter below the old size: clamped, nothing cleared",
       {3 * s},
       false,
       s,
       10 * s,
       {},
       {},
       "Cache size underflow making room for record: current=" + std::to_string(3 * s) +
           " removed=" + std::to_string(10 * s)},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    Index i = index(cs.options);
    for (uint8_t f : {0xa, 0xb, 0xc}) ASSERT_TRUE(i.new_record(rk(f), empty()).has_value());
    if (cs.touch_a) ASSERT_NE(i.record_cache.get_and_touch(rk(0xa)), nullptr);
    i.uncommitted_record_changes.clear();  // as after a commit
    const auto before = cached(i);
    capture_->clear();

    auto result = i.make_room_for_record(cs.new_size, cs.old_size);
    if (cs.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), LumerkAPIError::generic(cs.error));
    }
    EXPECT_EQ(purged(), cs.evicted);
    EXPECT_EQ(cached(i).size(), before.size() - cs.evicted.size());
    for (const std::string& k : cs.evicted) {
      auto it = std::find_if(i.uncommitted_record_changes.begin(), i.uncommitted_record_changes.end(),
                             [&](const auto& e) { return e.first.to_string() == k; });
      ASSERT_NE(it, i.uncommitted_record_changes.end());
      const auto* d = std::get_if<RChange::Delete>(&it->second.change);
      ASSERT_NE(d, nullptr);
      EXPECT_TRUE(d->is_lru);
      EXPECT_EQ(d->old_record_size, s);
    }
    EXPECT_EQ(i.uncommitted_record_changes.size(), cs.evicted.size());
    EXPECT_EQ(errors(), cs.error_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{cs.error_line});
    EXPECT_EQ(counter(i), 3 * s - cs.evicted.size() * s);
  }

  Index none = index({10});
  auto r = none.make_room_for_record(11, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LumerkAPIError::generic("can not make enough room in record store")) << "empty cache";
}

TEST_F(RecordWritesTest, DeletionUncachesAndLogsSubkeysBeforeTheRecord) {
  Index i = index({});
  const RecordTableKey k = rk(0xa);
  ASSERT_TRUE(i.new_record(k, empty()).has_value());
  for (uint32_t n : {0u, 1u, 2u, 5u}) ASSERT_TRUE(i.set_subkey(k, n, val(10 + n)).has_value());
  (void)i.uncache_subkey(sk(0xa, 2));  // stored, not cached
  i.uncommitted_record_changes.clear();
  i.uncommitted_subkey_changes.clear();
  const RemoteRecord record = *i.record_cache.peek(k);
  const uint64_t size = size_of(k, record);
  const uint64_t total = counter(i);
  capture_->clear();

  auto popped = i.record_cache.remove(k);
  ASSERT_TRUE(i.purge_record_and_subkeys(k, std::move(*popped), true).has_value());
  const std::string t = k.to_string();
  EXPECT_EQ(lines(log::Level::Debug, "stor::record_index", "add_uncommitted_"),
            (std::vector<std::string>{
                "add_uncommitted_subkey_delete: " + t + ":0, 10 bytes",
                "add_uncommitted_subkey_delete: " + t + ":1, 11 bytes",
                "add_uncommitted_subkey_delete: " + t + ":2, no data",
                "add_uncommitted_subkey_delete: " + t + ":5, 15 bytes",
                "add_uncommitted_record_delete: " + t + ", " + std::to_string(size) + " bytes, is_lru=true",
            }));
  EXPECT_EQ(counter(i), total - size);
  EXPECT_EQ(i.subkey_cache.length(), 0u);
  ASSERT_EQ(i.uncommitted_subkey_changes.size(), 4u);
  for (const auto& [key, change] : i.uncommitted_subkey_changes) {
    const auto* d = std::get_if<SChange::Delete>(&change.change);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->is_lru);
    EXPECT_EQ(d->opt_old_data.has_value(), key.subkey != 2);
  }
  const auto& rd = std::get<RChange::Delete>(i.uncommitted_record_changes.at(k).change);
  EXPECT_EQ(rd.old_record, record);
  EXPECT_EQ(rd.old_record_size, size);
}

TEST_F(RecordWritesTest, DeletionMergesIntoTheBatch) {
  {
    SCOPED_TRACE("created in the batch: no entry remains");
    Index i = index({});
    ASSERT_TRUE(i.new_record(rk(0xa), empty()).has_value());
    ASSERT_TRUE(i.set_subkey(rk(0xa), 1, val(5)).has_value());
    auto popped = i.record_cache.remove(rk(0xa));
    ASSERT_TRUE(i.purge_record_and_subkeys(rk(0xa), std::move(*popped), true).has_value());
    EXPECT_TRUE(i.uncommitted_record_changes.empty());
    EXPECT_TRUE(i.uncommitted_subkey_changes.empty());
    EXPECT_EQ(counter(i), 0u);
  }
  {
    SCOPED_TRACE("updated in the batch: a Delete of the pre-batch record");
    Index i = index({});
    ASSERT_TRUE(i.new_record(rk(0xa), empty()).has_value());
    i.uncommitted_record_changes.clear();
    const RemoteRecord pre = *i.record_cache.peek(rk(0xa));
    const uint64_t pre_size = size_of(rk(0xa), pre);
    ASSERT_TRUE(i.set_subkey(rk(0xa), 1, val(5)).has_value());
    auto popped = i.record_cache.remove(rk(0xa));
    ASSERT_TRUE(i.purge_record_and_subkeys(rk(0xa), std::move(*popped), true).has_value());
    const auto& d = std::get<RChange::Delete>(i.uncommitted_record_changes.at(rk(0xa)).change);
    EXPECT_EQ(d.old_record, pre);
    EXPECT_EQ(d.old_record_size, pre_size);
    EXPECT_TRUE(d.is_lru);
  }
}

TEST_F(RecordWritesTest, DeletionFailures) {
  {
    SCOPED_TRACE("the key still cached");
    Index i = index({});
    ASSERT_TRUE(i.new_record(rk(0xa), empty()).has_value());
    const uint64_t total = counter(i);
    auto r = i.purge_record_and_subkeys(rk(0xa), empty(), true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              LumerkAPIError::internal("RecordIndex(remote): Should already have removed record from cache: " +
                                       rk(0xa).to_string()));
    EXPECT_EQ(counter(i), total);
    EXPECT_EQ(i.record_cache.length(), 1u);
  }
  {
    SCOPED_TRACE("the space cannot be given back: the record goes back to the cache's oldest end");
    Index i = index({});
    for (uint8_t f : {0xa, 0xb}) ASSERT_TRUE(i.new_record(rk(f), empty()).has_value());
    i.uncommitted_record_changes.clear();
    const RemoteRecord b = *i.record_cache.peek(rk(0xb));
    i.total_storage_space = LimitedSize::create("key-1", "total_storage_space", std::nullopt, 5).value();
    auto popped = i.record_cache.remove(rk(0xb));
    auto r = i.purge_record_and_subkeys(rk(0xb), std::move(*popped), true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(cached(i), (std::vector<RecordTableKey>{rk(0xb), rk(0xa)}));
    EXPECT_EQ(*i.record_cache.peek(rk(0xb)), b);
    EXPECT_TRUE(i.uncommitted_record_changes.empty());
    EXPECT_EQ(counter(i), 5u);  // the commit below zero was refused
    EXPECT_EQ(r.error(), LumerkAPIError::internal("BelowZero(-" + std::to_string(size_of(rk(0xb), b) - 5) + ")"));
  }
}

TEST_F(RecordWritesTest, WriteChecks) {
  const RecordTableKey k = rk(0xa);
  RemoteRecord holding_value = empty(), with_data_size = empty();
  holding_value.stored_subkeys.insert(1, 1);
  with_data_size.record_data_size = 1;
  struct Case {
    std::string what;
    std::function<APIResult<void>(Index&)> write;
    std::optional<LumerkAPIError> error;
  };
  const std::vector<Case> cases = {
      {"32768 bytes", [&](Index& i) { return i.set_subkey(k, 0, val(32768)); }, std::nullopt},
      // A value cannot carry more than 32768 bytes; a smaller limit shows
      // the check's edge.
      {"101 bytes over a limit of 100", [&](Index& i) { return i.set_subkey(k, 0, val(101)); },
       LumerkAPIError::internal("record data too large for record index remote: 101 > 100")},
      {"100 bytes at a limit of 100", [&](Index& i) { return i.set_subkey(k, 0, val(100)); }, std::nullopt},
      {"the last subkey", [&](Index& i) { return i.set_subkey(k, 5, val(1)); }, std::nullopt},
      {"subkey_count", [&](Index& i) { return i.set_subkey(k, 6, val(1)); },
       LumerkAPIError::invalid_argument("subkey out of range", "subkey", uint32_t{6})},
      {"past max_record_data_size",
       [&](Index& i) {
         auto first = i.set_subkey(k, 0, val(60));
         if (!first) return first;
         return i.set_subkey(k, 1, val(41));
       },
       LumerkAPIError::internal("record exceeds maximum data size: 101 > 100")},
      {"record absent", [&](Index& i) { return i.set_subkey(rk(0xb), 0, val(1)); },
       LumerkAPIError::key_not_found(rk(0xb).record_key)},
      {"creating a record that holds a value", [&](Index& i) { return i.new_record(rk(0xb), holding_value); },
       LumerkAPIError::internal("record was not new during create: key=" + rk(0xb).to_string() + ": " +
                                holding_value.debug_text())},
      {"creating a record with a data size", [&](Index& i) { return i.new_record(rk(0xb), with_data_size); },
       LumerkAPIError::internal("record was not new during create: key=" + rk(0xb).to_string() + ": " +
                                with_data_size.debug_text())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Index i = index({.max_record_data_size = c.what == "past max_record_data_size" ? 100u : 1048576u,
                     .max_subkey_size = c.what.find("limit of 100") != std::string::npos ? 100u : 32768u});
    ASSERT_TRUE(i.new_record(k, empty()).has_value());
    auto result = c.write(i);
    if (c.what.rfind("creating", 0) == 0) EXPECT_EQ(cached(i), std::vector<RecordTableKey>{k});
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << result.error().to_string();
    }
  }
}

TEST_F(RecordWritesTest, CreatingAnExistingRecordTouchesIt) {
  Index i = index({});
  for (uint8_t f : {0xa, 0xb}) ASSERT_TRUE(i.new_record(rk(f), empty()).has_value());
  capture_->clear();
  auto r = i.new_record(rk(0xa), empty());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LumerkAPIError::internal("record already exists"));
  EXPECT_EQ(cached(i), (std::vector<RecordTableKey>{rk(0xb), rk(0xa)}));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("RecordIndex(remote): Record already existed with key " + rk(0xa).to_string() + ": ", 0),
            0u);
}

TEST_F(RecordWritesTest, SubkeyEntryKinds) {
  Index i = index({});
  const RecordTableKey k = rk(0xa);
  ASSERT_TRUE(i.new_record(k, empty()).has_value());
  const uint64_t created_size = size_of(k, empty());
  EXPECT_EQ(counter(i), created_size);
  ASSERT_EQ(i.uncommitted_record_change_count(), 1u);

  // Never stored: a Create.
  const SharedRecordData first = val(10), second = val(11, 2), third = val(12, 3);
  ASSERT_TRUE(i.set_subkey(k, 1, first).has_value());
  EXPECT_TRUE(std::holds_alternative<SChange::Create>(i.uncommitted_subkey_changes.at(sk(0xa, 1)).change));
  i.uncommitted_subkey_changes.clear();
  i.uncommitted_record_changes.clear();  // as after a commit

  // Cached earlier: an Update with the earlier value.
  const RemoteRecord before = *i.record_cache.peek(k);
  ASSERT_TRUE(i.set_subkey(k, 1, second).has_value());
  const auto* u = std::get_if<SChange::Update>(&i.uncommitted_subkey_changes.at(sk(0xa, 1)).change);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->new_data, second);
  ASSERT_TRUE(u->opt_old_data.has_value());
  EXPECT_EQ(*u->opt_old_data, first);
  // The record's Update carries both records and sizes; the counter follows.
  const auto& ru = std::get<RChange::Update>(i.uncommitted_record_changes.at(k).change);
  EXPECT_EQ(ru.old_record, before);
  EXPECT_EQ(ru.new_record, *i.record_cache.peek(k));
  EXPECT_EQ(ru.old_record_size, size_of(k, before));
  EXPECT_EQ(ru.new_record_size, size_of(k, ru.new_record));
  EXPECT_EQ(counter(i), ru.new_record_size);
  EXPECT_EQ(ru.new_record.subkey_seqs[1], 2u);
  i.uncommitted_subkey_changes.clear();

  // Stored, not cached: an Update without old data.
  (void)i.uncache_subkey(sk(0xa, 1));
  ASSERT_TRUE(i.set_subkey(k, 1, third).has_value());
  u = std::get_if<SChange::Update>(&i.uncommitted_subkey_changes.at(sk(0xa, 1)).change);
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(u->opt_old_data.has_value());
  EXPECT_EQ(*i.subkey_cache.peek(sk(0xa, 1)), third);
}

TEST_F(RecordWritesTest, BatchWrites) {
  {
    SCOPED_TRACE("a missing second record: nothing of the first cached or logged");
    Index i = index({});
    ASSERT_TRUE(i.new_record(rk(0xa), empty()).has_value());
    i.uncommitted_record_changes.clear();
    const RemoteRecord before = *i.record_cache.peek(rk(0xa));
    std::vector<RecordSubkeyWrites> batch;
    batch.push_back({rk(0xa), {{0, val(3)}, {1, val(4)}}});
    batch.push_back({rk(0xb), {{0, val(5)}}});
    auto r = i.set_subkeys_multiple_records(std::move(batch));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), LumerkAPIError::key_not_found(rk(0xb).record_key));
    EXPECT_EQ(i.subkey_cache.length(), 0u);
    EXPECT_TRUE(i.uncommitted_record_changes.empty());
    EXPECT_TRUE(i.uncommitted_subkey_changes.empty());
    EXPECT_EQ(*i.record_cache.peek(rk(0xa)), before);
  }
  {
    SCOPED_TRACE("two records: their space committed once");
    Index i = index({1u << 20});
    for (uint8_t f : {0xa, 0xb}) ASSERT_TRUE(i.new_record(rk(f), empty()).has_value());
    i.uncommitted_record_changes.clear();
    capture_->clear();
    std::vector<RecordSubkeyWrites> batch;
    batch.push_back({rk(0xa), {{0, val(3)}, {4, val(4)}}});
    batch.push_back({rk(0xb), {{2, val(5)}}});
    ASSERT_TRUE(i.set_subkeys_multiple_records(std::move(batch)).has_value());
    EXPECT_EQ(lines(log::Level::Trace, "stor", "Commit LimitedSize(total_storage_space)").size(), 1u);
    EXPECT_EQ(counter(i),
              size_of(rk(0xa), *i.record_cache.peek(rk(0xa))) + size_of(rk(0xb), *i.record_cache.peek(rk(0xb))));
    EXPECT_EQ(i.subkey_cache.length(), 3u);
    EXPECT_EQ(i.uncommitted_record_changes.size(), 2u);
    EXPECT_EQ(i.uncommitted_subkey_changes.size(), 3u);
    EXPECT_EQ(cached(i), (std::vector<RecordTableKey>{rk(0xa), rk(0xb)}));
  }
}

TEST_F(RecordWritesTest, StoreFullByCountLosesItsOldestRecord) {
  Index i = index({.max_records = 2});
  ASSERT_TRUE(i.new_record(rk(0xa), empty()).has_value());
  ASSERT_TRUE(i.set_subkey(rk(0xa), 3, val(7)).has_value());
  ASSERT_TRUE(i.new_record(rk(0xb), empty()).has_value());
  i.uncommitted_record_changes.clear();
  i.uncommitted_subkey_changes.clear();
  const RemoteRecord a = *i.record_cache.peek(rk(0xa));
  capture_->clear();

  ASSERT_TRUE(i.new_record(rk(0xc), empty()).has_value());
  EXPECT_EQ(cached(i), (std::vector<RecordTableKey>{rk(0xb), rk(0xc)}));
  EXPECT_EQ(std::get<RChange::Delete>(i.uncommitted_record_changes.at(rk(0xa)).change).old_record, a);
  EXPECT_TRUE(std::holds_alternative<SChange::Delete>(i.uncommitted_subkey_changes.at(sk(0xa, 3)).change));
  EXPECT_TRUE(std::holds_alternative<RChange::Create>(i.uncommitted_record_changes.at(rk(0xc)).change));
  EXPECT_EQ(i.subkey_cache.length(), 0u);
  EXPECT_EQ(counter(i), 2 * size_of(rk(0xb), empty()));
  EXPECT_TRUE(errors().empty());  // routine: logged at debug
  EXPECT_EQ(lines(log::Level::Debug, "stor", "RecordIndex(remote): Consistency failure, not enough room made").size(),
            1u);
}

}  // namespace
}  // namespace lumerk
