// Admission of inbound watches under the per-record limits and the caps per
// watcher and per store, the check of who placed a watch, cancellation and
// removal with the errors of disagreeing tables.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_watches.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"

namespace lumerk::inbound_watch_admission_test {
namespace {

using record_test::typed;

// Record keys that differ in their first two bytes.
OpaqueRecordKey record_key(uint16_t n) {
  std::vector<uint8_t> bytes(32, 0x5a);
  bytes[0] = static_cast<uint8_t>(n >> 8);
  bytes[1] = static_cast<uint8_t>(n);
  return OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::move(bytes)));
}

const OpaqueRecordKey kR1 = record_key(1);
const OpaqueRecordKey kR2 = record_key(2);

// Members A and B; N1..N3 are not members.
const MemberId kA = typed<MemberId>(0xa1, 32);
const MemberId kB = typed<MemberId>(0xb2, 32);
const MemberId kN1 = typed<MemberId>(0x11, 32);
const MemberId kN2 = typed<MemberId>(0x12, 32);
const MemberId kN3 = typed<MemberId>(0x13, 32);

bool is_member(const MemberId& id) { return id == kA || id == kB; }

Target to_node(uint8_t fill) { return Target{typed<NodeId>(fill, 32)}; }

InboundWatchParameters params(const MemberId& watcher, Target target, Timestamp expiration = 5'000'000) {
  ValueSubkeyRangeSet subkeys;
  subkeys.insert(0, 7);
  return InboundWatchParameters{std::move(subkeys), expiration, 3, watcher, std::move(target)};
}

RecordStoreLimits limits(uint64_t public_limit, uint64_t member_limit) {
  RecordStoreLimits l;
  l.public_watch_limit = public_limit;
  l.member_watch_limit = member_limit;
  return l;
}

// "Created", "Changed", "Cancelled" or "Rejected"; the error text on failure.
std::string kind_of(const APIResult<InboundWatchResult>& r) {
  static const std::array<const char*, 4> kNames = {"Created", "Changed", "Cancelled", "Rejected"};
  if (!r) return r.error().to_string();
  return kNames.at(r->value.index());
}

std::string internal_text(const char* text) { return LumerkAPIError::internal(text).to_string(); }

