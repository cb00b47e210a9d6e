// The record store over a real table store: its start-up from the rows in
// its folder, the limits its table is opened with, the record accessor with
// its space accounting and change log, the reads run through it, and the
// accessor used from several threads at once.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"

namespace lumerk {
namespace {

using namespace record_test;
using RChange = UncommittedRecordChange<RemoteRecordDetail>;

OpaqueRecordKey okey(uint8_t fill) { return typed<OpaqueRecordKey>(fill, 32); }
RecordTableKey rk(uint8_t fill) { return {okey(fill)}; }

// Subkeys 0 and 2 of 3 stored (10 and 20 bytes), touched at `touched`.
template <class Detail>
Record<Detail> stored(Detail detail, uint64_t touched) {
  Record<Detail> r = record(std::move(detail));
  r.rebuild_subkey_info({{1, 10}, {std::nullopt, 0}, {2, 20}});
  r.last_touched_ts = touched;
  return r;
}
RemoteRecord remote(uint64_t touched) { return stored(RemoteRecordDetail{}, touched); }
// A touch time of today's length.
constexpr uint64_t kT = 1700000000000000;

// The descriptor with `extra` more schema bytes: each zero byte adds ",0",
// two characters, to the record's JSON text.
void grow_schema(RemoteRecord& r, std::size_t extra) {
  SignedValueDescriptor d = *r.descriptor;
  d.schema_data.resize(d.schema_data.size() + extra, 0);
  r.descriptor = std::make_shared<const SignedValueDescriptor>(std::move(d));
}

class RecordStoreTest : public ::testing::Test {
 protected:
  RecordStoreTest() {
    EXPECT_TRUE(core_.start());
    serve_table_store(registry_, core_.tstore());
  }

  // Writes record rows (and the subkey rows of their stored subkeys) into
  // the store's table, as an earlier run left them.
  template <class Detail>
  void seed(std::string_view name, const std::vector<std::pair<uint8_t, Record<Detail>>>& records) {
    auto table = rt_.block_on(open_record_store_table(core_.tstore(), name, local_limits_from_config({})));
    ASSERT_TRUE(table) << table.error().to_string();
    for (const auto& [fill, r] : records) {
      ASSERT_TRUE(rt_.block_on(table->store_json(kRecordRowsColumn, rk(fill).bytes(), r)));
      for (uint32_t s = 0; s < r.subkey_count; ++s)
        if (r.stored_subkeys.contains(s))
          ASSERT_TRUE(rt_.block_on(table->store_json(kSubkeyRowsColumn, SubkeyTableKey{okey(fill), s}.bytes(),
                                                     value(r.subkey_seqs[s], r.subkey_sizes[s]))));
    }
  }

  template <class Detail>
  RecordStore<Detail> open(std::string name, RecordStoreLimits limits) {
    auto store = rt_.block_on(RecordStore<Detail>::create(registry_, std::move(name), std::move(limits)));
    EXPECT_TRUE(store) << store.error().to_string();
    return std::move(*store);
  }
  RemoteRecordStore remote_store() { return open<RemoteRecordDetail>("remote", remote_limits_from_config({}, 1)); }
  LocalRecordStore local_store() { return open<LocalRecordDetail>("local", local_limits_from_config({})); }

  template <class Detail>
  static std::vector<std::pair<RecordTableKey, Record<Detail>>> cached(const RecordStore<Detail>& s) {
    return s.with_inner([](const RecordStoreInner<Detail>& in) {
      std::vector<std::pair<RecordTableKey, Record<Detail>>> out;
      in.record_index.record_cache.for_each(
          [&](const RecordTableKey& k, const Record<Detail>& r) { out.emplace_back(k, r); });
      return out;
    });
  }
  template <class Detail>
  static uint64_t counter(const RecordStore<Detail>& s) {
    return s.with_inner(
        [](const RecordStoreInner<Detail>& in) { return in.record_index.total_storage_space.get().value(); });
  }
  template <class Detail>
  static UncommittedRecordChanges<Detail> change_log(const RecordStore<Detail>& s) {
    return s.with_inner([](const RecordStoreInner<Detail>& in) { return in.record_index.uncommitted_record_changes; });
  }
  // Replaces the storage counter by one with a byte limit of the test's
  // choosing and `value`.
  template <class Detail>
  static void set_counter(const RecordStore<Detail>& s, std::optional<uint64_t> limit, uint64_t value) {
    s.with_inner([&](RecordStoreInner<Detail>& in) {
      in.record_index.total_storage_space = LimitedSize::create("key-1", "total_storage_space", limit, value).value();
    });
  }
  std::size_t update_lines() {
    std::size_t n = 0;
    for (const auto& r : capture_->matching(log::Level::Debug, "stor::record_index"))
      n += r.message.starts_with("add_uncommitted_record_update: ");
    return n;
  }

