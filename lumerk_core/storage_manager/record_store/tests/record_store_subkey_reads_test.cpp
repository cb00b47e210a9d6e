// Subkey reads of a record store over a real table store with a device
// key: the read's outcomes, the row load and its faults, the timed waits for
// the store's locks on a manual clock, an action dropped unfinished, and a
// read under a subkey lock its caller holds.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/storage_manager/record_lock_table/tests/lock_test_support.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/compression.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::subkey_reads_test {
namespace {

using namespace record_test;
using record_lock_testing::settle;

OpaqueRecordKey okey(uint8_t fill) { return typed<OpaqueRecordKey>(fill, 32); }
SubkeyTableKey sk(uint8_t fill, uint32_t subkey) { return {okey(fill), subkey}; }
SharedRecordData shared(RecordData d) { return std::make_shared<const RecordData>(std::move(d)); }

// Subkeys 0 and 2 of 3 stored (10 and 20 bytes), subkey 1 never written.
template <class Detail>
Record<Detail> stored(Detail detail) {
  Record<Detail> r = record(std::move(detail));
  r.rebuild_subkey_info({{1, 10}, {std::nullopt, 0}, {2, 20}});
  return r;
}
// The row each stored subkey is seeded with.
RecordData row_value(uint32_t subkey) { return value(subkey == 0 ? 1 : 2, subkey == 0 ? 10 : 20); }

// A core's table store in a temporary folder (the manual clock first when
// the test asks for one, so that every timer runs on it).
class SubkeyReadFixture : public ::testing::Test {
 protected:
  explicit SubkeyReadFixture(bool manual_clock = false) {
    if (manual_clock) clock_.emplace();
    rt_.emplace(manual_clock ? 1 : 2, 2);
    core_.emplace(*rt_, tstest::test_config(dir_.path()));
    EXPECT_TRUE(core_->start());
    registry_.emplace(LumerkComponentRegistry::create(
        LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                             std::make_shared<const LumerkConfig>(tstest::test_config(dir_.path()))}));
    serve_table_store(*registry_, core_->tstore());
  }
  ~SubkeyReadFixture() override {
    registry_.reset();
    core_.reset();
    rt_.reset();
  }

  // A store named `name` holding the records of `fills`, each with the rows
  // of its stored subkeys.
  template <class Detail>
  RecordStore<Detail> open(std::string name, const std::vector<uint8_t>& fills, Detail detail) {
    const RecordStoreLimits limits = local_limits_from_config({});
    auto table = rt_->block_on(open_record_store_table(core_->tstore(), name, limits));
    EXPECT_TRUE(table) << table.error().to_string();
    for (const uint8_t fill : fills) {
      EXPECT_TRUE(
          rt_->block_on(table->store_json(kRecordRowsColumn, RecordTableKey{okey(fill)}.bytes(), stored(detail))));
      for (const uint32_t s : {0u, 2u})
        EXPECT_TRUE(rt_->block_on(table->store_json(kSubkeyRowsColumn, sk(fill, s).bytes(), row_value(s))));
    }
    auto store = rt_->block_on(RecordStore<Detail>::create(*registry_, std::move(name), limits));
    EXPECT_TRUE(store) << store.error().to_string();
    return std::move(*store);
  }
  LocalRecordStore local(const std::vector<uint8_t>& fills) {
    return open<LocalRecordDetail>("local", fills, local_detail());
  }