TEST(InboundWatchAdmission, AdmissionTable) {
  struct Held {
    MemberId watcher;
    uint8_t target;
  };
  struct Case {
    std::string what;
    uint64_t public_limit;
    uint64_t member_limit;
    std::vector<Held> held;  // the record's watches before
    Held asked;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"public limit 2 held: a third non-member", 2, 8, {{kN1, 1}, {kN2, 2}}, {kN3, 3}, false},
      {"public limit 2 held: a member still", 2, 8, {{kN1, 1}, {kN2, 2}}, {kA, 3}, true},
      {"member limit 1: A's second", 32, 1, {{kA, 1}}, {kA, 2}, false},
      {"member limit 1: B beside A", 32, 1, {{kA, 1}}, {kB, 2}, true},
      {"non-member target N taken: another non-member on N", 32, 8, {{kN1, 9}}, {kN2, 9}, false},
      {"non-member target N taken: the same non-member on N", 32, 8, {{kN1, 9}}, {kN1, 9}, false},
      {"non-member target N taken: a non-member on M", 32, 8, {{kN1, 9}}, {kN2, 10}, true},
      {"member's own target again", 32, 8, {{kA, 9}}, {kA, 9}, false},
      {"another member's target", 32, 8, {{kA, 9}}, {kB, 9}, true},
      {"a member's watch does not fill the public class", 1, 8, {{kA, 1}}, {kN1, 2}, true},
      {"a non-member's watch does not fill a member's", 32, 1, {{kN1, 1}}, {kA, 2}, true},
      {"a target in the other class is free", 1, 1, {{kN1, 9}}, {kA, 9}, true},
      {"public limit 0", 0, 8, {}, {kN1, 1}, false},
      {"member limit 0", 32, 0, {}, {kA, 1}, false},
      {"empty record, non-member", 1, 0, {}, {kN1, 1}, true},
      {"empty record, member", 0, 1, {}, {kA, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InboundWatches w;
    for (const Held& h : c.held) ASSERT_TRUE(w.push_watch(kR1, params(h.watcher, to_node(h.target))).has_value());
    // A watch on another record of the store changes nothing here.
    ASSERT_TRUE(w.push_watch(kR2, params(c.asked.watcher, to_node(c.asked.target))).has_value());
    const auto before = w.record_watches;
    const auto ids_before = w.watch_id_allocator.all_watch_ids();

    const InboundWatchParameters asked = params(c.asked.watcher, to_node(c.asked.target), 7'000'000 + c.held.size());
    auto r = w.add_watch(limits(c.public_limit, c.member_limit), kR1, asked, is_member);
    ASSERT_EQ(kind_of(r), c.admitted ? "Created" : "Rejected");
    if (!c.admitted) {
      EXPECT_EQ(w.record_watches.size(), before.size());
      for (const auto& [key, list] : before) EXPECT_EQ(w.record_watches.at(key).watches, list.watches);
      EXPECT_EQ(w.watch_id_allocator.all_watch_ids(), ids_before);
      continue;
    }
    const auto& created = std::get<InboundWatchResult::Created>(r->value);
    EXPECT_EQ(created.expiration, asked.expiration);
    const auto& list = w.record_watches.at(kR1).watches;
    ASSERT_EQ(list.size(), c.held.size() + 1);
    EXPECT_EQ(list.back(), (InboundWatch{asked, created.id, {}}));
    EXPECT_EQ(w.watch_id_allocator.all_watch_ids().at(created.id), kR1);
    EXPECT_EQ(w.record_watches.at(kR2).watches, before.at(kR2).watches);
  }
}

TEST(InboundWatchAdmission, OneNonMemberHoldsAtMostFourPublicWatchesOnARecord) {
  const RecordStoreLimits l = limits(32, 8);
  InboundWatches w;
  for (uint8_t t = 1; t <= 4; ++t)
    ASSERT_EQ(kind_of(w.add_watch(l, kR1, params(kN1, to_node(t)), is_member)), "Created");
  // The fifth target of the same watcher, far below the public limit.
  EXPECT_EQ(kind_of(w.add_watch(l, kR1, params(kN1, to_node(5)), is_member)), "Rejected");
  EXPECT_EQ(w.record_watches.at(kR1).watches.size(), 4u);
  // Another non-member, and the same watcher on another record.
  EXPECT_EQ(kind_of(w.add_watch(l, kR1, params(kN2, to_node(5)), is_member)), "Created");
  EXPECT_EQ(kind_of(w.add_watch(l, kR2, params(kN1, to_node(6)), is_member)), "Created");
  // A member is bounded by member_watch_limit only.
  for (uint8_t t = 1; t <= 8; ++t)
    ASSERT_EQ(kind_of(w.add_watch(l, kR1, params(kA, to_node(t)), is_member)), "Created");
  EXPECT_EQ(kind_of(w.add_watch(l, kR1, params(kA, to_node(9)), is_member)), "Rejected");
  EXPECT_EQ(w.watch_count(), 4u + 1u + 1u + 8u);
}

TEST(InboundWatchAdmission, AStoreHoldsAtMost1024Watches) {
  const RecordStoreLimits l = limits(32, 8);
  InboundWatches w;
  std::vector<std::pair<OpaqueRecordKey, InboundWatchId>> placed;
  for (uint16_t n = 0; n < kMaxInboundWatchesPerStore / 4; ++n) {
    for (uint8_t t = 1; t <= 4; ++t) {
      auto r = w.add_watch(l, record_key(n), params(kN1, to_node(t)), is_member);
      ASSERT_EQ(kind_of(r), "Created") << n;
      placed.emplace_back(record_key(n), std::get<InboundWatchResult::Created>(r->value).id);
    }
  }
  ASSERT_EQ(w.watch_count(), 1024u);
  const OpaqueRecordKey fresh = record_key(5000);
  EXPECT_EQ(kind_of(w.add_watch(l, fresh, params(kN2, to_node(1)), is_member)), "Rejected");
  EXPECT_EQ(kind_of(w.add_watch(l, record_key(3), params(kA, to_node(9)), is_member)), "Rejected");
  EXPECT_FALSE(w.record_watches.contains(fresh));
  EXPECT_EQ(w.watch_count(), 1024u);

  auto cancelled = w.cancel_watch(placed[17].first, placed[17].second, kN1);
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_TRUE(*cancelled);
  EXPECT_EQ(w.watch_count(), 1023u);
  EXPECT_EQ(kind_of(w.add_watch(l, fresh, params(kN2, to_node(1)), is_member)), "Created");
  EXPECT_EQ(kind_of(w.add_watch(l, record_key(3), params(kA, to_node(9)), is_member)), "Rejected");
}

// An allocator that has run out of ids.
struct NoIdsLeft {
  std::unordered_map<InboundWatchId, OpaqueRecordKey> ids;
  APIResult<InboundWatchId> allocate(const OpaqueRecordKey&) {
    return err(LumerkAPIError::internal("unable to allocate watch id"));
  }
  const std::unordered_map<InboundWatchId, OpaqueRecordKey>& all_watch_ids() const { return ids; }
};
struct WatchesWithoutIds {
  std::unordered_map<OpaqueRecordKey, InboundWatchList> record_watches;
  NoIdsLeft watch_id_allocator;
};

TEST(InboundWatchAdmission, TheAllocatorsFailureIsReturnedWithNothingAdded) {
  WatchesWithoutIds w;
  w.record_watches[kR1].watches.push_back(InboundWatch{params(kN1, to_node(1)), 7, {}});
  for (const OpaqueRecordKey& key : {kR1, kR2}) {
    auto r = add_inbound_watch(w, limits(32, 8), key, params(kN2, to_node(2)), is_member);
    EXPECT_EQ(kind_of(r), internal_text("unable to allocate watch id"));
  }
  ASSERT_EQ(w.record_watches.size(), 1u);
  ASSERT_EQ(w.record_watches.at(kR1).watches.size(), 1u);
  EXPECT_EQ(w.record_watches.at(kR1).watches[0].id, 7u);
}

// R1 holds N1's and A's watches, R2 N2's; both records have changes.
struct Placed {
  InboundWatches w;
  InboundWatchId n1 = 0;
  InboundWatchId a = 0;
  InboundWatchId n2 = 0;
};

Placed placed() {
  Placed p;
  p.n1 = *p.w.push_watch(kR1, params(kN1, to_node(1)));
  p.a = *p.w.push_watch(kR1, params(kA, to_node(2)));
  p.n2 = *p.w.push_watch(kR2, params(kN2, to_node(3)));
  p.w.mark_record_changed(kR1);
  p.w.mark_record_changed(kR2);
  return p;
}

std::vector<InboundWatchId> ids_on(const InboundWatches& w, const OpaqueRecordKey& key) {
  std::vector<InboundWatchId> ids;
  if (const InboundWatchList* list = w.record_watches_get(key)) {
    for (const InboundWatch& watch : list->watches) ids.push_back(watch.id);
  }
  return ids;
}

TEST(InboundWatchAdmission, CancelTable) {
  struct Case {
    std::string what;
    OpaqueRecordKey record;
    InboundWatchId Placed::*id;  // null: an id never handed out
    MemberId watcher;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"the placing watcher", kR1, &Placed::n1, kN1, true},
      {"a member that placed its watch", kR1, &Placed::a, kA, true},
      {"another record's id", kR1, &Placed::n2, kN2, false},
      {"the right id from another watcher", kR1, &Placed::n1, kN2, false},
      {"the right id from a member of the record", kR1, &Placed::n1, kA, false},
      {"an id not in use", kR1, nullptr, kN1, false},
      {"the last watch of its record", kR2, &Placed::n2, kN2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Placed p = placed();
    const InboundWatchId id = c.id == nullptr ? p.n1 ^ p.a ^ p.n2 ^ 1 : p.*c.id;
    const auto before_r1 = ids_on(p.w, kR1);
    const auto before_r2 = ids_on(p.w, kR2);
    EXPECT_EQ(p.w.watch_placed_by(c.record, id, c.watcher), c.cancelled);

    auto r = p.w.cancel_watch(c.record, id, c.watcher);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.cancelled);
    EXPECT_EQ(p.w.watch_id_allocator.all_watch_ids().contains(id), c.cancelled ? false : c.id != nullptr);
    std::vector<InboundWatchId> want_r1 = before_r1;
    std::vector<InboundWatchId> want_r2 = before_r2;
    if (c.cancelled) std::erase(c.record == kR1 ? want_r1 : want_r2, id);
    EXPECT_EQ(ids_on(p.w, kR1), want_r1);
    EXPECT_EQ(ids_on(p.w, kR2), want_r2);
    EXPECT_EQ(p.w.watch_count(), want_r1.size() + want_r2.size());
    // A record keeps its entries while it has a watch.
    EXPECT_EQ(p.w.record_watches.contains(kR2), !want_r2.empty());
    EXPECT_EQ(p.w.changed_records.contains(kR2), !want_r2.empty());
    EXPECT_TRUE(p.w.changed_records.contains(kR1));
  }
}