  log::ScopedCapture capture_;
  Runtime rt_{2, 2};
  testing::TempDir dir_;
  tstest::Core core_{rt_, tstest::test_config(dir_.path())};
  LumerkComponentRegistry registry_ = LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(tstest::test_config(dir_.path()))});
};

// Rows of both kinds of store come back as records equal to those written,
// the counter their sum, the change log empty; the last touched is the most
// recently used.
TEST_F(RecordStoreTest, CreateLoadsEveryStoredRecord) {
  std::vector<std::pair<uint8_t, RemoteRecord>> remote_rows = {{1, remote(30)}, {2, remote(10)}, {3, remote(20)}};
  std::vector<std::pair<uint8_t, LocalRecord>> local_rows = {
      {4, stored(local_detail(), 5)}, {5, stored(LocalRecordDetail(SafetySelection::safe({})), 6)}};
  seed<RemoteRecordDetail>("remote", remote_rows);
  seed<LocalRecordDetail>("local", local_rows);
  const auto check = [](const auto& store, auto rows, std::vector<uint8_t> order) {
    std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      return std::find(order.begin(), order.end(), a.first) < std::find(order.begin(), order.end(), b.first);
    });
    const auto held = cached(store);
    ASSERT_EQ(held.size(), rows.size());
    uint64_t total = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(held[i].first, rk(rows[i].first));
      EXPECT_EQ(held[i].second, rows[i].second);
      total += record_storage_size(held[i].first, held[i].second).value();
    }
    EXPECT_EQ(counter(store), total);
    EXPECT_TRUE(change_log(store).empty());
  };
  check(remote_store(), remote_rows, {2, 3, 1});
  check(local_store(), local_rows, {4, 5});
}

TEST_F(RecordStoreTest, CreateReturnsTheFirstFailure) {
  core_.stop();  // the table store refuses to open tables
  auto store = rt_.block_on(RemoteRecordStore::create(registry_, "remote", remote_limits_from_config({}, 1)));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().to_api_error().to_string(), "Not initialized");
  ASSERT_TRUE(core_.start());
}

// The remote table gets a quarter of the processor threads as connections,
// the local one a single connection; the watch and transaction times follow
// the RPC time-out.
TEST_F(RecordStoreTest, LimitsAsOpened) {
  struct Case {
    uint32_t threads;
    uint64_t connections;
  };
  for (const Case& c : {Case{1, 1}, Case{8, 2}, Case{16, 4}}) {
    SCOPED_TRACE(c.threads);
    RemoteRecordStore s = open<RemoteRecordDetail>("remote", remote_limits_from_config({}, c.threads));
    EXPECT_EQ(s.settings().table.unlocked_inner()->database.config().connections, c.connections);
    EXPECT_EQ(s.settings().table.opened_column_count(), kRecordStoreTableColumns);
  }
  LocalRecordStore l = local_store();
  EXPECT_EQ(l.settings().table.unlocked_inner()->database.config().connections, 1u);
  EXPECT_EQ(l.name(), "local");

  LumerkConfigInternal internal = internal_config();
  EXPECT_EQ(l.limits().min_watch_expiration, 5000000u);
  EXPECT_EQ(l.limits().transaction_timeout, 10000000u);
  internal.network.rpc.timeout_ms = 1234;
  for (const RecordStoreLimits& limits :
       {local_limits_from_config({}, internal), remote_limits_from_config({}, 4, internal)}) {
    EXPECT_EQ(limits.min_watch_expiration, 1234000u);
    EXPECT_EQ(limits.transaction_timeout, 2468000u);
  }
}

