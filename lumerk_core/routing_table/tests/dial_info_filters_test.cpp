// The dial-info entry filters with this node's own dial info from a
// routing-domain double, and the ping enqueueing with peer discovery's
// choice scripted.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/tests/routing_table_domains_double.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::dial_info_filters_test {
namespace {

using testing::id_near_own;
using testing::tcp;
using testing::udp;
using testing::ws;

class DialInfoEntryFilters : public ::testing::Test {
 protected:
  std::shared_ptr<RoutingTable> make(RoutingTableParts parts = {}) {
    parts.domains = domains;
    auto table = RoutingTable::create(
        {std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), nullptr, {}, {}, std::move(parts)});
    const auto own = testing::own_id_bytes();
    table->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own))),
                            PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own))),
                            SecretKeyGroup::typed_group_from_value(
                                SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
    return table;
  }
  // An entry whose peer info in `domain` is `info`.
  BucketEntryInner& entry_with(RoutingDomain domain, NodeInfo info) {
    auto e = std::make_unique<BucketEntryInner>(std::make_shared<const BucketEntryContext>(), id_near_own(0, 0x80), 1);
    auto peer = std::make_shared<const PeerInfo>(domain, NodeIdGroup::typed_group_from_value(id_near_own(0, 0x80)),
                                                 std::move(info), std::vector<uint8_t>{}, std::vector<Signature>{});
    e->update_signed_node_info(domain, peer, 10);
    entries_.push_back(std::move(e));
    return *entries_.back();
  }

  testing::ScopedManualClock clock;
  std::shared_ptr<testing::RoutingTableDomainsDouble> domains = std::make_shared<testing::RoutingTableDomainsDouble>();
  std::vector<std::unique_ptr<BucketEntryInner>> entries_;
};

