// The public internet's contact methods: a table of peer pairs and the
// ordered list each gives, through the controller and the controllers'
// domain query.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"

namespace lumerk::testing::public_contact_method_test {
namespace {

constexpr RoutingDomain kWanDomain = RoutingDomain::PublicInternet;
const NodeId kOwnId = node_id(0x11);
const NodeId kTargetId = node_id(0x22);

SharedPeerInfo wan_peer(NodeId id, std::vector<DialInfoDetail> details, std::vector<RelayInfo> relays = {}) {
  return std::make_shared<const PeerInfo>(kWanDomain, NodeIdGroup::typed_group_from_value(std::move(id)),
                                          node(std::move(details), std::move(relays)), std::vector<uint8_t>{},
                                          std::vector<Signature>{});
}

ContactMethodRequest wan_request(SharedPeerInfo a, SharedPeerInfo b, bool signal_allowed = true,
                                 Sequencing sequencing = Sequencing::PreferUnordered,
                                 ProtocolTypeSet protocols = ProtocolTypeSet::all()) {
  ContactMethodRequest request;
  request.peer_a = std::move(a);
  request.peer_b = std::move(b);
  request.protocol_types = protocols;
  request.address_types = AddressTypeSet::all();
  request.sequencing = sequencing;
  request.signal_allowed = signal_allowed;
  return request;
}

std::vector<std::string> wan_method_texts(const std::vector<ContactMethod>& methods) {
  std::vector<std::string> out;
  for (const ContactMethod& m : methods) out.push_back(m.to_string());
  return out;
}

DialInfo di(const DialInfoDetail& d) { return d.dial_info; }

TEST(PublicInternetContactMethodTest, EachPairGivesItsMethodsInPreferenceOrder) {
  ControllerFixture f;
  const RoutingDomainController& c = f.controller(kWanDomain);
  const SharedPeerInfo plain_a = wan_peer(kOwnId, {udp("11.0.0.1:5150")});
  const DialInfoDetail b_udp = udp("11.0.0.2:5150");
  const DialInfoDetail b_tcp = tcp("11.0.0.2:5151");

  // Two relays of B with two dial infos each; A and B each need
  // signalling over UDP, and B can reach A directly over TCP.
  const RelayInfo r1 = relay({udp("11.0.1.1:5150"), tcp("11.0.1.1:5151")}, {node_id(0x71)});
  const RelayInfo r2 = relay({udp("11.0.1.2:5150"), tcp("11.0.1.2:5151")}, {node_id(0x72)});
  const DialInfoDetail b_punch = udp("11.0.0.2:5150", DialInfoClass::PortRestrictedNAT);
  const DialInfoDetail a_punch = udp("11.0.0.1:5150", DialInfoClass::PortRestrictedNAT);
  const SharedPeerInfo punching_a = wan_peer(kOwnId, {a_punch, tcp("11.0.0.1:5151")});
  const SharedPeerInfo relayed_b = wan_peer(kTargetId, {b_punch}, {r1, r2});
  std::vector<DialInfo> relay_dis;
  for (const RelayInfo* r : {&r1, &r2})
    for (const DialInfoDetail& d : r->dial_info_detail_list()) relay_dis.push_back(d.dial_info);
  std::vector<ContactMethod> two_relays;
  for (const DialInfo& d : relay_dis) two_relays.push_back(ContactMethod::SignalReverse{d});
  for (const DialInfo& d : relay_dis) two_relays.push_back(ContactMethod::SignalHolePunch{d, di(b_punch), di(a_punch)});
  for (const DialInfo& d : relay_dis) two_relays.push_back(ContactMethod::InboundRelay{d});

  // B relayed by one relay, reached over UDP only.
  const RelayInfo r1_udp = relay({udp("11.0.1.1:5150")}, {node_id(0x71)});
  const SharedPeerInfo signalled_b = wan_peer(kTargetId, {b_punch}, {r1_udp});
  const ContactMethod via_r1 = ContactMethod::InboundRelay{udp("11.0.1.1:5150").dial_info};

  // We are B's relay.
  const SharedPeerInfo ours_udp_b = wan_peer(kTargetId, {b_punch}, {relay({udp("11.0.0.1:5150")}, {kOwnId})});

  // Our own outbound relays: one is B itself.
  const RelayInfo out_b = relay({udp("11.0.0.2:5160")}, {kTargetId}, 5, RelayKind::Outbound);
  const RelayInfo out_r = relay({udp("11.0.2.1:5150")}, {node_id(0x73)}, 5, RelayKind::Outbound);
  const SharedPeerInfo outbound_a = wan_peer(kOwnId, {udp("11.0.0.1:5150")}, {out_b, out_r});

  const NodeId other_kind(CryptoKind::from_chars("XYZ9"), BareNodeId(std::vector<uint8_t>(32, 0x22)));
  struct Case {
    const char* what;
    ContactMethodRequest request;
    std::vector<ContactMethod> expected;
  };
  const std::vector<Case> cases = {
      {"no common crypto kind", wan_request(plain_a, wan_peer(other_kind, {b_udp})), {}},
      {"a target dial info on our own IP",
       wan_request(plain_a, wan_peer(kTargetId, {udp("11.0.0.1:5160"), b_udp})),
       {ContactMethod::Direct{di(b_udp)}}},
      {"full-cone UDP direct, port-restricted TCP neither direct nor punched",
       wan_request(punching_a, wan_peer(kTargetId, {udp("11.0.0.2:5150", DialInfoClass::FullConeNAT),
                                                    tcp("11.0.0.2:5151", DialInfoClass::PortRestrictedNAT)})),
       {ContactMethod::Direct{di(b_udp)}}},
      {"signalling allowed",
       wan_request(punching_a, signalled_b),
       {ContactMethod::SignalReverse{udp("11.0.1.1:5150").dial_info},
        ContactMethod::SignalHolePunch{udp("11.0.1.1:5150").dial_info, di(b_punch), di(a_punch)}, via_r1}},
      {"signalling not allowed keeps the inbound relay", wan_request(punching_a, signalled_b, false), {via_r1}},
      {"two relays of two dial infos each", wan_request(punching_a, relayed_b), two_relays},
      {"we are its relay", wan_request(plain_a, ours_udp_b, false), {ContactMethod::Existing{}}},
      {"we are its relay over UDP only, ordered: an ordinary relay without reachable dial info",
       wan_request(plain_a, ours_udp_b, false, Sequencing::EnsureOrdered),
       {}},
      {"our outbound relay that is the target is left out",
       wan_request(outbound_a, wan_peer(kTargetId, {b_punch})),
       {ContactMethod::OutboundRelay{udp("11.0.2.1:5150").dial_info}}},
      {"ordered preference with UDP only: no forward candidate",
       wan_request(plain_a, wan_peer(kTargetId, {b_udp, b_tcp}), true, Sequencing::PreferOrdered,
                   ProtocolTypeSet{ProtocolType::UDP}),
       {}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(wan_method_texts(c.get_contact_method(k.request)), wan_method_texts(k.expected)) << k.what;
    EXPECT_EQ(f.controllers->get_contact_method(kWanDomain, k.request), k.expected) << k.what;
    const std::optional<ContactMethod> best = c.get_best_contact_method(k.request);
    if (k.expected.empty())
      EXPECT_EQ(best, std::nullopt) << k.what;
    else
      EXPECT_EQ(best, k.expected.front()) << k.what;
  }
}

TEST(PublicInternetContactMethodTest, RepeatedDetailsStayRepeated) {
  ControllerFixture f;
  const DialInfoDetail b_udp = udp("11.0.0.2:5150");
  const ContactMethodRequest request =
      wan_request(wan_peer(kOwnId, {udp("11.0.0.1:5150")}), wan_peer(kTargetId, {b_udp, b_udp}));
  EXPECT_EQ(f.controller(kWanDomain).get_contact_method(request),
            (std::vector<ContactMethod>{ContactMethod::Direct{di(b_udp)}, ContactMethod::Direct{di(b_udp)}}));
}

}  // namespace
}  // namespace lumerk::testing::public_contact_method_test