TEST(InboundWatchAdmission, CancellingEveryWatchOfARecordRemovesItsEntries) {
  Placed p = placed();
  ASSERT_TRUE(*p.w.cancel_watch(kR1, p.a, kA));
  EXPECT_TRUE(p.w.changed_records.contains(kR1));
  ASSERT_TRUE(*p.w.cancel_watch(kR1, p.n1, kN1));
  EXPECT_FALSE(p.w.record_watches.contains(kR1));
  EXPECT_FALSE(p.w.changed_records.contains(kR1));
  EXPECT_EQ(ids_on(p.w, kR2), std::vector<InboundWatchId>{p.n2});
  // Cancelled ids are gone for good.
  EXPECT_FALSE(*p.w.cancel_watch(kR1, p.n1, kN1));
  EXPECT_FALSE(p.w.watch_placed_by(kR1, p.n1, kN1));
}

TEST(InboundWatchAdmission, RemoveKeepsTheOrderOfTheOthers) {
  Placed p = placed();
  const InboundWatchId third = *p.w.push_watch(kR1, params(kN3, to_node(4)));
  ASSERT_TRUE(p.w.remove_watch(p.a).has_value());
  EXPECT_EQ(ids_on(p.w, kR1), (std::vector<InboundWatchId>{p.n1, third}));
  EXPECT_FALSE(p.w.watch_id_allocator.all_watch_ids().contains(p.a));
}