  // Writes `stored` as the stored bytes of a subkey row, bypassing the
  // table's encryption and compression.
  void put_raw(const TableDB& table, const SubkeyTableKey& key, const ByteBuffer& stored_bytes) {
    const ByteBuffer stored_key = rt_->block_on(table.maybe_encrypt(compress_sized(key.bytes()), true));
    DBTransaction tx;
    tx.put(kSubkeyRowsColumn, stored_key, stored_bytes);
    ASSERT_TRUE(rt_->block_on(table.unlocked_inner()->database.write(std::move(tx))));
  }
  // A subkey row holding `text` as its JSON.
  void put_text(const TableDB& table, const SubkeyTableKey& key, std::string_view text) {
    ASSERT_TRUE(rt_->block_on(table.store(kSubkeyRowsColumn, key.bytes(), ByteBuffer(text.begin(), text.end()))));
  }
  void delete_row(const TableDB& table, const SubkeyTableKey& key) {
    ASSERT_TRUE(rt_->block_on(table.delete_key(kSubkeyRowsColumn, key.bytes())));
  }

  template <class Detail>
  static std::optional<SharedRecordData> cached(const RecordStore<Detail>& s, const SubkeyTableKey& key) {
    return s.with_inner([&](RecordStoreInner<Detail>& in) -> std::optional<SharedRecordData> {
      const SharedRecordData* v = in.record_index.subkey_cache.get_and_touch(key);
      return v ? std::optional(*v) : std::nullopt;
    });
  }

  std::optional<testing::ScopedManualClock> clock_;
  log::ScopedCapture capture_;
  std::optional<Runtime> rt_;
  testing::TempDir dir_;
  std::optional<tstest::Core> core_;
  std::optional<LumerkComponentRegistry> registry_;
};

using SubkeyReadTest = SubkeyReadFixture;

TEST_F(SubkeyReadTest, ReadOutcomes) {
  const SharedRecordData pending_data = shared(value(7, 30, 0xcd));
  struct Case {
    const char* what;
    uint8_t fill;
    uint32_t subkey;
    bool want_descriptor;
    std::function<void(LocalRecordStore&)> setup;
    std::optional<LumerkAPIError> error;
    std::optional<RecordData> value;  // and cached
    bool descriptor;
  };
  const auto in_log = [](uint8_t fill, UncommittedSubkeyChange change, bool pending) {
    return [=](LocalRecordStore& s) {
      s.with_inner([&](LocalRecordStore::Inner& in) {
        auto& index = in.record_index;
        if (!pending) {
          index.uncommitted_subkey_changes.insert_or_assign(sk(fill, 0), change);
          return;
        }
        auto map = index.pending_uncommitted_subkey_changes ? *index.pending_uncommitted_subkey_changes
                                                            : UncommittedSubkeyChanges{};
        map.insert_or_assign(sk(fill, 0), change);
        index.pending_uncommitted_subkey_changes = std::make_shared<const UncommittedSubkeyChanges>(std::move(map));
      });
    };
  };
  const UncommittedSubkeyChange update{UncommittedSubkeyChange::Update{pending_data, std::nullopt}};
  const UncommittedSubkeyChange deletion{UncommittedSubkeyChange::Delete{std::nullopt, false}};
  const std::vector<Case> cases = {
      {"subkey equal to the count",
       1,
       3,
       true,
       {},
       LumerkAPIError::invalid_argument("subkey out of range", "subkey", 3),
       std::nullopt,
       false},
      {"the last subkey", 1, 2, true, {}, std::nullopt, row_value(2), true},
      {"a record not held", 9, 0, true, {}, std::nullopt, std::nullopt, false},
      {"never written, descriptor asked", 1, 1, true, {}, std::nullopt, std::nullopt, true},
      {"never written, descriptor not asked", 1, 1, false, {}, std::nullopt, std::nullopt, false},
      {"an uncommitted change wins over the row", 2, 0, false, in_log(2, update, false), std::nullopt, *pending_data,
       false},
      {"the pending commit's change wins over the row", 3, 0, false, in_log(3, update, true), std::nullopt,
       *pending_data, false},
      {"an uncommitted deletion loads the row over the pending commit's data", 4, 0, true,
       [&](LocalRecordStore& s) {
         in_log(4, update, true)(s);
         in_log(4, deletion, false)(s);
       },
       std::nullopt, row_value(0), true},
      {"a missing row", 5, 0, true, [&](LocalRecordStore& s) { delete_row(s.settings().table, sk(5, 0)); },
       std::nullopt, std::nullopt, true},
      {"a row of malformed JSON", 6, 0, true,
       [&](LocalRecordStore& s) { put_text(s.settings().table, sk(6, 0), "{\"signed_value_data\":"); },
       LumerkAPIError::internal(""), std::nullopt, false},
  };
  LocalRecordStore store = local({1, 2, 3, 4, 5, 6});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setup) c.setup(store);
    auto got = rt_->block_on(store.get_subkey(okey(c.fill), c.subkey, c.want_descriptor));
    const auto in_cache = cached(store, sk(c.fill, c.subkey));
    if (c.error) {
      ASSERT_FALSE(got);
      if (c.error->variant() == LumerkAPIError::Variant::Internal)
        EXPECT_EQ(got.error().variant(), LumerkAPIError::Variant::Internal) << got.error().to_string();
      else
        EXPECT_EQ(got.error(), *c.error) << got.error().to_string();
      EXPECT_FALSE(in_cache);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->opt_descriptor.has_value(), c.descriptor);
    if (c.descriptor) EXPECT_EQ(**got->opt_descriptor, descriptor());
    ASSERT_EQ(got->opt_value.has_value(), c.value.has_value());
    ASSERT_EQ(in_cache.has_value(), c.value.has_value());
    if (!c.value) continue;
    EXPECT_EQ(**got->opt_value, *c.value->signed_value_data);
    // The caller shares the cached value.
    EXPECT_EQ(got->opt_value->get(), (*in_cache)->signed_value_data.get());
  }
}

