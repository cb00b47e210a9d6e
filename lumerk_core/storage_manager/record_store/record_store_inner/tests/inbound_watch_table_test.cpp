// The inbound watch table as a whole: changing a watch, taking the marked
// changes, the expiry pass, and a watch's own change set.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_watches.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_tools/log.h"

namespace lumerk::inbound_watch_table_test {
namespace {

using record_test::typed;

OpaqueRecordKey record_key(CryptoKind kind, std::vector<uint8_t> bytes) {
  return OpaqueRecordKey(kind, BareOpaqueRecordKey(std::move(bytes)));
}
OpaqueRecordKey record_key(uint8_t fill) { return record_key(kCryptoKindLMK0, std::vector<uint8_t>(32, fill)); }

const OpaqueRecordKey kR1 = record_key(1);
const OpaqueRecordKey kR2 = record_key(2);

// Member A; N1 and N2 are not members.
const MemberId kA = typed<MemberId>(0xa1, 32);
const MemberId kN1 = typed<MemberId>(0x11, 32);
const MemberId kN2 = typed<MemberId>(0x12, 32);
bool is_member(const MemberId& id) { return id == kA; }

Target to_node(uint8_t fill) { return Target{typed<NodeId>(fill, 32)}; }

ValueSubkeyRangeSet range(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet s;
  s.insert(first, last);
  return s;
}

InboundWatchParameters params(const MemberId& watcher, Target target, uint32_t count = 3,
                              Timestamp expiration = 5'000'000, ValueSubkeyRangeSet subkeys = range(0, 7)) {
  return InboundWatchParameters{std::move(subkeys), expiration, count, watcher, std::move(target)};
}

RecordStoreLimits limits() {
  RecordStoreLimits l;
  l.public_watch_limit = 32;
  l.member_watch_limit = 8;
  return l;
}

InboundWatchId add(InboundWatches& table, const OpaqueRecordKey& key, InboundWatchParameters p) {
  auto r = table.add_watch(limits(), key, std::move(p), is_member);
  EXPECT_TRUE(r) << r.error().to_string();
  const auto* created = r ? std::get_if<InboundWatchResult::Created>(&r->value) : nullptr;
  EXPECT_NE(created, nullptr) << "not admitted";
  return created != nullptr ? created->id : 0;
}

std::string kind_of(const APIResult<InboundWatchResult>& r) {
  static const std::array<const char*, 4> kNames = {"Created", "Changed", "Cancelled", "Rejected"};
  if (!r) return r.error().to_string();
  return kNames.at(r->value.index());
}

std::string internal_text(const char* text) { return LumerkAPIError::internal(text).to_string(); }

const InboundWatch* find(const InboundWatches& table, const OpaqueRecordKey& key, InboundWatchId id) {
  const InboundWatchList* list = table.record_watches_get(key);
  if (list == nullptr) return nullptr;
  for (const InboundWatch& w : list->watches)
    if (w.id == id) return &w;
  return nullptr;
}

// Public watches of N1 (node 1, subkey 2 pending) and N2 (node 2), member
// watches of A (nodes 3 and 4) on R1; one of N1 on R2.
struct Table {
  Table() {
    n1 = add(table, kR1, params(kN1, to_node(1)));
    n2 = add(table, kR1, params(kN2, to_node(2)));
    a3 = add(table, kR1, params(kA, to_node(3)));
    a4 = add(table, kR1, params(kA, to_node(4)));
    other_record = add(table, kR2, params(kN1, to_node(1)));
    mark_changed_subkeys(table, kR1, 2, WatchChangeMode::mark_all());
  }
  InboundWatches table;
  InboundWatchId n1 = 0, n2 = 0, a3 = 0, a4 = 0, other_record = 0;
};

std::vector<InboundWatch> watches_of(const InboundWatches& table, const OpaqueRecordKey& key) {
  const InboundWatchList* list = table.record_watches_get(key);
  return list == nullptr ? std::vector<InboundWatch>{} : list->watches;
}

TEST(InboundWatchTable, UpdateTable) {
  struct Case {
    const char* name;
    InboundWatchId Table::*id;
    InboundWatchParameters params;
    std::string result;
  };
  const Case cases[] = {
      {"another watcher", &Table::n1, params(kN2, to_node(1), 9, 7'000'000), "Rejected"},
      {"same watcher, same target", &Table::n1, params(kN1, to_node(1), 9, 7'000'000), "Changed"},
      {"same watcher, a free target", &Table::n1, params(kN1, to_node(9), 9, 7'000'000), "Changed"},
      {"count 0", &Table::n1, params(kN1, to_node(1), 0), internal_text("cancel watch should not have gotten here")},
      {"expiration 0", &Table::n1, params(kN1, to_node(1), 9, 0),
       internal_text("zero expiration should have been resolved to max by now")},
      {"an id of another record", &Table::other_record, params(kN1, to_node(1), 9, 7'000'000), "Rejected"},
      {"public onto another public watcher's target", &Table::n1, params(kN1, to_node(2)), "Rejected"},
      {"member onto its own other target", &Table::a3, params(kA, to_node(4)), "Rejected"},
      {"member onto a public watcher's target", &Table::a3, params(kA, to_node(1)), "Changed"},
      {"public onto a member's target", &Table::n1, params(kN1, to_node(3)), "Changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    const InboundWatchId id = t.*c.id;
    const auto r1_before = watches_of(t.table, kR1);
    const auto r2_before = watches_of(t.table, kR2);
    const auto ids_before = t.table.watch_id_allocator.all_watch_ids();

    auto r = t.table.update_watch(kR1, c.params, id, is_member);
    EXPECT_EQ(kind_of(r), c.result);
    EXPECT_EQ(t.table.watch_id_allocator.all_watch_ids(), ids_before);
    EXPECT_EQ(watches_of(t.table, kR2), r2_before);
    if (c.result != "Changed") {
      EXPECT_EQ(watches_of(t.table, kR1), r1_before) << "nothing changes";
      continue;
    }
    EXPECT_EQ(*r, (InboundWatchResult{InboundWatchResult::Changed{c.params.expiration}}));
    const InboundWatch* w = find(t.table, kR1, id);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->params, c.params) << "the parameters replaced whole";
    EXPECT_EQ(w->changed_subkeys, range(2, 2)) << "the pending change stays";
    EXPECT_EQ(watches_of(t.table, kR1).size(), r1_before.size());
  }
}

TEST(InboundWatchTable, UpdateKeepsOnlyThePendingChangesStillWatched) {
  Table t;
  mark_changed_subkeys(t.table, kR1, 6, WatchChangeMode::mark_all());
  auto r = t.table.update_watch(kR1, params(kN1, to_node(1), 3, 5'000'000, range(4, 9)), t.n1, is_member);
  ASSERT_EQ(kind_of(r), "Changed");
  EXPECT_EQ(find(t.table, kR1, t.n1)->changed_subkeys, range(6, 6));
  auto taken = t.table.take_changes("test");
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken[0].watch_id, t.n1);
  EXPECT_EQ(taken[0].subkeys, range(6, 6));
}

TEST(InboundWatchTable, CancelByAnotherWatcherKeepsTheWatch) {
  Table t;
  auto by_other = t.table.cancel_watch(kR1, t.n1, kN2);
  ASSERT_TRUE(by_other);
  EXPECT_FALSE(*by_other);
  EXPECT_NE(find(t.table, kR1, t.n1), nullptr);
  EXPECT_TRUE(t.table.watch_id_allocator.all_watch_ids().contains(t.n1));

  auto by_owner = t.table.cancel_watch(kR1, t.n1, kN1);
  ASSERT_TRUE(by_owner);
  EXPECT_TRUE(*by_owner);
  EXPECT_EQ(find(t.table, kR1, t.n1), nullptr);
}

TEST(InboundWatchTable, TakeChangesGivesOneNotificationPerWatch) {
  InboundWatches table;
  const auto w1 = add(table, kR1, params(kN1, to_node(1), 5));
  const auto w2 = add(table, kR1, params(kN2, to_node(2), 5, 5'000'000, range(5, 9)));
  const auto quiet = add(table, kR2, params(kN1, to_node(1), 5));

  // Two writes of 3; then 2 and 5; 20 is watched by nobody.
  for (uint32_t subkey : {3u, 3u, 2u, 5u, 20u}) mark_changed_subkeys(table, kR1, subkey, WatchChangeMode::mark_all());
  ValueSubkeyRangeSet both = range(2, 3);
  both.insert(5, 5);
  const std::vector<PendingValueChange> expected = {{to_node(1), kR1, both, w1, 4},
                                                    {to_node(2), kR1, range(5, 5), w2, 4}};
  EXPECT_EQ(table.take_changes("test"), expected);
  EXPECT_TRUE(table.changed_records.empty());
  for (auto id : {w1, w2}) EXPECT_TRUE(find(table, kR1, id)->changed_subkeys.empty());
  EXPECT_EQ(find(table, kR2, quiet)->params.count, 5u) << "a watch without changes is not charged";

  EXPECT_TRUE(table.take_changes("test").empty()) << "nothing written since";
  mark_changed_subkeys(table, kR1, 7, WatchChangeMode::mark_all());
  const auto again = table.take_changes("test");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].subkeys, range(7, 7)) << "only what was written since";
  EXPECT_EQ(again[0].count, 3u);
}

