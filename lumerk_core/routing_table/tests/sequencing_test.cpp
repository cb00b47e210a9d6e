#include <gtest/gtest.h>

#include "lumerk_core/routing_table/tests/table_fixture.h"

namespace lumerk::sequencing_test {
namespace {

using namespace lumerk::testing;
using P = ProtocolType;

SharedPeerInfo peer(RoutingDomain d, std::vector<DialInfoDetail> details, uint8_t key = 0x21) {
  NodeInfo info = NodeInfo::create(10, {kEnv0}, {CryptoInfo::lmk0(BarePublicKey(std::vector<uint8_t>(32, key)))}, {},
                                   ProtocolTypeSet::all(), AddressTypeSet::all(), std::move(details), {});
  return std::make_shared<const PeerInfo>(d, NodeIdGroup::typed_group_from_value(node_id(key)), std::move(info),
                                          std::vector<uint8_t>{1}, std::vector<Signature>{});
}

std::vector<P> protocols(const std::vector<DialInfoDetail>& details) {
  std::vector<P> out;
  for (const auto& d : details) out.push_back(d.dial_info.protocol_type());
  return out;
}

TEST(Sequencing, TextsAndPreferenceOrder) {
  EXPECT_EQ(to_string(Sequencing::EnsureOrdered), "EnsureOrdered");
  EXPECT_EQ(to_short_string(Sequencing::EnsureOrdered), "ENO");
  EXPECT_EQ(to_short_string(Sequencing::PreferOrdered), "PRO");
  EXPECT_EQ(to_short_string(Sequencing::PreferUnordered), "PRU");

  EXPECT_TRUE(compare_protocol_preference(P::TCP, P::WS) < 0);
  EXPECT_TRUE(compare_protocol_preference(P::UDP, P::WS) > 0);
  EXPECT_EQ(ordered_protocols(), (ProtocolTypeSet{P::TCP, P::WS}));
  std::vector<DialInfoDetail> details = {udp("192.0.2.1:1"), ws("192.0.2.1:2"), tcp("192.0.2.1:3")};
  std::stable_sort(details.begin(), details.end(), ProtocolPreferenceLess{});
  EXPECT_EQ(protocols(details), (std::vector<P>{P::TCP, P::WS, P::UDP}));

  const auto [unordered_sort, same] = NodeRefFilter{}.apply_sequencing(Sequencing::PreferUnordered);
  EXPECT_FALSE(unordered_sort);
  EXPECT_EQ(same, NodeRefFilter{});
  const auto [ordered_sort, streams] = NodeRefFilter{}.apply_sequencing(Sequencing::EnsureOrdered);
  EXPECT_TRUE(ordered_sort);
  EXPECT_EQ(streams.dial_info_filter.protocol_type_set, ordered_protocols());
  EXPECT_EQ(streams.routing_domain_set, RoutingDomainSet::all());
}

TEST(Sequencing, FilteredNodeRefDialInfo) {
  TableFixture f;
  NodeRef n(f.rt->weak(), f.add(id_near_own(0, 0x80)));
  const DialInfoDetail shared = udp("192.0.2.1:1");
  n.update_signed_node_info(RoutingDomain::LocalNetwork, peer(RoutingDomain::LocalNetwork, {shared}), 5);
  n.update_signed_node_info(RoutingDomain::PublicInternet,
                            peer(RoutingDomain::PublicInternet, {shared, tcp("192.0.2.1:3"), ws("192.0.2.1:2")}), 5);
  struct Case {
    Sequencing sequencing;
    ProtocolTypeSet filter;
    std::vector<P> expected;
  };
  const Case cases[] = {
      // The stored (natural) order; the detail of both domains comes once.
      {Sequencing::PreferUnordered, ProtocolTypeSet::all(), {P::UDP, P::TCP, P::WS}},
      // Sorted within each domain, LocalNetwork's first.
      {Sequencing::PreferOrdered, ProtocolTypeSet::all(), {P::UDP, P::TCP, P::WS}},
      {Sequencing::EnsureOrdered, ProtocolTypeSet::all(), {P::TCP, P::WS}},
      {Sequencing::EnsureOrdered, ProtocolTypeSet{P::UDP}, {}},
  };
  for (const Case& c : cases) {
    const FilteredNodeRef ref(
        n, NodeRefFilter{RoutingDomainSet::all(), DialInfoFilter{c.filter, AddressTypeSet::all()}}, c.sequencing);
    EXPECT_EQ(protocols(ref.all_filtered_dial_info_details()), c.expected) << to_string(c.sequencing);
    const auto first = ref.first_filtered_dial_info_detail();
    if (c.expected.empty()) {
      EXPECT_FALSE(first);
    } else {
      // LocalNetwork is asked first: there only the shared UDP detail is.
      const bool local_passes = c.sequencing != Sequencing::EnsureOrdered;
      EXPECT_EQ(first->dial_info.protocol_type(), local_passes ? P::UDP : c.expected.front());
    }
  }
}

TEST(Sequencing, UsableDialInfoDetails) {
  const NodeInfo source = node({udp("192.0.2.100:5150")});
  const NodeInfo both = node({udp("192.0.2.1:1"), tcp("192.0.2.1:2")});
  const NodeInfo udp_only = node({udp("192.0.2.1:1"), udp("192.0.2.2:1")});
  const auto all_p = ProtocolTypeSet::all();
  const auto all_a = AddressTypeSet::all();
  EXPECT_EQ(protocols(usable_dial_info_details(source, both, all_p, all_a, Sequencing::PreferOrdered)),
            std::vector<P>{P::TCP});
  EXPECT_EQ(protocols(usable_dial_info_details(source, udp_only, all_p, all_a, Sequencing::PreferOrdered)),
            (std::vector<P>{P::UDP, P::UDP}));
  EXPECT_EQ(protocols(usable_dial_info_details(source, both, all_p, all_a, Sequencing::PreferUnordered)),
            (std::vector<P>{P::UDP, P::TCP}));
  EXPECT_TRUE(usable_dial_info_details(source, both, ProtocolTypeSet{}, all_a, Sequencing::PreferUnordered).empty());
  // The source's own socket address is never handed back.
  const NodeInfo at_own = node({udp("192.0.2.100:5150"), udp("192.0.2.100:5151")});
  EXPECT_EQ(texts(usable_dial_info_details(source, at_own, all_p, all_a, Sequencing::PreferUnordered)),
            texts({udp("192.0.2.100:5151")}));

  std::vector<DialInfoDetail> classes = {
      udp("192.0.2.1:1", DialInfoClass::Blocked), udp("192.0.2.1:2", DialInfoClass::Mapped),
      udp("192.0.2.1:3", DialInfoClass::PortRestrictedNAT), udp("192.0.2.1:4", DialInfoClass::FullConeNAT)};
  directly_reachable_dial_info_details(classes);
  EXPECT_EQ(texts(classes),
            texts({udp("192.0.2.1:2", DialInfoClass::Mapped), udp("192.0.2.1:4", DialInfoClass::FullConeNAT)}));
}

TEST(Sequencing, ContactCandidate) {
  const NodeInfo source = node({udp("192.0.2.100:5150")});
  ContactCandidateContext ctx{kCryptoKindLMK0, {}, &source};
  ctx.node_public_keys.typed_group_add(PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x31))));
  bool is_target = false;

  // Another relay: its reachable details, none at the source's own IP.
  const SharedPeerInfo relay =
      peer(RoutingDomain::PublicInternet,
           {udp("192.0.2.100:9"), udp("192.0.2.7:1", DialInfoClass::Blocked), tcp("192.0.2.7:2")}, 0x21);
  auto c = contact_candidate_dial_info(relay, ctx, is_target);
  ASSERT_TRUE(c);
  EXPECT_EQ(texts(c->dial_info_details), texts({tcp("192.0.2.7:2")}));
  EXPECT_FALSE(is_target);

  // The contacted node itself, with dial info: the caller is told.
  const SharedPeerInfo itself = peer(RoutingDomain::PublicInternet, {udp("192.0.2.8:1")}, 0x31);
  EXPECT_FALSE(contact_candidate_dial_info(itself, ctx, is_target));
  EXPECT_TRUE(is_target);
  // Under EnsureOrdered a UDP-only node itself is just another candidate.
  is_target = false;
  ctx.sequencing = Sequencing::EnsureOrdered;
  auto again = contact_candidate_dial_info(itself, ctx, is_target);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->dial_info_details.empty());
  EXPECT_FALSE(is_target);

  // No key of the context's kind: not a candidate.
  ctx.crypto_kind = CryptoKind::from_chars("ABCD");
  EXPECT_FALSE(contact_candidate_dial_info(relay, ctx, is_target));
}

TEST(Sequencing, BootstrapReplyNodeRefs) {
  TableFixture f;
  std::vector<SharedBucketEntry> chosen = {f.add(id_near_own(0, 0x80)), f.add(id_near_own(0, 0x40)),
                                           f.add(id_near_own(0, 0x20))};
  const std::vector<NodeRef> refs = f.rt->bootstrap_reply_node_refs(chosen, 2);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].entry(), chosen[0]);
  EXPECT_EQ(refs[1].entry(), chosen[1]);
  EXPECT_EQ(chosen[0]->ref_count(), 1u);
  EXPECT_EQ(chosen[2]->ref_count(), 0u);
}

}  // namespace
}  // namespace lumerk::sequencing_test
