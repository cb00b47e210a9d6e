// The local network's contact methods: direct contact only, toward a peer
// that shares a crypto kind with us, through the dial info details we can
// use under the request's sets and sequencing.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"

namespace lumerk::testing::contact_method_test {
namespace {

constexpr RoutingDomain kLanDomain = RoutingDomain::LocalNetwork;

SharedPeerInfo lan_peer(NodeId id, std::vector<DialInfoDetail> details) {
  return std::make_shared<const PeerInfo>(kLanDomain, NodeIdGroup::typed_group_from_value(std::move(id)),
                                          node(std::move(details)), std::vector<uint8_t>{}, std::vector<Signature>{});
}

ContactMethodRequest lan_request(SharedPeerInfo b, ProtocolTypeSet protocols = ProtocolTypeSet::all(),
                                 Sequencing sequencing = Sequencing::PreferUnordered) {
  ContactMethodRequest request;
  request.peer_a = lan_peer(node_id(0x11), {udp("192.168.1.10:5150")});
  request.peer_b = std::move(b);
  request.protocol_types = protocols;
  request.address_types = AddressTypeSet::all();
  request.sequencing = sequencing;
  request.signal_allowed = true;  // not looked at: the local network offers direct contact only
  return request;
}

std::vector<std::string> method_texts(const std::vector<ContactMethod>& methods) {
  std::vector<std::string> out;
  for (const ContactMethod& m : methods) out.push_back(m.to_string());
  return out;
}

TEST(LocalNetworkContactMethodTest, DirectDetailsOfAPeerOfOurCryptoKindInPreferenceOrder) {
  ControllerFixture f;
  const RoutingDomainController& c = f.controller(kLanDomain);
  const SharedPeerInfo b = lan_peer(node_id(0x22), {udp("192.168.1.20:5150"), tcp("192.168.1.20:5151")});
  const ContactMethod by_udp = ContactMethod::Direct{udp("192.168.1.20:5150").dial_info};
  const ContactMethod by_tcp = ContactMethod::Direct{tcp("192.168.1.20:5151").dial_info};
  struct Case {
    const char* what;
    ContactMethodRequest request;
    std::vector<ContactMethod> expected;
  };
  const std::vector<Case> cases = {
      {"stored order", lan_request(b), {by_udp, by_tcp}},
      {"ordered sequencing drops UDP", lan_request(b, ProtocolTypeSet::all(), Sequencing::EnsureOrdered), {by_tcp}},
      {"UDP only", lan_request(b, ProtocolTypeSet{ProtocolType::UDP}), {by_udp}},
      {"no protocol", lan_request(b, ProtocolTypeSet{}), {}},
      {"a repeated dial info once",
       lan_request(lan_peer(node_id(0x22), {udp("192.168.1.20:5150"), udp("192.168.1.20:5150")})),
       {by_udp}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(method_texts(c.get_contact_method(k.request)), method_texts(k.expected)) << k.what;
    EXPECT_EQ(f.controllers->get_contact_method(kLanDomain, k.request), k.expected) << k.what;
    const std::optional<ContactMethod> best = c.get_best_contact_method(k.request);
    if (k.expected.empty())
      EXPECT_EQ(best, std::nullopt) << k.what;
    else
      EXPECT_EQ(best, k.expected.front()) << k.what;
    EXPECT_EQ(f.controllers->local_network_controller()->get_first_contact_method(k.request), best) << k.what;
  }
  EXPECT_TRUE(f.rtab(log::Level::Warn).empty());
}

TEST(LocalNetworkContactMethodTest, APeerOfAnotherCryptoKindGetsNothingEvenWithDirectDialInfo) {
  ControllerFixture f;
  const NodeId other_kind(CryptoKind::from_chars("XYZ9"), BareNodeId(std::vector<uint8_t>(32, 0x22)));
  const ContactMethodRequest request = lan_request(lan_peer(other_kind, {udp("192.168.1.20:5150")}));
  EXPECT_TRUE(f.controller(kLanDomain).get_contact_method(request).empty());
  EXPECT_EQ(f.controller(kLanDomain).get_best_contact_method(request), std::nullopt);
  EXPECT_EQ(f.controllers->local_network_controller()->get_first_contact_method(request), std::nullopt);
}

TEST(LocalNetworkContactMethodTest, ANonDirectDetailIsSkippedWithOneWarning) {
  ControllerFixture f;
  const SharedPeerInfo b =
      lan_peer(node_id(0x22), {udp("192.168.1.20:5150"), udp("192.168.1.21:5150", DialInfoClass::Mapped)});
  const std::vector<ContactMethod> methods = f.controller(kLanDomain).get_contact_method(lan_request(b));
  EXPECT_EQ(methods, (std::vector<ContactMethod>{ContactMethod::Direct{udp("192.168.1.20:5150").dial_info}}));
  EXPECT_EQ(f.rtab(log::Level::Warn),
            (std::vector<std::string>{"LocalNetwork dial info found with non-direct class: " +
                                      udp("192.168.1.21:5150", DialInfoClass::Mapped).to_string() + ":\n" +
                                      b->debug_text()}));
}

}  // namespace
}  // namespace lumerk::testing::contact_method_test
