// The entry predicates of the node searches, each over a table of entries.
#include "lumerk_core/routing_table/node_refs/entry_filters.h"

#include <gtest/gtest.h>

#include "lumerk_core/routing_table/tests/table_fixture.h"

namespace lumerk::entry_filters_test {
namespace {

using testing::node_id;

constexpr CryptoKind kOtherKind = CryptoKind::from_chars("XXX1");

SharedPeerInfo peer(RoutingDomain domain, std::vector<Capability> capabilities = {}, bool signed_ = true) {
  NodeInfo info = NodeInfo::create(10, {testing::kEnv0}, {}, std::move(capabilities), ProtocolTypeSet::all(),
                                   AddressTypeSet::all(), {testing::udp("192.0.2.7:5150")}, {});
  std::vector<Signature> signatures;
  if (signed_) signatures.emplace_back(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 0x44)));
  return std::make_shared<const PeerInfo>(domain, NodeIdGroup::typed_group_from_value(node_id(0x11)), std::move(info),
                                          std::vector<uint8_t>{1, 2, 3}, std::move(signatures));
}

TEST(EntryFilters, NonLocalEntryFilterWantsTheDomainAndNoLocalNetwork) {
  struct Case {
    const char* name;
    bool local;
    bool public_internet;
    bool passes;
  };
  const Case cases[] = {
      {"none", false, false, false},
      {"public only", false, true, true},
      {"both", true, true, false},
      {"local only", true, false, false},
  };
  const EntryFilter filter = non_local_entry_filter(RoutingDomain::PublicInternet);
  for (const Case& c : cases) {
    BucketEntryInner entry(node_id(0x11), 1);
    if (c.local) entry.domain_info(RoutingDomain::LocalNetwork).peer_info = peer(RoutingDomain::LocalNetwork);
    if (c.public_internet)
      entry.domain_info(RoutingDomain::PublicInternet).peer_info = peer(RoutingDomain::PublicInternet);
    EXPECT_EQ(filter(&entry), c.passes) << c.name;
  }
  EXPECT_FALSE(filter(nullptr));
}

TEST(EntryFilters, CryptoKindFilterChecksTheEntrysIds) {
  BucketEntryInner entry(node_id(0x11), 1);
  EXPECT_TRUE(entry_filter_crypto_kind(kCryptoKindLMK0)(&entry));
  EXPECT_FALSE(entry_filter_crypto_kind(kOtherKind)(&entry));
  // The node itself holds only LMK0.
  EXPECT_TRUE(entry_filter_crypto_kind(kCryptoKindLMK0)(nullptr));
  EXPECT_FALSE(entry_filter_crypto_kind(kOtherKind)(nullptr));
}

TEST(EntryFilters, FanoutEntryFilterTakesSignedPublicPeersAtLeastUnreliable) {
  testing::TableFixture t;
  const SharedBucketEntry e = t.add(testing::id_near_own(0, 0x80));
  const auto snapshot = [&](BucketEntryStateReason state, std::map<RoutingDomain, SharedPeerInfo> infos) {
    auto s = std::make_shared<BucketEntrySnapshot>(BucketEntrySnapshot{NodeRef(t.rt->weak(), e)});
    s->state_reason = state;
    for (auto& [domain, info] : infos) s->domains[domain].peer_info = info;
    return std::shared_ptr<const BucketEntrySnapshot>(std::move(s));
  };
  const SharedPeerInfo signed_public = peer(RoutingDomain::PublicInternet);
  struct Case {
    const char* name;
    std::shared_ptr<const BucketEntrySnapshot> entry;
    bool node_filter_answer;
    bool passes;
  };
  const Case cases[] = {
      {"the node itself", nullptr, true, false},
      {"initial", snapshot(BucketEntryStateReason::initial(), {{RoutingDomain::PublicInternet, signed_public}}), true,
       false},
      {"dead",
       snapshot(BucketEntryStateReason::dead(BucketEntryDeadReason::ExcessiveSendFailures),
                {{RoutingDomain::PublicInternet, signed_public}}),
       true, false},
      {"local network only",
       snapshot(BucketEntryStateReason::reliable(), {{RoutingDomain::LocalNetwork, peer(RoutingDomain::LocalNetwork)}}),
       true, false},
      {"unsigned",
       snapshot(BucketEntryStateReason::reliable(),
                {{RoutingDomain::PublicInternet, peer(RoutingDomain::PublicInternet, {}, false)}}),
       true, false},
      {"unreliable, filter yes",
       snapshot(BucketEntryStateReason::unreliable(), {{RoutingDomain::PublicInternet, signed_public}}), true, true},
      {"reliable, filter no",
       snapshot(BucketEntryStateReason::reliable(), {{RoutingDomain::PublicInternet, signed_public}}), false, false},
  };
  for (const Case& c : cases) {
    SharedPeerInfo asked;
    const bool answer = c.node_filter_answer;
    const FanoutEntryFilter filter = fanout_entry_filter([&asked, answer](SharedPeerInfo info) {
      asked = std::move(info);
      return answer;
    });
    EXPECT_EQ(filter(c.entry), c.passes) << c.name;
    // The node filter sees the PublicInternet peer info, and only when the
    // entry got that far.
    if (asked) EXPECT_EQ(asked, c.entry->domains.at(RoutingDomain::PublicInternet).peer_info) << c.name;
  }
}

TEST(EntryFilters, CapabilityNodeFilterWantsEveryCode) {
  const Capability dhtv = Capability::from_chars("DHTV");
  const Capability rout = Capability::from_chars("ROUT");
  const SharedPeerInfo both = peer(RoutingDomain::PublicInternet, {dhtv, rout});
  const SharedPeerInfo rout_only = peer(RoutingDomain::PublicInternet, {rout});
  const FanoutNodeFilter wants_dhtv = capability_node_filter({dhtv});
  EXPECT_TRUE(wants_dhtv(both));
  EXPECT_FALSE(wants_dhtv(rout_only));
  const FanoutNodeFilter wants_nothing = capability_node_filter({});
  EXPECT_TRUE(wants_nothing(both));
  EXPECT_TRUE(wants_nothing(peer(RoutingDomain::PublicInternet)));
  // Chained as the DHT operations use it.
  testing::TableFixture t;
  const SharedBucketEntry e = t.add(testing::id_near_own(0, 0x40));
  auto s = std::make_shared<BucketEntrySnapshot>(BucketEntrySnapshot{NodeRef(t.rt->weak(), e)});
  s->state_reason = BucketEntryStateReason::reliable();
  s->domains[RoutingDomain::PublicInternet].peer_info = rout_only;
  EXPECT_FALSE(fanout_entry_filter(wants_dhtv)(s));
  s->domains[RoutingDomain::PublicInternet].peer_info = both;
  EXPECT_TRUE(fanout_entry_filter(wants_dhtv)(s));
}

}  // namespace
}  // namespace lumerk::entry_filters_test
