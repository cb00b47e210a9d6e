// The inbound watch table's basic steps, the adding of a watch with its
// drawn id, and the marking of a written subkey for the watches of its
// record.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_watches.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/storage_manager/record_store/tests/scripted_id_source.h"

namespace lumerk {
namespace {

using namespace record_test;

const OpaqueRecordKey kRecord = typed<OpaqueRecordKey>(0x41, 32);

ValueSubkeyRangeSet range(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet s;
  s.insert(first, last);
  return s;
}

InboundWatch watch(InboundWatchId id, ValueSubkeyRangeSet subkeys, Target target) {
  return InboundWatch{
      InboundWatchParameters{std::move(subkeys), 1000, 5, typed<MemberId>(0x70, 32), std::move(target)}, id, {}};
}

Target node_target(uint8_t fill) { return Target{typed<NodeId>(fill, 32)}; }
Target route_target(uint8_t fill) { return Target{typed<RouteId>(fill, 32)}; }

TEST(InboundWatches, NewTableIsEmptyAndLooksUpByRecord) {
  InboundWatches w;
  EXPECT_TRUE(w.record_watches.empty());
  EXPECT_TRUE(w.changed_records.empty());
  EXPECT_TRUE(w.watch_id_allocator.all_watch_ids().empty());
  EXPECT_EQ(w.record_watches_get(kRecord), nullptr);

  w.record_watches[kRecord].watches.push_back(watch(1, range(0, 3), node_target(1)));
  ASSERT_NE(w.record_watches_get(kRecord), nullptr);
  EXPECT_EQ(w.record_watches_get(kRecord)->watches.size(), 1u);
  EXPECT_EQ(std::as_const(w).record_watches_get(typed<OpaqueRecordKey>(0x42, 32)), nullptr);

  w.mark_record_changed(kRecord);
  w.mark_record_changed(kRecord);
  EXPECT_EQ(w.changed_records.size(), 1u);
  EXPECT_TRUE(w.changed_records.contains(kRecord));
}

TEST(InboundWatches, PushWatchDrawsItsIdAndMakesTheRecordsList) {
  const OpaqueRecordKey other = typed<OpaqueRecordKey>(0x42, 32);
  // The second draw meets the first id and moves up to the next free one.
  InboundWatches w{.watch_id_allocator = InboundWatchIdAllocator(scripted({70, 70, 9}))};
  const InboundWatch first = watch(0, range(0, 3), node_target(1));
  const InboundWatch second = watch(0, range(4, 7), route_target(2));

  auto a = w.push_watch(kRecord, first.params);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_NE(w.record_watches_get(kRecord), nullptr);  // the first watch made the list
  auto b = w.push_watch(kRecord, second.params);
  auto c = w.push_watch(other, first.params);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*a, 70u);
  EXPECT_EQ(*b, 71u);
  EXPECT_EQ(*c, 9u);

  const auto& list = w.record_watches.at(kRecord).watches;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (InboundWatch{first.params, 70, {}}));
  EXPECT_EQ(list[1], (InboundWatch{second.params, 71, {}}));
  EXPECT_EQ(w.record_watches.at(other).watches.size(), 1u);
  // Each id is held for its record; nothing is marked changed.
  EXPECT_EQ(w.watch_id_allocator.all_watch_ids().at(71), kRecord);
  EXPECT_EQ(w.watch_id_allocator.all_watch_ids().at(9), other);
  EXPECT_TRUE(w.changed_records.empty());
}

TEST(InboundWatches, PushWatchDrawsDistinctIdsFromTheRandomSource) {
  InboundWatches w;
  std::unordered_set<InboundWatchId> ids;
  for (int n = 0; n < 64; ++n) {
    auto id = w.push_watch(kRecord, watch(0, range(0, 0), node_target(1)).params);
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(*id, 0u);
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(w.record_watches.at(kRecord).watches.size(), 64u);
}

// An allocator that has run out of ids.
struct ExhaustedAllocator {
  APIResult<InboundWatchId> allocate(const OpaqueRecordKey&) {
    return err(LumerkAPIError::internal("unable to allocate watch id"));
  }
};
struct ExhaustedWatches {
  std::unordered_map<OpaqueRecordKey, InboundWatchList> record_watches;
  ExhaustedAllocator watch_id_allocator;
};

TEST(InboundWatches, PushWatchLeavesTheListsAloneWhenNoIdIsLeft) {
  ExhaustedWatches w;
  w.record_watches[kRecord].watches.push_back(watch(5, range(0, 3), node_target(1)));
  for (const OpaqueRecordKey& key : {kRecord, typed<OpaqueRecordKey>(0x42, 32)}) {
    auto id = push_inbound_watch(w, key, watch(0, range(0, 9), node_target(2)).params);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().to_string(), LumerkAPIError::internal("unable to allocate watch id").to_string());
  }
  ASSERT_EQ(w.record_watches.size(), 1u);  // no list made for the second record
  ASSERT_EQ(w.record_watches.at(kRecord).watches.size(), 1u);
  EXPECT_EQ(w.record_watches.at(kRecord).watches[0].id, 5u);
}

