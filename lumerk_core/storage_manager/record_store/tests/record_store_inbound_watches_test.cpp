// The inbound watch table inside a real remote record store (a table store
// in a temporary folder): the id check and the expiry pass of the store, a
// seeded random run of every table operation with the marking done by real
// subkey writes, checked step by step against a plain model, and a watch
// handler holding its record lock while a write marks and the expiry pass
// runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/record_lock_table/tests/lock_test_support.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::record_store_inbound_watches_test {
namespace {

using namespace record_test;
using record_lock_testing::record_key;
using Store = RemoteRecordStore;

const MemberId kA = typed<MemberId>(0xa1, 32);  // the one member
const std::vector<MemberId> kWatchers = {kA, typed<MemberId>(0x11, 32), typed<MemberId>(0x12, 32),
                                         typed<MemberId>(0x13, 32)};
bool is_member(const MemberId& id) { return id == kA; }

Target to_node(uint8_t fill) { return Target{typed<NodeId>(fill, 32)}; }

ValueSubkeyRangeSet range(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet s;
  s.insert(first, last);
  return s;
}

constexpr uint32_t kSubkeys = 4;

class RecordStoreInboundWatchesTest : public ::testing::Test {
 protected:
  RecordStoreInboundWatchesTest() {
    EXPECT_TRUE(core_.start());
    serve_table_store(registry_, core_.tstore());
    RecordStoreLimits limits = remote_limits_from_config({}, 1);
    limits.public_watch_limit = 3;
    limits.member_watch_limit = 2;
    auto created = rt_.block_on(Store::create(registry_, "remote", limits));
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
  APIResult<void> write(uint8_t n, uint32_t subkey, WatchChangeMode mode) {
    auto data = std::make_shared<const RecordData>(value(seq_++, 16));
    return rt_.block_on(store_->set_subkey(record_key(n), subkey, std::move(data), std::move(mode), false));
  }
  template <class F>
  decltype(auto) table(F&& f) {
    return store_->with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) { return f(in.inbound_watches); });
  }
  InboundWatchId add(uint8_t n, InboundWatchParameters p) {
    auto r = table([&](InboundWatches& w) { return w.add_watch(store_->limits(), record_key(n), p, is_member); });
    EXPECT_TRUE(r);
    const auto* created = r ? std::get_if<InboundWatchResult::Created>(&r->value) : nullptr;
    EXPECT_NE(created, nullptr);
    return created != nullptr ? created->id : 0;
  }

  ValueSeqNum seq_ = 0;
  log::ScopedCapture capture_;
  Runtime rt_{1, 2};
  lumerk::testing::TempDir dir_;
  tstest::Core core_{rt_, tstest::test_config(dir_.path())};
  LumerkComponentRegistry registry_ = record_lock_testing::test_registry("inbound_watches");
  std::optional<Store> store_;
};

TEST_F(RecordStoreInboundWatchesTest, HasInboundWatchId) {
  create_record(1);
  const auto id = add(1, InboundWatchParameters{range(0, 3), 1'000'000, 2, kA, to_node(1)});
  struct Case {
    const char* name;
    uint64_t id;
    std::string result;
  };
  const Case cases[] = {
      {"zero", 0, LumerkAPIError::internal("invalid watch id").to_string()},
      {"in use", id, "true"},
      {"not in use", id + 1, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = store_->has_inbound_watch_id(c.id);
    EXPECT_EQ(held ? (*held ? "true" : "false") : held.error().to_string(), c.result);
  }
}

// The pass reads the monotonic clock once, under the store's mutex; a watch
// past its time but not yet visited still collects from real writes.
TEST_F(RecordStoreInboundWatchesTest, ExpiryPassOnTheStoreClock) {
  create_record(1);
  constexpr int64_t kT = 1'800'000'000'000'000;
  testing::ScopedManualClock clock(kT);
  const auto soon = add(1, InboundWatchParameters{range(0, 3), Timestamp(kT) + 10, 5, kA, to_node(1)});
  const auto later = add(1, InboundWatchParameters{range(0, 3), Timestamp(kT) + 20, 5, kA, to_node(2)});

  clock->advance_us(9);
  store_->check_inbound_watches();
  EXPECT_TRUE(*store_->has_inbound_watch_id(soon));

  clock->advance_us(5);  // past soon's end; no pass yet
  ASSERT_TRUE(write(1, 2, WatchChangeMode::mark_all()));
  auto taken = table([](InboundWatches& w) { return w.take_changes("test"); });
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].watch_id, soon);

  store_->check_inbound_watches();
  EXPECT_FALSE(*store_->has_inbound_watch_id(soon));
  EXPECT_TRUE(*store_->has_inbound_watch_id(later));
  clock->advance_us(6);  // exactly later's end
  store_->check_inbound_watches();
  EXPECT_FALSE(*store_->has_inbound_watch_id(later));
  table([](InboundWatches& w) { EXPECT_TRUE(w.record_watches.empty()); });
  std::vector<std::string> lines;
  for (const auto& r : capture_->matching(log::Level::Debug, "stor"))
    if (r.message.starts_with("dropped expired watch: ")) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"dropped expired watch: " + std::to_string(soon),
                                             "dropped expired watch: " + std::to_string(later)}));
}

