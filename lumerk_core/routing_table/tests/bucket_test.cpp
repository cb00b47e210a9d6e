#include <gtest/gtest.h>

#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::bucket_test {
namespace {

using testing::node_id;

// Distinct ids for up to 65536 entries.
NodeId nid(std::size_t n) {
  std::vector<uint8_t> b(32, 0);
  b[0] = uint8_t(n >> 8);
  b[1] = uint8_t(n);
  return NodeId(kCryptoKindLMK0, BareNodeId(b));
}

const BareNodeId& bare(const SharedBucketEntry& e) {
  return e->with([](const BucketEntryInner& in) -> const BareNodeId& { return in.best_node_id().value(); });
}

struct BucketFixture {
  testing::ScopedManualClock clock;
  SharedBucketEntryContext context = std::make_shared<const BucketEntryContext>();
  RoutingTableInner inner{context};
  BucketFixture() { inner.init_buckets(); }

  // `n` new entries in bucket `index`, one clock tick apart.
  std::vector<SharedBucketEntry> fill(std::size_t index, std::size_t n, std::size_t first = 1) {
    std::vector<SharedBucketEntry> out;
    for (std::size_t i = 0; i < n; ++i) {
      clock->advance_us(1);
      out.push_back(inner.bucket_mut({kCryptoKindLMK0, index}).add_new_entry(nid(first + i).value()));
      inner.insert_entry(out.back());
    }
    return out;
  }
  std::size_t size(std::size_t index) const { return inner.bucket({kCryptoKindLMK0, index}).entries().size(); }
};

TEST(BucketKick, DepthTable) {
  struct Case {
    std::size_t index;
    std::size_t entries;
    std::size_t kept;
  };
  const Case cases[] = {{0, 256, 256}, {0, 257, 256}, {5, 9, 8}, {7, 2, 2}, {7, 3, 2}, {8, 2, 1}, {255, 4, 1}};
  for (const auto& c : cases) {
    BucketFixture f;
    f.fill(c.index, c.entries);
    f.inner.kick_bucket({kCryptoKindLMK0, c.index}, {});
    EXPECT_EQ(f.size(c.index), c.kept) << "bucket " << c.index << " with " << c.entries;
  }
  BucketFixture f;
  f.fill(0, 300);
  f.fill(9, 3, 200);
  EXPECT_EQ(f.inner.count_excess_bucket_entries(), 44u + 2u);
  EXPECT_EQ(f.inner.bucket_entry_counts(kCryptoKindLMK0)[9], 3u);
  EXPECT_EQ(f.inner.bucket_entry_counts(kCryptoKindLMK0).size(), kBucketCount);
  EXPECT_TRUE(f.inner.bucket_entry_counts(CryptoKind::from_chars("ABCD")).empty());
}

TEST(BucketKick, HeldAndExemptStayAndTheOrderOfGoing) {
  {
    // Held and exempt entries stay over depth; then nothing is logged.
    BucketFixture f;
    auto e = f.fill(8, 3);
    BucketEntryPin held(e[0]);
    log::ScopedCapture capture;
    f.inner.kick_bucket({kCryptoKindLMK0, 8}, {bare(e[1]), bare(e[2])});
    EXPECT_EQ(f.size(8), 3u);
    EXPECT_TRUE(capture->matching(log::Level::Debug, "rtab").empty());
    // Without the exemption the newer of the two free ones goes first.
    f.inner.kick_bucket({kCryptoKindLMK0, 8}, {bare(e[1])});
    EXPECT_EQ(f.size(8), 2u);
    EXPECT_FALSE(f.inner.bucket({kCryptoKindLMK0, 8}).entries().contains(bare(e[2])));
    ASSERT_EQ(capture->matching(log::Level::Debug, "rtab").size(), 1u);
    EXPECT_NE(
        capture->matching(log::Level::Debug, "rtab")[0].message.find("Bucket LMK0:8 kicked Routing table now has"),
        std::string::npos);
  }
  {
    // Punished goes before Reliable whatever the age; of two Reliable the newer goes.
    BucketFixture f;
    auto e = f.fill(7, 4);
    const TransportKey udp{ProtocolType::UDP, AddressType::IPV4};
    for (std::size_t i = 1; i < 4; ++i)
      e[i]->with_mut([&](BucketEntryInner& in) { in.answer_received(0, 1, 10, udp); });
    f.clock->advance_us(120'000'000);  // answers steady for two minutes: Reliable
    e[0]->with_mut([](BucketEntryInner& in) { in.set_punishment(PunishmentReason::Manual); });
    f.inner.kick_bucket({kCryptoKindLMK0, 7}, {});
    const auto& left = f.inner.bucket({kCryptoKindLMK0, 7}).entries();
    EXPECT_EQ(left.size(), 2u);
    EXPECT_FALSE(left.contains(bare(e[0])));  // oldest, but punished
    EXPECT_TRUE(left.contains(bare(e[1])));
    EXPECT_TRUE(left.contains(bare(e[2])));
    EXPECT_FALSE(left.contains(bare(e[3])));  // the newest reliable one
  }
}

TEST(BucketSaveLoad, SharedEntriesGetOneIndexAndBadSlotsAreSkipped) {
  BucketFixture f;
  auto a = f.fill(0, 2, 10);  // ids 10, 11
  auto b = f.fill(1, 1, 20);  // id 20
  // Entry 10 sits in bucket 1 too, under its own id.
  f.inner.bucket_mut({kCryptoKindLMK0, 1}).add_existing_entry(bare(a[0]), a[0]);

  SavedEntryList saved;
  SerializedBucketData d0 = f.inner.bucket({kCryptoKindLMK0, 0}).save_entries(saved);
  SerializedBucketData d1 = f.inner.bucket({kCryptoKindLMK0, 1}).save_entries(saved);
  ASSERT_EQ(saved.entries.size(), 3u);
  EXPECT_EQ(saved.entries[0], a[0]);
  EXPECT_EQ(saved.entries[1], a[1]);
  EXPECT_EQ(saved.entries[2], b[0]);
  EXPECT_EQ(d0.entries, (std::vector<SerializedBucketEntryData>{{bare(a[0]), 0}, {bare(a[1]), 1}}));
  EXPECT_EQ(d1.entries, (std::vector<SerializedBucketEntryData>{{bare(a[0]), 0}, {bare(b[0]), 2}}));

  // Load into fresh buckets, with a slot past the list and a slot whose entry
  // lacks the id.
  BucketFixture g;
  d1.entries.push_back({nid(99).value(), 3});
  d1.entries.push_back({nid(98).value(), 1});
  log::ScopedCapture capture;
  g.inner.bucket_mut({kCryptoKindLMK0, 0}).load_entries(d0, saved.entries);
  g.inner.bucket_mut({kCryptoKindLMK0, 1}).load_entries(d1, saved.entries);
  EXPECT_EQ(g.size(0), 2u);
  EXPECT_EQ(g.size(1), 2u);
  EXPECT_EQ(g.inner.bucket({kCryptoKindLMK0, 1}).entries().at(bare(a[0])), a[0]);
  const auto lines = capture->matching(log::Level::Debug, "rtab");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "bucket references missing entry index 3");
  EXPECT_EQ(lines[1].message, "dropping bucket entry with no node id for LMK0:" + nid(98).value().to_string());
  // A loaded entry that is absent is a missing index too.
  std::vector<SharedBucketEntry> partly = {nullptr, a[1]};
  g.inner.bucket_mut({kCryptoKindLMK0, 2}).load_entries(d0, partly);
  EXPECT_EQ(g.size(2), 1u);
}