TEST(InboundWatches, TargetsEqualByVariantKindAndBytes) {
  const Target other_kind{NodeId(CryptoKind::from_chars("XYZZ"), BareNodeId(std::vector<uint8_t>(32, 1)))};
  EXPECT_EQ(node_target(1), node_target(1));
  EXPECT_NE(node_target(1), node_target(2));
  EXPECT_NE(node_target(1), route_target(1));  // same kind and bytes, other variant
  EXPECT_NE(node_target(1), other_kind);
}

TEST(InboundWatches, MarkingTable) {
  // Two watches cover subkeys 0..=9, one targets T; a third covers 20..=29.
  const Target t = node_target(1);
  auto table = [&] {
    InboundWatches w;
    auto& list = w.record_watches[kRecord].watches;
    list.push_back(watch(1, range(0, 9), t));
    list.push_back(watch(2, range(0, 9), route_target(1)));
    list.push_back(watch(3, range(20, 29), node_target(3)));
    return w;
  };
  struct Case {
    std::string what;
    OpaqueRecordKey record;
    uint32_t subkey;
    WatchChangeMode mode;
    std::vector<bool> marked;  // watches 1, 2, 3
  };
  const std::vector<Case> cases = {
      {"except T: only the other covering watch",
       kRecord,
       4,
       WatchChangeMode::mark_except_target(t),
       {false, true, false}},
      {"except another target: both covering watches",
       kRecord,
       4,
       WatchChangeMode::mark_except_target(node_target(9)),
       {true, true, false}},
      {"all", kRecord, 4, WatchChangeMode::mark_all(), {true, true, false}},
      {"all, the third watch's range", kRecord, 29, WatchChangeMode::mark_all(), {false, false, true}},
      {"a subkey outside every watch", kRecord, 10, WatchChangeMode::mark_all(), {false, false, false}},
      {"except the only covering watch's target",
       kRecord,
       25,
       WatchChangeMode::mark_except_target(node_target(3)),
       {false, false, false}},
      {"no marking", kRecord, 4, WatchChangeMode::no_marking(), {false, false, false}},
      {"a record without watches",
       typed<OpaqueRecordKey>(0x42, 32),
       4,
       WatchChangeMode::mark_all(),
       {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InboundWatches w = table();
    mark_changed_subkeys(w, c.record, c.subkey, c.mode);
    const auto& list = w.record_watches.at(kRecord).watches;
    bool any = false;
    for (std::size_t n = 0; n < list.size(); ++n) {
      EXPECT_EQ(list[n].changed_subkeys, c.marked[n] ? ValueSubkeyRangeSet::single(c.subkey) : ValueSubkeyRangeSet())
          << "watch " << list[n].id;
      any = any || c.marked[n];
    }
    EXPECT_EQ(w.changed_records.contains(kRecord), any);
    EXPECT_EQ(w.changed_records.size(), any ? 1u : 0u);
    EXPECT_EQ(w.record_watches.size(), 1u);
  }
}

TEST(InboundWatches, MarksAccumulateInChangedSubkeys) {
  InboundWatches w;
  w.record_watches[kRecord].watches.push_back(watch(1, ValueSubkeyRangeSet::full(), node_target(1)));
  for (uint32_t subkey : {5u, 6u, 4294967295u, 5u})
    mark_changed_subkeys(w, kRecord, subkey, WatchChangeMode::mark_all());
  ValueSubkeyRangeSet expected = range(5, 6);
  expected.insert(4294967295u, 4294967295u);
  EXPECT_EQ(w.record_watches.at(kRecord).watches[0].changed_subkeys, expected);
}

// Counts the look-ups the marking makes.
struct CountingWatches {
  InboundWatches table;
  int lookups = 0;
  InboundWatchList* record_watches_get(const OpaqueRecordKey& key) {
    ++lookups;
    return table.record_watches_get(key);
  }
  void mark_record_changed(const OpaqueRecordKey& key) { table.mark_record_changed(key); }
};

TEST(InboundWatches, NoMarkingLooksNothingUp) {
  CountingWatches w;
  w.table.record_watches[kRecord].watches.push_back(watch(1, range(0, 9), node_target(1)));
  mark_changed_subkeys(w, kRecord, 1, WatchChangeMode::no_marking());
  EXPECT_EQ(w.lookups, 0);
  mark_changed_subkeys(w, kRecord, 1, WatchChangeMode::mark_except_target(node_target(2)));
  EXPECT_EQ(w.lookups, 1);
  EXPECT_TRUE(w.table.changed_records.contains(kRecord));
}

}  // namespace
}  // namespace lumerk
