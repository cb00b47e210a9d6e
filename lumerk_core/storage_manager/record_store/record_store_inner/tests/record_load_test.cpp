// The start-up load of a record index from its store's table: unusable
// rows deleted, records rebuilt from their subkey rows, the limits applied
// by purging the least recently touched records with their subkey rows.
#include <gtest/gtest.h>

#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_fixture.h"
#include "lumerk_tools/clock_source.h"

namespace lumerk {
namespace {

using namespace record_test;
using Index = RecordIndex<RemoteRecordDetail>;

class RecordLoadTest : public tstest::TableFixture {
 protected:
  struct Options {
    std::optional<uint64_t> storage_limit;
    std::optional<uint64_t> max_records;
  };
  TableDB open_table() {
    auto db = KeyValueDatabase::open((dir_.path() / "records").string(), KeyValueDatabase::config_with_columns({}, 2));
    EXPECT_TRUE(db);
    return rt_.block_on(TableDB::create("remote_records", registry_, *db, std::nullopt, std::nullopt, 2)).value();
  }
  std::unique_ptr<Index> index(const TableDB& table, Options o) {
    RecordStoreLimits l = remote_limits_from_config(LumerkConfigDHT{}, 1);
    l.max_records = o.max_records;
    auto i = std::make_unique<Index>(
        std::make_shared<const RecordStoreSettings>(RecordStoreSettings{"remote", table, l, {}, "key-1"}));
    i->total_storage_space = LimitedSize::create("key-1", "total_storage_space", o.storage_limit, 0).value();
    return i;
  }
  std::unique_ptr<Index> loaded(Options o = Options{}) {
    auto i = index(open_table(), o);
    auto result = rt_.block_on(i->load());
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return i;
  }

  static RecordTableKey rk(uint8_t fill) { return {typed<OpaqueRecordKey>(fill, 32)}; }
  static SubkeyTableKey sk(uint8_t fill, uint32_t subkey) { return {typed<OpaqueRecordKey>(fill, 32), subkey}; }
  // A record with values in subkeys 0 and 2 of 3, touched at `touched`.
  static RemoteRecord stored(uint64_t touched) {
    RemoteRecord r = remote_record();
    r.subkey_count = 3;
    r.stored_subkeys = ValueSubkeyRangeSet();
    r.rebuild_subkey_info({{1, 10}, {std::nullopt, 0}, {2, 20}});
    r.last_touched_ts = touched;
    return r;
  }
  void put_record(const TableDB& t, uint8_t fill, uint64_t touched) {
    ASSERT_TRUE(rt_.block_on(t.store_json(kRecordRowsColumn, rk(fill).bytes(), stored(touched))));
    ASSERT_TRUE(rt_.block_on(t.store_json(kSubkeyRowsColumn, sk(fill, 0).bytes(), value(1, 10))));
    ASSERT_TRUE(rt_.block_on(t.store_json(kSubkeyRowsColumn, sk(fill, 2).bytes(), value(2, 20))));
  }
  void put_bytes(const TableDB& t, uint32_t col, std::vector<uint8_t> key, std::string_view text) {
    ASSERT_TRUE(rt_.block_on(t.store(col, key, std::vector<uint8_t>(text.begin(), text.end()))));
  }
  std::vector<ByteBuffer> keys(const TableDB& t, uint32_t col) { return rt_.block_on(t.get_keys(col)).value(); }
  bool has_row(const TableDB& t, uint32_t col, const std::vector<uint8_t>& key) {
    return rt_.block_on(t.load(col, key)).value().has_value();
  }
  static std::vector<RecordTableKey> cached(const Index& i) {
    std::vector<RecordTableKey> out;
    i.record_cache.for_each([&](const RecordTableKey& k, const RemoteRecord&) { out.push_back(k); });
    return out;
  }
  static uint64_t size_of(const RecordTableKey& k, const RemoteRecord& r) { return record_storage_size(k, r).value(); }
  static void expect_accounted(const Index& i) {
    uint64_t total = 0;
    i.record_cache.for_each([&](const RecordTableKey& k, const RemoteRecord& r) { total += size_of(k, r); });
    EXPECT_EQ(i.total_storage_space.get().value(), total);
  }
  std::vector<std::string> info(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : capture_->matching(log::Level::Info, "stor"))
      if (r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
    return out;
  }