TEST_F(DialInfoEntryFilters, InboundFlagsForTheNodeAndItsPeers) {
  const auto rt = make();
  domains->own_details[RoutingDomain::PublicInternet] = {udp("203.0.113.1:5150")};
  const BucketEntryInner& tcp_peer =
      entry_with(RoutingDomain::PublicInternet, testing::node({tcp("203.0.113.7:5150")}));
  const BucketEntryInner& local_peer =
      entry_with(RoutingDomain::LocalNetwork, testing::node({udp("192.168.1.2:5150")}));
  struct Case {
    std::string name;
    RoutingDomain domain;
    ProtocolTypeSet protocols;
    AddressTypeSet addresses;
    bool self, tcp_one, local_one;
  };
  const AddressTypeSet v4{AddressType::IPV4};
  const std::vector<Case> cases = {
      {"public UDP over IPv4", RoutingDomain::PublicInternet, {ProtocolType::UDP}, v4, true, false, false},
      {"public TCP over IPv4", RoutingDomain::PublicInternet, {ProtocolType::TCP}, v4, false, true, false},
      {"public UDP over IPv6",
       RoutingDomain::PublicInternet,
       {ProtocolType::UDP},
       {AddressType::IPV6},
       false,
       false,
       false},
      {"no protocol", RoutingDomain::PublicInternet, ProtocolTypeSet{}, v4, false, false, false},
      {"local UDP", RoutingDomain::LocalNetwork, {ProtocolType::UDP}, v4, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EntryFilter f = rt->make_inbound_dial_info_filter(c.domain, c.protocols, c.addresses);
    EXPECT_EQ(f(nullptr), c.self);
    EXPECT_EQ(f(&tcp_peer), c.tcp_one);
    EXPECT_EQ(f(&local_peer), c.local_one);
  }
  EXPECT_EQ(rt->first_filtered_dial_info_detail(RoutingDomainSet{RoutingDomain::PublicInternet}, DialInfoFilter{}),
            udp("203.0.113.1:5150"));
  EXPECT_EQ(rt->first_filtered_dial_info_detail(RoutingDomainSet{}, DialInfoFilter{}), std::nullopt);
}

TEST_F(DialInfoEntryFilters, OutboundFlagsForTheNodeAndItsPeers) {
  const auto rt = make();
  domains->outbound = DialInfoFilter{{ProtocolType::UDP, ProtocolType::TCP}, AddressTypeSet::all()};
  NodeInfo udp_only = NodeInfo::create(10, {testing::kEnv0}, {}, {}, {ProtocolType::UDP}, {AddressType::IPV4}, {}, {});
  const BucketEntryInner& peer = entry_with(RoutingDomain::PublicInternet, std::move(udp_only));
  struct Case {
    std::string name;
    RoutingDomain domain;
    DialInfo target;
    bool self, peer_reaches;
  };
  const std::vector<Case> cases = {
      {"UDP over IPv4", RoutingDomain::PublicInternet, udp("203.0.113.9:1").dial_info, true, true},
      {"WS, which we do not speak", RoutingDomain::PublicInternet, ws("203.0.113.9:80").dial_info, false, false},
      {"TCP, which the peer does not", RoutingDomain::PublicInternet, tcp("203.0.113.9:1").dial_info, true, false},
      {"UDP over IPv6", RoutingDomain::PublicInternet, udp("[2001:db8::1]:1").dial_info, true, false},
      {"a domain the peer has no node info in", RoutingDomain::LocalNetwork, udp("192.168.1.9:1").dial_info, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EntryFilter f = rt->make_outbound_dial_info_filter(c.domain, c.target);
    EXPECT_EQ(f(nullptr), c.self);
    EXPECT_EQ(f(&peer), c.peer_reaches);
  }
}

TEST_F(DialInfoEntryFilters, PingsAreQueuedGroupByGroupWithTheDomainsReason) {
  std::shared_ptr<RoutingTable> rt;
  std::vector<std::pair<RoutingDomain, Timestamp>> asked;
  RoutingTableParts parts;
  parts.collect_nodes_needing_ping = [&](RoutingDomain domain, Timestamp ts) {
    asked.emplace_back(domain, ts);
    std::map<uint64_t, std::vector<FilteredNodeRef>> groups;
    if (domain == RoutingDomain::LocalNetwork) return groups;
    auto ref = [&](uint8_t mask) {
      return FilteredNodeRef(NodeRef(rt->weak(), testing::TableFixture::add_to(*rt, id_near_own(0, mask))),
                             NodeRefFilter{}.with_routing_domain(domain));
    };
    groups[7] = {ref(0x20)};
    groups[3] = {ref(0x80), ref(0x40)};
    return groups;
  };
  rt = make(std::move(parts));

  rt->enqueue_nodes_needing_ping(RoutingDomain::LocalNetwork, 5);
  rt->enqueue_nodes_needing_ping(RoutingDomain::PublicInternet, 6);
  EXPECT_EQ(asked, (std::vector<std::pair<RoutingDomain, Timestamp>>{{RoutingDomain::LocalNetwork, 5},
                                                                     {RoutingDomain::PublicInternet, 6}}));
  std::vector<std::pair<uint64_t, NodeId>> queued;
  Runtime runtime(1, 1);
  for (int i = 0; i < 2; ++i) {
    std::optional<PingValidationBatch> batch = runtime.block_on(rt->ping_validation_receiver().recv());
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->label, "Reliability(PUB)");
    for (const PingValidation& p : batch->validations) {
      EXPECT_EQ(p.kind, PingValidationKind::Reliability);
      ASSERT_TRUE(p.destination.as_direct());
      EXPECT_EQ(p.key, PingValidationKey{p.destination});
      EXPECT_FALSE(p.completion);
      queued.emplace_back(p.priority, p.destination.as_direct()->node.node_ref().best_node_id());
    }
  }
  EXPECT_EQ(queued, (std::vector<std::pair<uint64_t, NodeId>>{
                        {3, id_near_own(0, 0x80)}, {3, id_near_own(0, 0x40)}, {7, id_near_own(0, 0x20)}}));
  EXPECT_EQ(routing_domain_short_name(RoutingDomain::LocalNetwork), "LOC");
}

}  // namespace
}  // namespace lumerk::dial_info_filters_test