TEST_F(SubkeyReadTest, ASecondReadTouchesNoTableAndSharesTheFirstValue) {
  LocalRecordStore store = local({1});
  auto first = rt_->block_on(store.get_subkey(okey(1), 0, false));
  ASSERT_TRUE(first && first->opt_value) << (first ? "no value" : first.error().to_string());
  // Without its row, only the cache can answer.
  delete_row(store.settings().table, sk(1, 0));
  auto second = rt_->block_on(store.get_subkey(okey(1), 0, false));
  ASSERT_TRUE(second && second->opt_value);
  EXPECT_EQ(second->opt_value->get(), first->opt_value->get());
  EXPECT_EQ(**first->opt_value, *row_value(0).signed_value_data);
}

TEST_F(SubkeyReadTest, RowLoads) {
  LocalRecordStore store = local({1});
  const TableDB& table = store.settings().table;
  const auto action = [&](uint32_t subkey, std::optional<SharedRecordData> v = std::nullopt) {
    return LoadAction(sk(1, subkey), table, std::move(v));
  };

  {
    SCOPED_TRACE("a value in the action: no read, twice");
    const SharedRecordData held = shared(value(9, 4, 0x77));
    put_text(table, sk(1, 0), "not JSON");  // a read would fail
    LoadAction a = action(0, held);
    for (int i = 0; i < 2; ++i) {
      auto got = rt_->block_on(LocalRecordStore::load_subkey_row(a));
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(got->value().get(), held.get());
    }
    a.finished = true;
  }
  {
    SCOPED_TRACE("a loaded action keeps its value; the snapshot form gives its slot");
    LoadAction a = action(2);
    auto first = rt_->block_on(LocalRecordStore::load_subkey_row(5, a));
    ASSERT_TRUE(first && first->second) << (first ? "no value" : first.error().to_string());
    EXPECT_EQ(first->first, 5u);
    EXPECT_EQ(**first->second, row_value(2));
    delete_row(table, sk(1, 2));
    auto again = rt_->block_on(LocalRecordStore::load_subkey_row(a));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(again->value().get(), first->second->get());
    a.finished = true;
  }

  core_->config().table_store.max_value_size_mb = 1;
  struct Case {
    const char* what;
    std::function<void(const SubkeyTableKey&)> put;
    std::string error;  // the error's text starts with it; empty: loads
    std::string tstore_error;
  };
  const std::string good = [] {
    const auto bytes = table_store_detail::json_bytes(row_value(0));
    return std::string(bytes->begin(), bytes->end());
  }();
  const std::vector<Case> cases = {
      {"23 stored bytes", [&](const SubkeyTableKey& k) { put_raw(table, k, ByteBuffer(23, 1)); },
       "Generic: data too short for nonce", "maybe_decrypt: data too short for nonce: 23 < 24"},
      {"24 stored bytes", [&](const SubkeyTableKey& k) { put_raw(table, k, ByteBuffer(24, 1)); },
       "Generic: Generic: failed to get uncompressed size: ", ""},
      {"an announced length above the bound",
       [&](const SubkeyTableKey& k) {
         put_raw(table, k, rt_->block_on(table.maybe_encrypt({0x01, 0x00, 0x10, 0x00, 0x00}, false)));
       },
       "Generic: Generic: decompression exceeded maximum size: 1048577 > 1048576", ""},
      {"JSON and a trailing x", [&](const SubkeyTableKey& k) { put_text(table, k, good + "x"); }, "Internal: ", ""},
      {"JSON and trailing blanks", [&](const SubkeyTableKey& k) { put_text(table, k, good + " \n\t "); }, "", ""},
      {"no row", [&](const SubkeyTableKey& k) { delete_row(table, k); }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture_->clear();
    c.put(sk(1, 0));
    LoadAction a = action(0);
    auto got = rt_->block_on(LocalRecordStore::load_subkey_row(a));
    a.finished = true;
    std::vector<std::string> errors;
    for (const auto& r : capture_->matching(log::Level::Error, "tstore")) errors.push_back(r.message);
    EXPECT_EQ(errors, c.tstore_error.empty() ? std::vector<std::string>{} : std::vector{c.tstore_error});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().to_string().starts_with(c.error)) << got.error().to_string();
      EXPECT_FALSE(a.value);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    if (std::string_view(c.what) == "no row") {
      EXPECT_FALSE(*got);
      EXPECT_FALSE(a.value);
    } else {
      ASSERT_TRUE(*got);
      EXPECT_EQ(***got, row_value(0));
    }
  }
}