  log::ScopedCapture capture_;
};

TEST_F(RecordLoadTest, EmptyTable) {
  auto i = loaded();
  EXPECT_EQ(i->record_cache.length(), 0u);
  EXPECT_EQ(i->total_storage_space.get().value(), 0u);
  EXPECT_EQ(info("Loading record index: "), std::vector<std::string>{"Loading record index: remote"});
  EXPECT_EQ(info("Finished loading remote in ").size(), 1u);
  EXPECT_TRUE(capture_->matching(log::Level::Error, "stor").empty());
}

TEST_F(RecordLoadTest, UnusableRowsAndRepair) {
  {
    TableDB t = open_table();
    put_bytes(t, kRecordRowsColumn, {'L', 'M', 'K'}, "{}");  // too short for a key
    std::vector<uint8_t> bare{'L', 'M', 'K', '0'};           // a key with no key bytes
    ASSERT_TRUE(rt_.block_on(t.store_json(kRecordRowsColumn, bare, stored(5))));
    put_record(t, 1, 1);
    put_bytes(t, kRecordRowsColumn, rk(1).bytes(), "not json");
    put_record(t, 2, 2);
    std::string trailing = write_json_text(stored(2)).value() + " x";
    put_bytes(t, kRecordRowsColumn, rk(2).bytes(), trailing);
    put_record(t, 3, 3);
    // Out of step: three subkeys, two sequence numbers.
    RemoteRecord short_lists = stored(4);
    short_lists.subkey_seqs.pop_back();
    short_lists.stored_subkeys = ValueSubkeyRangeSet();
    ASSERT_TRUE(rt_.block_on(t.store_json(kRecordRowsColumn, rk(4).bytes(), short_lists)));
    ASSERT_TRUE(rt_.block_on(t.store_json(kSubkeyRowsColumn, sk(4, 0).bytes(), value(7, 11))));
    ASSERT_TRUE(rt_.block_on(t.store_json(kSubkeyRowsColumn, sk(4, 2).bytes(), value(9, 13))));
  }
  auto i = loaded();
  EXPECT_TRUE(capture_->matching(log::Level::Error, "stor").empty());
  EXPECT_EQ(i->record_cache.length(), 3u);  // the bare key, 3 and 4
  expect_accounted(*i);
  RemoteRecord repaired;
  i->record_cache.for_each([&](const RecordTableKey& k, const RemoteRecord& r) {
    if (k == rk(4)) repaired = r;
  });
  EXPECT_EQ(repaired.subkey_seqs, (std::vector<ValueSeqNum>{7, kNoValueSeqNum, 9}));
  EXPECT_EQ(repaired.subkey_sizes, (std::vector<uint16_t>{11, 0, 13}));
  EXPECT_TRUE(repaired.stored_subkeys.contains(0));
  EXPECT_FALSE(repaired.stored_subkeys.contains(1));
  EXPECT_TRUE(repaired.stored_subkeys.contains(2));
  EXPECT_EQ(repaired.record_data_size, 24u);

  TableDB t = open_table();
  EXPECT_FALSE(has_row(t, kRecordRowsColumn, {'L', 'M', 'K'}));
  EXPECT_TRUE(has_row(t, kRecordRowsColumn, {'L', 'M', 'K', '0'}));
  for (uint8_t gone : {1, 2}) {
    EXPECT_FALSE(has_row(t, kRecordRowsColumn, rk(gone).bytes()));
    EXPECT_FALSE(has_row(t, kSubkeyRowsColumn, sk(gone, 0).bytes()));  // with its subkey rows
  }
  EXPECT_TRUE(has_row(t, kSubkeyRowsColumn, sk(3, 2).bytes()));
  auto rewritten = rt_.block_on(t.load_json<RemoteRecord>(kRecordRowsColumn, rk(4).bytes())).value();
  ASSERT_TRUE(rewritten.has_value());
  rewritten->record_data_size = repaired.record_data_size;
  EXPECT_EQ(*rewritten, repaired);

  // A second load of the folder finds the same records.
  auto again = loaded();
  std::vector<std::pair<RecordTableKey, RemoteRecord>> first, second;
  i->record_cache.for_each([&](const RecordTableKey& k, const RemoteRecord& r) { first.emplace_back(k, r); });
  again->record_cache.for_each([&](const RecordTableKey& k, const RemoteRecord& r) { second.emplace_back(k, r); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(again->total_storage_space.get().value(), i->total_storage_space.get().value());
}

// A read error of the table store fails the load and deletes nothing.
TEST_F(RecordLoadTest, ReadErrorFailsTheLoad) {
  TableDB t = make(true);
  ASSERT_TRUE(rt_.block_on(t.store_json(kRecordRowsColumn, rk(1).bytes(), stored(1))));
  // A row whose stored value does not decrypt.
  put_raw(t, kRecordRowsColumn, rt_.block_on(t.maybe_encrypt(compress_sized(rk(2).bytes()), true)),
          ByteBuffer(40, 0x5a));
  const auto before = raw_rows(t, kRecordRowsColumn);
  ASSERT_EQ(before.size(), 2u);
  auto i = index(t, {});
  auto result = rt_.block_on(i->load());
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(rt_.block_on(t.get_keys(kRecordRowsColumn)).has_value());  // it is the row's value that fails
  EXPECT_EQ(raw_rows(t, kRecordRowsColumn), before);
}

TEST_F(RecordLoadTest, Limits) {
  const uint64_t s = size_of(rk(1), stored(10));  // the touch times have one length
  struct Case {
    std::string what;
    Options options;
    std::vector<uint8_t> cached_after;  // least recently touched first
    std::vector<std::string> purging;
  };
  const std::vector<Case> cases = {
      {"max_records 2", {.max_records = 2}, {2, 3}, {}},
      {"storage for one and a half", {.storage_limit = s + s / 2}, {3}, {"  Purging 2 excess records"}},
      {"storage exactly for all", {.storage_limit = 3 * s}, {1, 2, 3}, {}},
      {"no limits", {}, {1, 2, 3}, {}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    {
      TableDB t = open_table();
      put_record(t, 1, 10);
      put_record(t, 3, 30);
      put_record(t, 2, 20);
    }
    capture_->clear();
    auto i = loaded(cs.options);
    std::vector<RecordTableKey> want;
    for (uint8_t f : cs.cached_after) want.push_back(rk(f));
    EXPECT_EQ(cached(*i), want);
    EXPECT_EQ(info("  Purging"), cs.purging);
    expect_accounted(*i);
    TableDB t = open_table();
    for (uint8_t f : {1, 2, 3}) {
      const bool kept = std::find(want.begin(), want.end(), rk(f)) != want.end();
      EXPECT_EQ(has_row(t, kRecordRowsColumn, rk(f).bytes()), kept);
      EXPECT_EQ(has_row(t, kSubkeyRowsColumn, sk(f, 0).bytes()), kept);
      EXPECT_EQ(has_row(t, kSubkeyRowsColumn, sk(f, 2).bytes()), kept);
    }
  }
}

// Every wall-clock read moves the clock 0.4 s on: a load of many records
// takes seconds, and its progress lines are over a second apart.
class CreepingClock final : public ClockSource {
 public:
  int64_t wall_us() override { return wall_us_.fetch_add(400'000); }
  int64_t steady_ns() override { return steady_ns_.fetch_add(1000); }

 private:
  // From the real time on: the monotonic timestamps never go back.
  std::atomic<int64_t> wall_us_{
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};
  std::atomic<int64_t> steady_ns_{0};
};

// The local store has no record or storage limit: the node's own records
// are all kept, with their per-node details, however many there are.
TEST_F(RecordLoadTest, TheLocalStorePurgesNothing) {
  {
    TableDB t = open_table();
    for (uint8_t f = 1; f <= 5; ++f) {
      LocalRecord r = local_record();
      r.last_touched_ts = 100 - f;
      ASSERT_TRUE(rt_.block_on(t.store_json(kRecordRowsColumn, rk(f).bytes(), r)));
      ASSERT_TRUE(rt_.block_on(t.store_json(kSubkeyRowsColumn, sk(f, 0).bytes(), value(0, 5))));
      ASSERT_TRUE(rt_.block_on(t.store_json(kSubkeyRowsColumn, sk(f, 2).bytes(), value(7, 9))));
    }
  }
  TableDB t = open_table();
  RecordIndex<LocalRecordDetail> i(std::make_shared<const RecordStoreSettings>(
      RecordStoreSettings{"local", t, local_limits_from_config(LumerkConfigDHT{}), {}, "key-1"}));
  auto result = rt_.block_on(i.load());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(info("  Purging").empty());
  uint64_t total = 0;
  std::vector<RecordTableKey> order;
  i.record_cache.for_each([&](const RecordTableKey& k, const LocalRecord& r) {
    LocalRecord want = local_record();
    want.last_touched_ts = r.last_touched_ts;
    want.record_data_size = 14;
    EXPECT_EQ(r, want);
    total += record_storage_size(k, r).value();
    order.push_back(k);
  });
  EXPECT_EQ(order, (std::vector<RecordTableKey>{rk(5), rk(4), rk(3), rk(2), rk(1)}));
  EXPECT_EQ(i.total_storage_space.get().value(), total);
  EXPECT_EQ(keys(t, kSubkeyRowsColumn).size(), 10u);
}

TEST_F(RecordLoadTest, ProgressAtMostOncePerSecond) {
  {
    TableDB t = open_table();
    for (uint8_t f = 1; f <= 12; ++f) put_record(t, f, f);
    // The first record read is out of step with its subkey count.
    RemoteRecord short_lists = stored(1);
    short_lists.subkey_seqs.pop_back();
    ASSERT_TRUE(rt_.block_on(t.store_json(kRecordRowsColumn, rk(1).bytes(), short_lists)));
  }
  auto previous = set_clock_source(std::make_shared<CreepingClock>());
  auto i = loaded();
  set_clock_source(previous);
  EXPECT_EQ(i->record_cache.length(), 12u);
  const auto lines = info("  Records loaded: (");
  ASSERT_FALSE(lines.empty());
  std::optional<uint64_t> last;
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" / 12) 1 repaired "), std::string::npos) << line;
    const uint64_t us = std::stoull(line.substr(line.rfind(' ') + 1));
    if (last) EXPECT_GT(us - *last, 1'000'000u) << line;
    last = us;
  }
}

}  // namespace
}  // namespace lumerk
