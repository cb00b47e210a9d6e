// The relay record of a node.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/tests/domain_fixture.h"

namespace lumerk::testing::routing_domain_relay_test {
namespace {

TEST(RoutingDomainRelayTest, KeepsTheBestNodeIdOfTheMomentAndAdmitsOnlyItsDomain) {
  TableFixture table;
  for (RoutingDomain domain : kRoutingDomains) {
    const NodeId first = node_id(domain == RoutingDomain::LocalNetwork ? 0x61 : 0x62);
    const SharedBucketEntry entry = table.add(first);
    const RoutingDomainRelay relay =
        RoutingDomainRelay::create(domain, NodeRef(table.rt->weak(), entry), RelayKind::Outbound);
    EXPECT_EQ(relay.relay_id, first);
    EXPECT_EQ(relay.relay_kind, RelayKind::Outbound);
    EXPECT_TRUE(relay.pings.empty());
    EXPECT_TRUE(relay.dial_info_details.empty());
    EXPECT_EQ(relay.relay_node.filter().routing_domain_set, RoutingDomainSet{domain});
    EXPECT_EQ(relay.relay_node.filter().dial_info_filter, DialInfoFilter::all());
    EXPECT_EQ(relay.relay_node.sequencing(), Sequencing::PreferUnordered);
    EXPECT_EQ(relay.relay_node.node_ref().entry(), entry);
    // One reference remains, the record's own (the given one is released).
    EXPECT_EQ(entry->ref_count(), 1u);

    // The entry's best id changes later; the record keeps the old one.
    const NodeId later = node_id(0x70);
    ASSERT_TRUE(entry->with_mut([&](BucketEntryInner& e) { return e.update_node_ids({later}).has_value(); }));
    EXPECT_EQ(relay.relay_node.node_ref().best_node_id(), later);
    EXPECT_EQ(relay.relay_id, first);
  }
}

}  // namespace
}  // namespace lumerk::testing::routing_domain_relay_test