TEST(InboundWatchTable, TheLastCountGivesCountZeroAndRemovesTheWatch) {
  InboundWatches table;
  const auto last = add(table, kR1, params(kN1, to_node(1), 1));
  const auto stays = add(table, kR1, params(kN2, to_node(2), 2));
  const auto alone = add(table, kR2, params(kN1, to_node(1), 1));
  mark_changed_subkeys(table, kR1, 0, WatchChangeMode::mark_all());
  mark_changed_subkeys(table, kR2, 0, WatchChangeMode::mark_all());

  const auto taken = table.take_changes("test");
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].watch_id, last);
  EXPECT_EQ(taken[0].count, 0u);
  EXPECT_EQ(taken[1].count, 1u);
  EXPECT_EQ(taken[2].watch_id, alone);
  EXPECT_EQ(taken[2].count, 0u);

  EXPECT_EQ(find(table, kR1, last), nullptr);
  EXPECT_NE(find(table, kR1, stays), nullptr);
  EXPECT_EQ(table.record_watches_get(kR2), nullptr) << "its last watch gone, the list goes";
  for (auto id : {last, alone}) {
    auto held = table.watch_id_allocator.contains(id);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->second) << "the id is freed";
  }
  EXPECT_EQ(table.watch_count(), 1u);
}