// The plain model: every watch by id with its record and place in the
// order of adding.
struct ModelWatch {
  uint8_t record = 0;
  uint64_t order = 0;
  InboundWatchParameters params;
  ValueSubkeyRangeSet changed;
};

struct Model {
  std::map<InboundWatchId, ModelWatch> watches;
  uint64_t next_order = 0;

  // Watches of a record in the order they were added.
  std::vector<std::pair<InboundWatchId, ModelWatch*>> of(uint8_t record) {
    std::vector<std::pair<InboundWatchId, ModelWatch*>> out;
    for (auto& [id, w] : watches)
      if (w.record == record) out.emplace_back(id, &w);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    return out;
  }
  bool admits(const RecordStoreLimits& limits, uint8_t record, const InboundWatchParameters& p) {
    const bool member = is_member(p.watcher_member_id);
    uint64_t in_class = 0, same_watcher = 0;
    for (auto& [id, w] : of(record)) {
      const bool by_watcher = w->params.watcher_member_id == p.watcher_member_id;
      if (member ? !by_watcher : is_member(w->params.watcher_member_id)) continue;
      if (w->params.target == p.target) return false;
      ++in_class;
      same_watcher += by_watcher;
    }
    if (in_class >= (member ? limits.member_watch_limit : limits.public_watch_limit)) return false;
    return member || same_watcher < kMaxPublicWatchesPerWatcher;
  }
  // Rejected (false) or Changed (true), as update_watch decides.
  bool updates(uint8_t record, InboundWatchId id, const InboundWatchParameters& p) {
    auto it = watches.find(id);
    if (it == watches.end() || it->second.record != record) return false;
    if (it->second.params.watcher_member_id != p.watcher_member_id) return false;
    const bool member = is_member(p.watcher_member_id);
    for (auto& [other, w] : of(record)) {
      if (other == id || w->params.target != p.target) continue;
      if (member ? w->params.watcher_member_id == p.watcher_member_id : !is_member(w->params.watcher_member_id))
        return false;
    }
    it->second.changed = it->second.changed.intersection(p.subkeys);
    it->second.params = p;
    return true;
  }
};