TEST_F(SubkeyReadTest, AnActionDroppedUnfinishedLogsOneError) {
  LocalRecordStore store = local({1});
  const auto prepare = [&] {
    return store.with_inner(
        [](LocalRecordStore::Inner& in) { return in.record_index.prepare_subkey_load(okey(1), 0); });
  };
  {
    auto prepared = prepare();
    ASSERT_TRUE(prepared && std::holds_alternative<SubkeyLoadPrepared>(*prepared));
    store.with_inner([&](LocalRecordStore::Inner& in) {
      in.record_index.finish_subkey_load(std::move(std::get<SubkeyLoadPrepared>(*prepared).action));
    });
  }
  EXPECT_TRUE(capture_->matching(log::Level::Error).empty());
  {
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    LoadAction moved = std::move(std::get<SubkeyLoadPrepared>(*prepared).action);
  }
  const auto errors = capture_->matching(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "LoadAction dropped without being finished: " + okey(1).to_string() + ":0");
  EXPECT_EQ(errors[0].target, "stor");
  EXPECT_TRUE(errors[0].fields.empty());
}

TEST_F(SubkeyReadTest, ALockedReadTakesNoSecondLock) {
  LocalRecordStore store = local({1});
  RemoteRecordStore other = open<RemoteRecordDetail>("remote", {}, RemoteRecordDetail{});
  using Guard = RecordStoreRecordLockTable::SubkeyGuard;
  Guard held = rt_->block_on(store.record_lock_table().lock_subkey(okey(1), 0, RecordStoreSubkeyLockPurpose::Get));
  auto got = rt_->block_on(timeout(5000, store.get_subkey_locked(held, true)));
  ASSERT_TRUE(got) << "the read waited for the lock its caller holds";
  ASSERT_TRUE(*got) << got->error().to_string();
  ASSERT_TRUE((*got)->opt_value && (*got)->opt_descriptor);
  EXPECT_EQ(**(*got)->opt_value, *row_value(0).signed_value_data);

  Guard foreign = rt_->block_on(other.record_lock_table().lock_subkey(okey(1), 0, RecordStoreSubkeyLockPurpose::Get));
  auto refused = rt_->block_on(store.get_subkey_locked(foreign, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), LumerkAPIError::Variant::Internal);
}