TEST_F(RecordStoreTest, AccessorCases) {
  const uint64_t s = record_storage_size(rk(1), remote(kT)).value();  // the three records' size
  const uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string what;
    uint8_t key;
    std::function<void(RemoteRecord&)> op;
    int calls = 1;
    std::optional<uint64_t> limit;      // a byte limit for the storage counter
    std::optional<uint64_t> counter;    // the counter's value, else the records' sum
    std::optional<std::string> error;   // the accessor's failure
    std::vector<uint8_t> evicted = {};  // least recently used first
    int64_t growth = 0;                 // of the record's size, on success
  };
  const auto read_only = [](RemoteRecord&) {};
  const auto grow50 = [](RemoteRecord& r) { grow_schema(r, 25); };
  const std::vector<Case> cases = {
      {"a key not held", 9, read_only},
      {"two read-only calls", 3, read_only, 2},
      {"the JSON text 50 bytes longer", 2, grow50, 1, {}, {}, {}, {}, 50},
      {"a full store evicts its least recently used", 3, grow50, 1, 3 * s, {}, {}, {2}, 50},
      // About three and a half records: no longer than the store once its
      // own old size is counted out, so making room would evict it too.
      {"grown past the whole store",
       3,
       [s](RemoteRecord& r) { grow_schema(r, s + s / 4); },
       1,
       3 * s,
       {},
       "Generic: can not make enough room in record store"},
      {"the counter overflows", 2, grow50, 1, {}, kAllOnes - 10, "Internal: Overflow("},
      {"the counter below zero", 2, [](RemoteRecord& r) { r.subkey_sizes[0] = 0; }, 1, {}, 0, "Internal: BelowZero("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Record 2 is the least recently touched, so the least recently used.
    seed<RemoteRecordDetail>("remote", {{2, remote(kT + 10)}, {1, remote(kT + 20)}, {3, remote(kT + 30)}});
    {
      RemoteRecordStore store = remote_store();
      ASSERT_EQ(counter(store), 3 * s);
      if (c.limit || c.counter) set_counter(store, c.limit, c.counter.value_or(3 * s));
      const uint64_t before_counter = counter(store);
      const auto before = cached(store);
      capture_->clear();

      int ran = 0;
      std::vector<Timestamp> touched;
      APIResult<std::optional<Timestamp>> result = std::optional<Timestamp>();
      for (int n = 0; n < c.calls; ++n) {
        result = store.with_record_mut(okey(c.key), [&](RemoteRecord& r) {
          ++ran;
          c.op(r);
          return r.last_touched_ts;
        });
        if (result && *result) touched.push_back(**result);
      }

      if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().to_string().starts_with(*c.error)) << result.error().to_string();
        EXPECT_EQ(counter(store), before_counter);
        const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
        auto after = cached(store);
        std::sort(after.begin(), after.end(), by_key);
        auto sorted = before;
        std::sort(sorted.begin(), sorted.end(), by_key);
        EXPECT_EQ(after, sorted);  // nothing evicted, the record as it was
        EXPECT_TRUE(change_log(store).empty());
        continue;
      }
      ASSERT_TRUE(result) << result.error().to_string();
      if (c.key == 9) {
        EXPECT_FALSE(*result);
        EXPECT_EQ(ran, 0);
        EXPECT_EQ(counter(store), before_counter);
        EXPECT_TRUE(change_log(store).empty());
        EXPECT_EQ(cached(store), before);
        continue;
      }
      ASSERT_TRUE(*result);
      EXPECT_EQ(ran, c.calls);
      EXPECT_EQ(update_lines(), static_cast<std::size_t>(c.calls));
      for (std::size_t n = 1; n < touched.size(); ++n) EXPECT_GE(touched[n], touched[n - 1]);

      RemoteRecord old_record;
      for (const auto& [k, r] : before)
        if (k == rk(c.key)) old_record = r;
      const auto after = cached(store);
      ASSERT_FALSE(after.empty());
      // The record is the most recently used, with its new content.
      EXPECT_EQ(after.back().first, rk(c.key));
      RemoteRecord only_touched = old_record;
      only_touched.last_touched_ts = touched.back();
      RemoteRecord expected = only_touched;
      c.op(expected);
      EXPECT_EQ(after.back().second, expected);
      EXPECT_GT(expected.last_touched_ts, old_record.last_touched_ts);
      // The touch alone may change the length of the time's text.
      const uint64_t touched_size = record_storage_size(rk(c.key), only_touched).value();
      EXPECT_EQ(record_storage_size(rk(c.key), expected).value(), touched_size + c.growth);

      uint64_t evicted_size = 0;
      std::vector<uint8_t> gone;
      for (const auto& [k, r] : before) {
        bool held = false;
        for (const auto& [k2, r2] : after) held = held || k2 == k;
        if (!held) {
          gone.push_back(k.record_key.bytes()[0]);
          evicted_size += record_storage_size(k, r).value();
        }
      }
      EXPECT_EQ(gone, c.evicted);
      EXPECT_EQ(counter(store), before_counter - evicted_size - s + touched_size + c.growth);

      const auto log = change_log(store);
      const auto entry = log.find(rk(c.key));
      ASSERT_NE(entry, log.end());
      const auto* update = std::get_if<RChange::Update>(&entry->second.change);
      ASSERT_NE(update, nullptr);
      EXPECT_EQ(update->old_record, old_record);
      EXPECT_EQ(update->old_record_size, s);
      EXPECT_EQ(update->new_record, expected);
      EXPECT_EQ(update->new_record_size, touched_size + c.growth);
      for (uint8_t e : c.evicted) {
        const auto deleted = log.find(rk(e));
        ASSERT_NE(deleted, log.end());
        EXPECT_TRUE(std::get<RChange::Delete>(deleted->second.change).is_lru);
      }
      EXPECT_EQ(log.size(), 1 + c.evicted.size());
    }
    ASSERT_TRUE(core_.delete_table("remote_records").value());
  }
}

