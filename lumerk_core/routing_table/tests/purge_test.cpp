// The whole-table purges and the snapshot of buckets and entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/routing_table/buckets/bucket_entry_json.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"

namespace lumerk::purge_test {
namespace {

using testing::id_near_own;
using testing::node;
using testing::tcp;
using testing::udp;

class TablePurges : public ::testing::Test, public testing::TableFixture {
 protected:
  // An entry of `id` holding a peer info of `info` in `domain`.
  SharedBucketEntry add_with(const NodeId& id, RoutingDomain domain, NodeInfo info) {
    SharedBucketEntry e = add(id);
    install(e, id, domain, std::move(info));
    return e;
  }
  static void install(const SharedBucketEntry& e, const NodeId& id, RoutingDomain domain, NodeInfo info) {
    auto peer = std::make_shared<const PeerInfo>(domain, NodeIdGroup::typed_group_from_value(id), std::move(info),
                                                 std::vector<uint8_t>{}, std::vector<Signature>{});
    e->with_mut([&](BucketEntryInner& inner) { inner.update_signed_node_info(domain, peer, 10); });
  }
  bool in_table(const NodeId& id) const { return rt->lookup_node_ref(id).value().has_value(); }
};

TEST_F(TablePurges, EntriesWithoutDirectDialInfoGo) {
  const NodeId id_only = id_near_own(0, 0x80), relayed = id_near_own(0, 0x40), local = id_near_own(0, 0x20);
  add(id_only);
  add_with(relayed, RoutingDomain::PublicInternet, node({}, {testing::relay({udp("203.0.113.9:5150")})}));
  install(add_with(local, RoutingDomain::LocalNetwork, node({udp("192.168.1.7:5150")})), local,
          RoutingDomain::PublicInternet, node({}));
  (void)rt->take_kick_queue();

  EXPECT_EQ(rt->purge_entries_without_dial_info(), 2u);
  EXPECT_EQ(rt->take_kick_queue(), (std::set<BucketIndex>{rt->calculate_bucket_index(id_only).value(),
                                                          rt->calculate_bucket_index(relayed).value()}));
  EXPECT_FALSE(in_table(id_only));
  EXPECT_FALSE(in_table(relayed));
  EXPECT_TRUE(in_table(local));
  EXPECT_EQ(rt->with_inner([](const RoutingTableInner& inner) { return inner.entry_count(); }), 1u);
}

TEST_F(TablePurges, APeerAdvertisingOurAddressGoesWhenWePublishIt) {
  const NodeId copycat = id_near_own(0, 0x80), honest = id_near_own(0, 0x40);
  add_with(copycat, RoutingDomain::PublicInternet, node({udp("203.0.113.1:5150")}));
  add_with(honest, RoutingDomain::PublicInternet, node({udp("203.0.113.2:5150")}));
  (void)rt->take_kick_queue();

  // No dial info of our own: nothing to compare, and no lock taken (the
  // inner lock is held here).
  rt->with_inner([&](const RoutingTableInner&) {
    EXPECT_EQ(rt->purge_entries_overlapping_dial_info(RoutingDomain::PublicInternet, node({})), 0u);
  });
  EXPECT_EQ(rt->purge_entries_overlapping_dial_info(RoutingDomain::LocalNetwork, node({udp("203.0.113.1:5150")})), 0u)
      << "only the domain's peer infos count";

  EXPECT_EQ(rt->purge_entries_overlapping_dial_info(RoutingDomain::PublicInternet,
                                                    node({tcp("203.0.113.1:5150"), udp("198.51.100.3:1")})),
            1u);
  EXPECT_EQ(rt->take_kick_queue(), (std::set<BucketIndex>{rt->calculate_bucket_index(copycat).value()}));
  EXPECT_FALSE(in_table(copycat));
  EXPECT_TRUE(in_table(honest));
}

TEST_F(TablePurges, TheSnapshotListsEachEntryOnce) {
  const RoutingTable::SerializedBuckets empty = rt->serialize_buckets();
  ASSERT_EQ(empty.serialized_bucket_map.size(), 1u);
  const auto& buckets = empty.serialized_bucket_map.at(kCryptoKindLMK0);
  ASSERT_EQ(buckets.size(), 256u);
  const std::string empty_bucket = R"({"entries":[]})";
  for (const ByteBuffer& b : buckets) EXPECT_EQ(std::string(b.begin(), b.end()), empty_bucket);
  EXPECT_TRUE(empty.all_entry_bytes.empty());

  const NodeId a = id_near_own(0, 0x80), b = id_near_own(0, 0x81);
  add(a);
  add(b);
  const RoutingTable::SerializedBuckets two = rt->serialize_buckets();
  ASSERT_EQ(two.all_entry_bytes.size(), 2u);
  const auto& bucket0 = two.serialized_bucket_map.at(kCryptoKindLMK0)[0];
  const std::string text(bucket0.begin(), bucket0.end());
  EXPECT_NE(text.find("\"value\":0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"value\":1"), std::string::npos) << text;
  for (const ByteBuffer& entry : two.all_entry_bytes)
    EXPECT_TRUE(bucket_entry_from_json(entry, std::make_shared<const BucketEntryContext>()).has_value());
}

}  // namespace
}  // namespace lumerk::purge_test