TEST(InboundWatchTable, TakeChangesOrdersByRecordKeyThenAddOrder) {
  const CryptoKind other_kind = CryptoKind::from_chars("AAAA");
  // Bytewise "AAAA" comes first, but LMK0 sorts before any other kind; a
  // key that is a prefix of another comes before it.
  const OpaqueRecordKey other = record_key(other_kind, std::vector<uint8_t>(32, 0x00));
  const OpaqueRecordKey longer = record_key(kCryptoKindLMK0, std::vector<uint8_t>(33, 0x05));
  const OpaqueRecordKey prefix = record_key(kCryptoKindLMK0, std::vector<uint8_t>(32, 0x05));
  const OpaqueRecordKey high = record_key(0x09);
  InboundWatches table;
  std::vector<InboundWatchId> expected;
  // Added, and marked, out of order.
  const auto o = add(table, other, params(kN1, to_node(1)));
  const auto h2 = add(table, high, params(kN2, to_node(2)));
  const auto l = add(table, longer, params(kN1, to_node(1)));
  const auto p = add(table, prefix, params(kN1, to_node(1)));
  const auto h1 = add(table, high, params(kN1, to_node(1)));
  for (const auto& key : {other, high, longer, prefix})
    mark_changed_subkeys(table, key, 1, WatchChangeMode::mark_all());

  std::vector<InboundWatchId> order;
  for (const auto& change : table.take_changes("test")) order.push_back(change.watch_id);
  EXPECT_EQ(order, (std::vector<InboundWatchId>{p, l, h2, h1, o}));
}