TEST_F(RecordStoreInboundWatchesTest, RandomRunAgainstAPlainModel) {
  constexpr uint8_t kRecords = 3;
  for (uint8_t n = 1; n <= kRecords; ++n) create_record(n);
  const RecordStoreLimits limits = store_->limits();
  const uint32_t seed = 139;
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  Model model;
  std::vector<InboundWatchId> seen;  // every id handed out, live or not
  const Timestamp far = monotonic_timestamp() + 3'600'000'000ull;

  auto random_params = [&]() {
    const uint32_t first = pick(kSubkeys);
    const uint32_t last = first + pick(kSubkeys - first);
    // Mostly alive; now and then already past its time, or without subkeys.
    const uint32_t fate = pick(10);
    return InboundWatchParameters{fate == 0 ? ValueSubkeyRangeSet() : range(first, last), fate == 1 ? 1 : far,
                                  1 + pick(3), kWatchers[pick(4)], to_node(static_cast<uint8_t>(1 + pick(4)))};
  };
  auto random_id = [&]() -> InboundWatchId {
    if (seen.empty() || pick(8) == 0) return 1 + rng();
    return seen[pick(static_cast<uint32_t>(seen.size()))];
  };

  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    table([&](InboundWatches& w) {
      std::map<InboundWatchId, OpaqueRecordKey> ids;
      for (const auto& [id, mw] : model.watches) ids.emplace(id, record_key(mw.record));
      const auto& held = w.watch_id_allocator.all_watch_ids();
      using IdMap = std::map<InboundWatchId, OpaqueRecordKey>;
      EXPECT_EQ(IdMap(held.begin(), held.end()), ids);
      std::size_t listed = 0;
      for (uint8_t n = 1; n <= kRecords; ++n) {
        const auto expected = model.of(n);
        const InboundWatchList* list = w.record_watches_get(record_key(n));
        if (expected.empty()) {
          EXPECT_EQ(list, nullptr) << "no empty list stays";
          continue;
        }
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->watches.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
          const InboundWatch& got = list->watches[i];
          EXPECT_EQ(got.id, expected[i].first);
          EXPECT_EQ(got.params, expected[i].second->params);
          EXPECT_EQ(got.changed_subkeys, expected[i].second->changed);
          EXPECT_EQ(got.changed_subkeys.difference(got.params.subkeys), ValueSubkeyRangeSet())
              << "changes only of watched subkeys";
          if (!got.changed_subkeys.empty()) EXPECT_TRUE(w.changed_records.contains(record_key(n)));
        }
        listed += list->watches.size();
      }
      EXPECT_EQ(w.record_watches.size() <= kRecords, true);
      EXPECT_EQ(listed, ids.size());
    });
  };

  for (int step = 0; step < 400 && !HasFailure(); ++step) {
    const uint8_t record = static_cast<uint8_t>(1 + pick(kRecords));
    switch (pick(7)) {
      case 0:
      case 1: {  // add
        const InboundWatchParameters p = random_params();
        const bool admitted = model.admits(limits, record, p);
        auto r = table([&](InboundWatches& w) { return w.add_watch(limits, record_key(record), p, is_member); });
        ASSERT_TRUE(r) << r.error().to_string();
        const auto* created = std::get_if<InboundWatchResult::Created>(&r->value);
        ASSERT_EQ(created != nullptr, admitted) << "add, step " << step;
        if (created != nullptr) {
          EXPECT_EQ(created->expiration, p.expiration);
          model.watches.emplace(created->id, ModelWatch{record, model.next_order++, p, {}});
          seen.push_back(created->id);
        }
        check("add " + std::to_string(step));
        break;
      }
      case 2: {  // update, by its own watcher mostly
        const InboundWatchId id = random_id();
        InboundWatchParameters p = random_params();
        auto it = model.watches.find(id);
        if (it != model.watches.end() && pick(4) != 0) p.watcher_member_id = it->second.params.watcher_member_id;
        const uint8_t on = (it != model.watches.end() && pick(6) != 0) ? it->second.record : record;
        const bool changed = model.updates(on, id, p);
        auto r = table([&](InboundWatches& w) { return w.update_watch(record_key(on), p, id, is_member); });
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(std::holds_alternative<InboundWatchResult::Changed>(r->value), changed) << "update, step " << step;
        check("update " + std::to_string(step));
        break;
      }
      case 3: {  // cancel
        const InboundWatchId id = random_id();
        auto it = model.watches.find(id);
        const MemberId watcher = (it != model.watches.end() && pick(4) != 0) ? it->second.params.watcher_member_id
                                                                             : kWatchers[pick(4)];
        const uint8_t on = (it != model.watches.end() && pick(6) != 0) ? it->second.record : record;
        const bool gone = it != model.watches.end() && it->second.record == on &&
                          it->second.params.watcher_member_id == watcher;
        auto r = table([&](InboundWatches& w) { return w.cancel_watch(record_key(on), id, watcher); });
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, gone) << "cancel, step " << step;
        if (gone) model.watches.erase(it);
        check("cancel " + std::to_string(step));
        break;
      }
      case 4: {  // a real write marks
        const uint32_t subkey = pick(kSubkeys);
        const uint32_t how = pick(4);
        const Target except = to_node(static_cast<uint8_t>(1 + pick(4)));
        const WatchChangeMode mode = how == 0   ? WatchChangeMode::no_marking()
                                     : how == 1 ? WatchChangeMode::mark_except_target(except)
                                                : WatchChangeMode::mark_all();
        ASSERT_TRUE(write(record, subkey, mode));
        if (how != 0) {
          for (auto& [id, w] : model.of(record)) {
            if (how == 1 && w->params.target == except) continue;
            if (w->params.subkeys.contains(subkey)) w->changed.insert(subkey, subkey);
          }
        }
        check("mark " + std::to_string(step));
        break;
      }
      case 5: {  // take
        std::vector<PendingValueChange> expected;
        std::vector<InboundWatchId> exhausted;
        for (uint8_t n = 1; n <= kRecords; ++n) {  // record_key(n) ascends with n
          for (auto& [id, w] : model.of(n)) {
            if (w->changed.empty()) continue;
            const uint32_t before = w->params.count;
            w->params.count = before == 0 ? 0 : before - 1;
            expected.push_back({w->params.target, record_key(n), std::exchange(w->changed, {}), id, w->params.count});
            if (before <= 1) exhausted.push_back(id);
          }
        }
        for (auto id : exhausted) model.watches.erase(id);
        EXPECT_EQ(table([](InboundWatches& w) { return w.take_changes("test"); }), expected) << "take, step " << step;
        table([](InboundWatches& w) { EXPECT_TRUE(w.changed_records.empty()); });
        check("take " + std::to_string(step));
        break;
      }
      case 6: {  // expiry
        const Timestamp now = monotonic_timestamp();
        store_->check_inbound_watches();
        std::erase_if(model.watches, [&](const auto& entry) {
          const auto& p = entry.second.params;
          return p.count == 0 || p.expiration <= now || p.subkeys.empty();
        });
        check("expire " + std::to_string(step));
        break;
      }
    }
  }
  EXPECT_TRUE(capture_->matching(log::Level::Error).empty());
}