TEST(BucketEntryNodeIds, ReplacementTable) {
  BucketEntryInner e{node_id(1), 0};
  auto same = e.update_node_ids({node_id(1)});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->removed.empty());
  EXPECT_TRUE(same->added.empty());

  auto moved = e.update_node_ids({node_id(2)});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->removed, NodeIdGroup::typed_group_from_value(node_id(1)));
  EXPECT_EQ(moved->added, NodeIdGroup::typed_group_from_value(node_id(2)));
  EXPECT_EQ(e.best_node_id(), node_id(2));

  const NodeId other(CryptoKind::from_chars("ABCD"), node_id(3).value());
  auto refused = e.update_node_ids({other});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to replace node ids with a set that has no valid node id");
  EXPECT_EQ(e.node_ids(), NodeIdGroup::typed_group_from_value(node_id(2)));
  EXPECT_EQ(e.best_node_id(), node_id(2));

  EXPECT_TRUE(e.has_node_id(kCryptoKindLMK0, node_id(2).value()));
  EXPECT_FALSE(e.has_node_id(kCryptoKindLMK0, node_id(1).value()));
  EXPECT_FALSE(e.has_node_id(CryptoKind::from_chars("ABCD"), node_id(2).value()));
}

}  // namespace
}  // namespace lumerk::bucket_test