// Keys of 0 to 11 bytes over few byte values and three kinds: many share a
// leading part, end inside the first eight bytes, or differ from another
// only by trailing zeros. The taking order is the keys' own order.
TEST(InboundWatchTable, TakeChangesFollowsTheKeyOrderForKeysOfAnyLength) {
  const std::array<CryptoKind, 3> kinds = {kCryptoKindLMK0, CryptoKind::from_chars("AAAA"),
                                           CryptoKind::from_chars("ZZZZ")};
  const std::array<uint8_t, 4> byte_values = {0x00, 0x01, 0x7f, 0xff};
  std::mt19937 rng(141);
  InboundWatches table;
  std::map<OpaqueRecordKey, InboundWatchId> expected;
  while (expected.size() < 400) {
    std::vector<uint8_t> bytes(rng() % 12);
    for (uint8_t& b : bytes) b = byte_values[rng() % byte_values.size()];
    const OpaqueRecordKey key = record_key(kinds[rng() % kinds.size()], std::move(bytes));
    if (expected.contains(key)) continue;
    auto id = table.push_watch(key, params(kN1, to_node(1)));
    ASSERT_TRUE(id) << id.error().to_string();
    expected.emplace(key, *id);
    mark_changed_subkeys(table, key, 1, WatchChangeMode::mark_all());
  }

  std::vector<OpaqueRecordKey> keys;
  std::vector<InboundWatchId> ids;
  for (const auto& change : table.take_changes("test")) {
    keys.push_back(change.record_key);
    ids.push_back(change.watch_id);
  }
  std::vector<OpaqueRecordKey> want_keys;
  std::vector<InboundWatchId> want_ids;
  for (const auto& [key, id] : expected) {
    want_keys.push_back(key);
    want_ids.push_back(id);
  }
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ(ids, want_ids);
}

TEST(InboundWatchTable, AFailedRemovalIsLoggedAndTheOthersGoOn) {
  log::ScopedCapture capture;
  InboundWatches table;
  const auto lost = add(table, kR1, params(kN1, to_node(1), 1));
  const auto gone = add(table, kR2, params(kN1, to_node(1), 1));
  ASSERT_TRUE(table.watch_id_allocator.release(lost));  // the two tables disagree
  mark_changed_subkeys(table, kR1, 0, WatchChangeMode::mark_all());
  mark_changed_subkeys(table, kR2, 0, WatchChangeMode::mark_all());

  EXPECT_EQ(table.take_changes("test").size(), 2u);
  EXPECT_EQ(find(table, kR2, gone), nullptr);
  const auto errors = capture->matching(log::Level::Error, "stor");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, internal_text("watch id does not exist"));
}