// An allocator that lists its ids but has lost the one to free.
struct ForgetfulAllocator {
  std::unordered_map<InboundWatchId, OpaqueRecordKey> ids;
  const std::unordered_map<InboundWatchId, OpaqueRecordKey>& all_watch_ids() const { return ids; }
  APIResult<void> release(InboundWatchId) {
    return err(LumerkAPIError::internal("freeing non-existent inbound watch id"));
  }
};
struct ForgetfulWatches {
  std::unordered_map<OpaqueRecordKey, InboundWatchList> record_watches;
  std::unordered_set<OpaqueRecordKey> changed_records;
  ForgetfulAllocator watch_id_allocator;
};

TEST(InboundWatchAdmission, RemoveOnDisagreeingTablesGivesEachInternalError) {
  {
    SCOPED_TRACE("an id not in use");
    Placed p = placed();
    auto r = p.w.remove_watch(p.n1 ^ p.a ^ p.n2 ^ 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), internal_text("watch id does not exist"));
    EXPECT_EQ(p.w.watch_count(), 3u);
  }
  {
    SCOPED_TRACE("an id held for a record without a list");
    Placed p = placed();
    const InboundWatchId orphan = *p.w.watch_id_allocator.allocate(record_key(9));
    auto r = p.w.remove_watch(orphan);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), internal_text("record does not exist for watch id"));
    EXPECT_TRUE(p.w.watch_id_allocator.all_watch_ids().contains(orphan));
    // cancel_watch passes it on instead of answering.
    auto c = p.w.cancel_watch(record_key(9), orphan, kN1);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().to_string(), internal_text("record does not exist for watch id"));
    EXPECT_FALSE(p.w.watch_placed_by(record_key(9), orphan, kN1));
  }
  {
    SCOPED_TRACE("an id the allocator cannot free");
    ForgetfulWatches w;
    w.watch_id_allocator.ids.emplace(7, kR1);
    w.record_watches[kR1].watches.push_back(InboundWatch{params(kN1, to_node(1)), 7, {}});
    w.record_watches[kR1].watches.push_back(InboundWatch{params(kN2, to_node(2)), 8, {}});
    auto r = remove_inbound_watch(w, 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), internal_text("freeing non-existent inbound watch id"));
    // The list had already let the watch go.
    ASSERT_EQ(w.record_watches.at(kR1).watches.size(), 1u);
    EXPECT_EQ(w.record_watches.at(kR1).watches[0].id, 8u);
  }
}

}  // namespace
}  // namespace lumerk::inbound_watch_admission_test