// The watch handler holds the storage manager's record lock while it works
// on the table; a write of that record (which marks) and the expiry pass
// must neither wait for that lock nor for each other beyond the store's
// mutex. Both end while the handler still holds its lock.
TEST_F(RecordStoreInboundWatchesTest, HandlerHoldingItsRecordLockBlocksNeitherWritesNorExpiry) {
  create_record(1);
  StorageManagerRecordLockTable manager(registry_);
  auto guard = rt_.block_on(manager.lock_record(record_key(1), StorageManagerLockPurpose::Watch));
  const auto id =
      add(1, InboundWatchParameters{range(0, 3), monotonic_timestamp() + 3'600'000'000ull, 100, kA, to_node(1)});
  std::atomic<bool> stop{false};
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i)
      if (!write(1, static_cast<uint32_t>(i % kSubkeys), WatchChangeMode::mark_all())) return false;
    return true;
  });
  auto expiry = std::async(std::launch::async, [&] {
    int passes = 0;
    while (!stop.load() || passes < 50) {
      store_->check_inbound_watches();
      ++passes;
    }
    return passes;
  });
  // Meanwhile the handler renews its watch, still under its record lock.
  for (int i = 0; i < 50; ++i) {
    const InboundWatchParameters renewed{range(0, 3), monotonic_timestamp() + 3'600'000'000ull, 100, kA, to_node(1)};
    auto r = table([&](InboundWatches& w) { return w.update_watch(record_key(1), renewed, id, is_member); });
    ASSERT_TRUE(r && std::holds_alternative<InboundWatchResult::Changed>(r->value));
  }
  const auto deadline = std::chrono::seconds(30);
  if (writes.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "the writes did not end while the handler held its record lock\n");
    std::abort();
  }
  stop = true;
  if (expiry.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "the expiry pass did not end while the handler held its record lock\n");
    std::abort();
  }
  EXPECT_TRUE(writes.get());
  EXPECT_GE(expiry.get(), 50);
  auto taken = table([](InboundWatches& w) { return w.take_changes("test"); });
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].subkeys, range(0, 3));
  EXPECT_TRUE(*store_->has_inbound_watch_id(id));
}

}  // namespace
}  // namespace lumerk::record_store_inbound_watches_test