TEST(InboundWatchTable, ExpiryTable) {
  constexpr Timestamp kNow = 1'000'000;
  struct Case {
    const char* name;
    uint32_t count;
    Timestamp expiration;
    ValueSubkeyRangeSet subkeys;
    bool kept;
  };
  const Case cases[] = {
      {"alive", 3, kNow + 1, range(0, 7), true},
      {"count 0", 0, kNow + 1, range(0, 7), false},
      {"expiration now", 3, kNow, range(0, 7), false},
      {"expiration before now", 3, kNow - 1, range(0, 7), false},
      {"no subkeys", 3, kNow + 1, ValueSubkeyRangeSet(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    InboundWatches table;
    const auto keeper = add(table, kR1, params(kN1, to_node(1), 3, kNow + 100));
    const auto tested = add(table, kR1, params(kN2, to_node(2), c.count, c.expiration, c.subkeys));
    const auto alone = add(table, kR2, params(kN1, to_node(1), c.count, c.expiration, c.subkeys));
    EXPECT_EQ(inbound_watch_alive(*find(table, kR1, tested), kNow), c.kept);

    table.drop_expired_inbound_watches(kNow, "test");

    EXPECT_NE(find(table, kR1, keeper), nullptr);
    EXPECT_EQ(find(table, kR1, tested) != nullptr, c.kept);
    EXPECT_EQ(table.record_watches_get(kR2) != nullptr, c.kept) << "an emptied list goes";
    EXPECT_EQ(table.watch_id_allocator.all_watch_ids().contains(tested), c.kept);
    EXPECT_EQ(table.watch_count(), c.kept ? 3u : 1u);
    std::vector<std::string> lines;
    for (const auto& r : capture->matching(log::Level::Debug, "stor")) lines.push_back(r.message);
    if (c.kept) {
      EXPECT_TRUE(lines.empty());
    } else {
      // The records are visited in no set order.
      std::vector<std::string> expected = {"dropped expired watch: " + std::to_string(tested),
                                           "dropped expired watch: " + std::to_string(alone)};
      std::sort(lines.begin(), lines.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(lines, expected);
    }
    EXPECT_TRUE(capture->matching(log::Level::Error).empty());
  }
}

TEST(InboundWatchTable, AnExpiredWatchNotYetVisitedStillCollects) {
  InboundWatches table;
  const auto w = add(table, kR1, params(kN1, to_node(1), 3, 100));
  // The time is past 100, but no expiry pass has run.
  mark_changed_subkeys(table, kR1, 4, WatchChangeMode::mark_all());
  const auto taken = table.take_changes("test");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].watch_id, w);

  mark_changed_subkeys(table, kR1, 5, WatchChangeMode::mark_all());
  table.drop_expired_inbound_watches(200, "test");
  EXPECT_TRUE(table.record_watches.empty());
  EXPECT_EQ(table.changed_records.size(), 1u) << "the pass leaves changed_records";
  EXPECT_TRUE(table.take_changes("test").empty()) << "a record without a list is passed over";
  EXPECT_TRUE(table.changed_records.empty());
}

TEST(InboundWatchTable, ExpiryOfAnIdTheAllocatorLost) {
  log::ScopedCapture capture;
  InboundWatches table;
  const auto lost = add(table, kR1, params(kN1, to_node(1), 3, 10));
  ASSERT_TRUE(table.watch_id_allocator.release(lost));
  table.drop_expired_inbound_watches(10, "test");
  EXPECT_TRUE(table.record_watches.empty()) << "dropped all the same";
  const auto errors = capture->matching(log::Level::Error, "stor");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "error in drop_expired_inbound_watches: " + internal_text("freeing non-existent inbound watch id"));
}

TEST(InboundWatch, AddChangedSubkey) {
  struct Case {
    const char* name;
    std::vector<ValueSubkeyRangeSet::Range> before;
    uint32_t subkey;
    std::vector<ValueSubkeyRangeSet::Range> after;
  };
  const Case cases[] = {
      {"into an empty set", {}, 7, {{7, 7}}},
      {"touching merges", {{3, 4}}, 5, {{3, 5}}},
      {"already there", {{3, 4}}, 4, {{3, 4}}},
      {"apart", {{3, 4}}, 9, {{3, 4}, {9, 9}}},
      {"the largest subkey", {}, 4294967295u, {{4294967295u, 4294967295u}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InboundWatch w{params(kN1, to_node(1)), 1, {}};
    for (auto [first, last] : c.before) w.changed_subkeys.insert(first, last);
    w.add_changed_subkey(c.subkey);
    EXPECT_EQ(w.changed_subkeys.ranges(), c.after);
  }
}

}  // namespace
}  // namespace lumerk::inbound_watch_table_test