// The six reads, on records in and out of a transaction, on a key not held
// and on a row whose schema bytes are damaged.
TEST_F(RecordStoreTest, Reads) {
  LocalRecord in_tx = stored(local_detail(), 5);
  LocalRecord no_tx = stored(LocalRecordDetail(SafetySelection::safe({})), 6);
  no_tx.detail.transaction_membership.reset();
  LocalRecord damaged = no_tx;
  SignedValueDescriptor bad = *damaged.descriptor;
  bad.schema_data = {0x44, 0x46, 0x4c};  // too short for a kind
  damaged.descriptor = std::make_shared<const SignedValueDescriptor>(bad);
  seed<LocalRecordDetail>("local", {{1, in_tx}, {2, no_tx}, {3, damaged}});
  LocalRecordStore store = local_store();

  EXPECT_EQ(store.safety_selection_of(okey(1)).value(), in_tx.detail.safety_selection);
  EXPECT_EQ(store.safety_selection_of(okey(2)).value(), no_tx.detail.safety_selection);
  EXPECT_EQ(store.transaction_signer_of(okey(1)).value(), in_tx.detail.transaction_membership->operation_signer);
  EXPECT_EQ(store.transaction_signer_of(okey(2)).value(), std::nullopt);
  EXPECT_EQ(store.transaction_membership_of(okey(1)).value(), in_tx.detail.transaction_membership);
  EXPECT_EQ(store.transaction_membership_of(okey(2)).value(), std::nullopt);
  EXPECT_EQ(store.is_in_transaction(okey(1)).value(), true);
  EXPECT_EQ(store.is_in_transaction(okey(2)).value(), false);
  EXPECT_EQ(**store.descriptor_of(okey(2)).value(), *no_tx.descriptor);
  auto oss = store.owner_schema_safety_of(okey(1)).value();
  ASSERT_TRUE(oss);
  EXPECT_EQ(oss->owner, in_tx.descriptor->owner);
  EXPECT_EQ(oss->schema, DHTSchema::decode(in_tx.descriptor->schema_data).value());
  EXPECT_EQ(oss->schema.subkey_count(), 3u);
  EXPECT_EQ(oss->safety_selection, in_tx.detail.safety_selection);

  // A key not held: nothing from each.
  EXPECT_EQ(store.safety_selection_of(okey(9)).value(), std::nullopt);
  EXPECT_EQ(store.transaction_signer_of(okey(9)).value(), std::nullopt);
  EXPECT_EQ(store.transaction_membership_of(okey(9)).value(), std::nullopt);
  EXPECT_EQ(store.is_in_transaction(okey(9)).value(), std::nullopt);
  EXPECT_EQ(store.descriptor_of(okey(9)).value(), std::nullopt);
  EXPECT_FALSE(store.owner_schema_safety_of(okey(9)).value().has_value());

  // The damaged row is an error of this call, logged; the node goes on.
  capture_->clear();
  auto broken = store.owner_schema_safety_of(okey(3));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "Internal: stored schema does not decode");
  const auto errors = capture_->matching(log::Level::Error, "stor");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].message.starts_with("stored schema does not decode: " + okey(3).to_string()));
  EXPECT_EQ(store.is_in_transaction(okey(3)).value(), false);

  // Reads change nothing but the touch time: each read logged an update.
  for (const auto& [k, r] : cached(store)) {
    const LocalRecord& original = k == rk(1) ? in_tx : (k == rk(2) ? no_tx : damaged);
    LocalRecord touched = original;
    touched.last_touched_ts = r.last_touched_ts;
    EXPECT_EQ(r, touched);
  }
  EXPECT_EQ(change_log(store).size(), 3u);
}

// Accessor calls on one record from several threads: every call counted,
// the record and the counter consistent afterwards.
TEST_F(RecordStoreTest, AccessorFromSeveralThreads) {
  seed<RemoteRecordDetail>("remote", {{1, remote(10)}, {2, remote(20)}});
  RemoteRecordStore store = remote_store();
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RemoteRecordStore copy = store;  // handles share the store
      for (int n = 0; n < kCalls; ++n) {
        if (t == 0 && n % 10 == 0) {
          auto guard = copy.lock_inner();
          EXPECT_TRUE(guard->with_record_mut(okey(2), [](RemoteRecord&) {}).value());
          continue;
        }
        auto done = copy.with_record_mut(okey(1), [&](RemoteRecord& r) {
          ran.fetch_add(1, std::memory_order_relaxed);
          return r.last_touched_ts;
        });
        EXPECT_TRUE(done && *done);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), kThreads * kCalls - kCalls / 10);
  uint64_t total = 0;
  for (const auto& [k, r] : cached(store)) total += record_storage_size(k, r).value();
  EXPECT_EQ(counter(store), total);
  EXPECT_EQ(change_log(store).size(), 2u);
  EXPECT_EQ(update_lines(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace lumerk