// Waits for a store's lock on a manual clock: the test holds the lock, the
// waiter runs as a task of its own and the clock moves only when told.
class LockWaitTest : public SubkeyReadFixture {
 protected:
  LockWaitTest() : SubkeyReadFixture(true) {}

  // Holds `hold`'s guard for `held_ms` while `wait` runs; `wait`'s result.
  template <class Held, class T>
  T behind_held_lock(Awaitable<Held> hold, Awaitable<T> wait, uint64_t held_ms) {
    std::optional<Held> holder;
    std::optional<MustJoinHandle<T>> waiter;
    rt_->block_on(start(holder, waiter, std::move(hold), std::move(wait)));
    const bool logged = log::enabled(log::Level::Debug);
    if (held_ms > 200) {
      advance_ms(200, logged ? 1 : 0);
      if (logged) EXPECT_EQ(reports().size(), 1u) << "the first line comes while the lock is still waited for";
      advance_ms(held_ms - 200, logged ? 1 : 0);
    } else {
      advance_ms(held_ms, 0);
    }
    holder.reset();
    return rt_->block_on(waiter->join());
  }
  template <class Held, class T>
  static Awaitable<void> start(std::optional<Held>& holder, std::optional<MustJoinHandle<T>>& waiter,
                               Awaitable<Held> hold, Awaitable<T> wait) {
    Held held = co_await std::move(hold);
    holder.emplace(std::move(held));
    waiter.emplace(spawn("lock waiter", std::move(wait)));
    auto settling = settle();
    co_await std::move(settling);
  }
  // The store's lock-wait lines (the lock table's own lines start apart).
  std::vector<log::Record> reports() {
    std::vector<log::Record> out;
    for (auto& r : capture_->matching(log::Level::Debug, "stor"))
      if (r.message.starts_with("RecordStore(")) out.push_back(std::move(r));
    return out;
  }
  void advance_ms(uint64_t ms, std::size_t count) {
    (*clock_)->advance_us(ms * 1000);
    for (int i = 0; i < 2000 && reports().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::string> report_texts() {
    std::vector<std::string> out;
    for (const auto& r : reports()) {
      EXPECT_EQ(r.field("__LUMERK_LOG_KEY") ? *r.field("__LUMERK_LOG_KEY") : "", registry_->log_key());
      out.push_back(r.message);
    }
    return out;
  }

  template <class Detail>
  APIResult<GetResult> read_behind(const RecordStore<Detail>& store, uint64_t held_ms) {
    return behind_held_lock(store.record_lock_table().lock_subkey(okey(1), 0, RecordStoreSubkeyLockPurpose::Set),
                            store.get_subkey(okey(1), 0, true), held_ms);
  }
  static std::vector<std::string> slow_lines(const std::string& prefix) {
    return {prefix + "Duration limit exceeded: 200.000ms", prefix + "Excessive duration: 350.000ms"};
  }
};

TEST_F(LockWaitTest, SubkeyReadWaits) {
  LocalRecordStore local_store = local({1});
  RemoteRecordStore remote_store = open<RemoteRecordDetail>("remote", {1}, RemoteRecordDetail{});
  const auto check_read = [](const APIResult<GetResult>& got) {
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(got->opt_value && got->opt_descriptor);
    EXPECT_EQ(**got->opt_value, *row_value(0).signed_value_data);
  };
  {
    SCOPED_TRACE("150 ms");
    check_read(read_behind(local_store, 150));
    EXPECT_TRUE(report_texts().empty());
  }
  for (const bool local_one : {true, false}) {
    SCOPED_TRACE(local_one ? "350 ms, local" : "350 ms, remote");
    capture_->clear();
    // The second read of the subkey comes from the cache: only the wait differs.
    check_read(local_one ? read_behind(local_store, 350) : read_behind(remote_store, 350));
    EXPECT_EQ(report_texts(), slow_lines(local_one ? "RecordStore(local)::get_subkey lock: "
                                                   : "RecordStore(remote)::get_subkey lock: "));
  }
  {
    SCOPED_TRACE("350 ms with DEBUG off");
    capture_->clear();
    log::set_max_level(log::Level::Info);
    check_read(read_behind(local_store, 350));
    log::set_max_level(log::Level::Trace);
    EXPECT_TRUE(capture_->matching(log::Level::Debug, "stor").empty());
  }
}

TEST_F(LockWaitTest, RecordLockWaitsOfTheTransactionOperations) {
  RemoteRecordStore store = open<RemoteRecordDetail>("remote", {}, RemoteRecordDetail{});
  const auto wait_behind = [&](uint64_t held_ms) {
    auto hold = store.record_lock_table().lock_record(okey(1), RecordStoreLockPurpose::New);
    auto wait = timed_lock_wait(store.shared_settings(), log_commit_inbound_transaction_lock,
                                store.record_lock_table().lock_record(okey(1), RecordStoreLockPurpose::TransactCommit));
    auto guard = behind_held_lock(std::move(hold), std::move(wait), held_ms);
    EXPECT_EQ(guard.purpose(), RecordStoreLockPurpose::TransactCommit);
  };
  wait_behind(150);
  EXPECT_TRUE(report_texts().empty());
  wait_behind(350);
  EXPECT_EQ(report_texts(), slow_lines("RecordStore(remote)::commit_inbound_transaction lock: "));
  capture_->clear();
  log::set_max_level(log::Level::Info);
  wait_behind(350);
  log::set_max_level(log::Level::Trace);
  EXPECT_TRUE(capture_->matching(log::Level::Debug, "stor").empty());
}

TEST_F(SubkeyReadTest, EachLockWaitEventNamesItsOperation) {
  LocalRecordStore local_store = local({});
  const RecordStoreSettings& store = local_store.settings();
  const std::vector<std::pair<RecordStoreLockWaitEvent, const char*>> events = {
      {log_get_subkey_lock, "get_subkey"},
      {log_inspect_record_lock, "inspect_record"},
      {log_new_record_lock, "new_record"},
      {log_begin_inbound_transaction_lock, "begin_inbound_transaction"},
      {log_inbound_transaction_get_lock, "inbound_transaction_get"},
      {log_inbound_transaction_set_lock, "inbound_transaction_set"},
      {log_end_inbound_transaction_lock, "end_inbound_transaction"},
      {log_rollback_inbound_transaction_lock, "rollback_inbound_transaction"},
      {log_commit_inbound_transaction_lock, "commit_inbound_transaction"},
      {log_set_subkeys_multiple_records_lock, "set_subkeys_multiple_records"},
      {log_set_subkey_lock, "set_subkey"},
  };
  capture_->clear();
  for (const auto& [event, name] : events) event(store, "Excessive duration: 1.000s");
  const auto lines = capture_->matching(log::Level::Debug, "stor");
  ASSERT_EQ(lines.size(), events.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].message,
              std::string("RecordStore(local)::") + events[i].second + " lock: Excessive duration: 1.000s");
    ASSERT_NE(lines[i].field("__LUMERK_LOG_KEY"), nullptr);
    EXPECT_EQ(*lines[i].field("__LUMERK_LOG_KEY"), registry_->log_key());
  }
}

}  // namespace
}  // namespace lumerk::subkey_reads_test
