// The kick of the queued buckets on a real table: buckets within their depth
// stay, a bucket over it loses its worst entries (newest first among equal
// states), the closest DHT peers of each quota and every referenced entry
// survive, and a bucket queued twice is kicked once.
#include <gtest/gtest.h>

#include <algorithm>

#include "lumerk_core/routing_table/tests/selection_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::kick_buckets_test {
namespace {

using namespace lumerk::testing;

const Capability kDhtv = Capability::from_chars("DHTV");

// An id in bucket `bucket` of the own id (its first differing bit there),
// with `low` XORed into byte 31 and `mid` into byte 30 (farther for larger).
NodeId id_in_bucket(unsigned bucket, uint8_t mid, uint8_t low = 0) {
  std::vector<uint8_t> b = own_id_bytes();
  b[bucket / 8] ^= static_cast<uint8_t>(0x80 >> (bucket % 8));
  b[30] ^= mid;
  b[31] ^= low;
  return NodeId(kCryptoKindLMK0, BareNodeId(b));
}

struct KickFixture : SelectionFixture {
  mutable log::ScopedCapture capture;

  std::size_t bucket_size(unsigned bucket) const {
    return rt->with_inner([&](const RoutingTableInner& inner) {
      return inner.bucket(BucketIndex{kCryptoKindLMK0, bucket}).entries().size();
    });
  }
  bool holds(const NodeId& id) const {
    return rt->with_inner([&](const RoutingTableInner& inner) {
      return inner.bucket(rt->calculate_bucket_index(id).value()).entries().contains(id.value());
    });
  }
  void queue(const NodeId& id) const { rt->queue_bucket_kicks(NodeIdGroup::typed_group_from_value(id)); }
  void kick() const { ASSERT_TRUE(rt->kick_buckets_task_routine(raw_timestamp())); }
  std::size_t kick_lines(unsigned bucket) const {
    const std::string prefix = "Bucket LMK0:" + std::to_string(bucket) + " kicked";
    std::size_t n = 0;
    for (const auto& r : capture.sink().matching(log::Level::Debug, "rtab")) n += r.message.starts_with(prefix);
    return n;
  }
};

TEST(KickBuckets, BucketsWithinTheirDepthStayWhole) {
  KickFixture f;
  // Depths 256, 2 and 1 at buckets 0, 7 and 8, each exactly full.
  const std::vector<std::pair<unsigned, std::size_t>> full = {{0, 256}, {7, 2}, {8, 1}};
  std::vector<EntrySpec> specs;
  for (const auto& [bucket, count] : full)
    for (std::size_t i = 0; i < count; ++i) specs.push_back({id_in_bucket(bucket, static_cast<uint8_t>(i))});
  f.make(specs);
  for (const EntrySpec& s : specs) f.queue(s.id);
  EXPECT_EQ(f.rt->kick_queue_length(), 3u);
  f.kick();
  EXPECT_EQ(f.rt->kick_queue_length(), 0u);
  for (const auto& [bucket, count] : full) EXPECT_EQ(f.bucket_size(bucket), count) << "bucket " << bucket;
  EXPECT_EQ(f.kick_lines(0) + f.kick_lines(7) + f.kick_lines(8), 0u);
}

TEST(KickBuckets, AnOverfullBucketLosesItsLowestStatesNewestFirst) {
  KickFixture f;
  const TransportKey udp_key{ProtocolType::UDP, AddressType::IPV4};
  // Bucket 10 (depth 1): an Initial entry, then two Reliable ones added a
  // second apart; none exempt (no DHTV), none referenced.
  const NodeId initial = id_in_bucket(10, 1), older = id_in_bucket(10, 2), newer = id_in_bucket(10, 3);
  std::vector<SharedBucketEntry> entries;
  for (const NodeId& id : {initial, older, newer}) {
    entries.push_back(f.add(id));
    const Timestamp now = raw_timestamp();
    if (id != initial)
      entries.back()->with_mut([&](BucketEntryInner& in) { in.answer_received(now, now + 1, 10, udp_key); });
    f.clock->advance_us(1'000'000);
  }
  f.clock->advance_us(120'000'000);
  const Timestamp now = raw_timestamp();
  const auto state = [&](std::size_t i) {
    return entries[i]->with([&](const BucketEntryInner& e) { return e.state(now); });
  };
  EXPECT_EQ(state(0), BucketEntryState::Initial);
  EXPECT_EQ(state(1), BucketEntryState::Reliable);
  EXPECT_EQ(state(2), BucketEntryState::Reliable);
  entries.clear();

  f.queue(initial);
  f.queue(newer);  // the same bucket again: one kick
  EXPECT_EQ(f.rt->kick_queue_length(), 1u);
  f.kick();
  EXPECT_FALSE(f.holds(initial));
  EXPECT_FALSE(f.holds(newer));
  EXPECT_TRUE(f.holds(older));
  EXPECT_EQ(f.kick_lines(10), 1u);
  EXPECT_EQ(f.rt->with_inner([](const RoutingTableInner& inner) { return inner.entry_count(); }), 1u);
}

TEST(KickBuckets, TheClosestDhtPeersOfEachQuotaAndReferencedEntriesSurvive) {
  KickFixture f;
  std::vector<EntrySpec> specs;
  // Closer than all the rest of bucket 8: a Reliable entry without DHTV and
  // one whose only peer info is LocalNetwork; neither is spared nor counts.
  const NodeId no_dhtv = id_in_bucket(8, 1), local_only = id_in_bucket(8, 2);
  specs.push_back({no_dhtv, Want::Reliable, {RoutingDomain::PublicInternet}});
  specs.push_back({local_only, Want::Reliable, {RoutingDomain::LocalNetwork}, true, {kDhtv}});
  // Bucket 9 is closer than bucket 8: its two Reliable DHT peers come first
  // in the walk and take two of the sixteen places.
  const NodeId closer_a = id_in_bucket(9, 1), closer_b = id_in_bucket(9, 2);
  specs.push_back({closer_a, Want::Reliable, {RoutingDomain::PublicInternet}, true, {kDhtv}});
  specs.push_back({closer_b, Want::Reliable, {RoutingDomain::PublicInternet}, true, {kDhtv}});
  // Bucket 8: 20 Reliable and 10 Unreliable DHT peers, in growing distance.
  std::vector<NodeId> reliable, unreliable;
  for (uint8_t i = 0; i < 20; ++i) reliable.push_back(id_in_bucket(8, static_cast<uint8_t>(3 + i)));
  for (uint8_t i = 0; i < 10; ++i) unreliable.push_back(id_in_bucket(8, static_cast<uint8_t>(30 + i)));
  for (const NodeId& id : reliable)
    specs.push_back({id, Want::Reliable, {RoutingDomain::PublicInternet}, true, {kDhtv}});
  for (const NodeId& id : unreliable)
    specs.push_back({id, Want::Unreliable, {RoutingDomain::PublicInternet}, true, {kDhtv}});
  f.make(specs);

  // The 18th reliable one (counting bucket 9's two) is referenced: it stays
  // though not spared.
  const NodeRef held = f.rt->lookup_node_ref(reliable[15]).value().value();
  f.queue(reliable[0]);
  f.kick();

  std::vector<NodeId> expected_kept(reliable.begin(), reliable.begin() + 14);  // 16 - 2 of bucket 9
  expected_kept.push_back(reliable[15]);
  expected_kept.insert(expected_kept.end(), unreliable.begin(), unreliable.begin() + 8);
  for (const NodeId& id : expected_kept) EXPECT_TRUE(f.holds(id)) << id.to_string();
  EXPECT_EQ(f.bucket_size(8), expected_kept.size());
  EXPECT_FALSE(f.holds(no_dhtv));
  EXPECT_FALSE(f.holds(local_only));
  EXPECT_FALSE(f.holds(reliable[14]));   // the 17th, unreferenced
  EXPECT_FALSE(f.holds(unreliable[8]));  // the 9th unreliable one
  EXPECT_TRUE(f.holds(closer_a));        // bucket 9 was not queued
  EXPECT_TRUE(f.holds(closer_b));
}

}  // namespace
}  // namespace lumerk::kick_buckets_test
