// Contact methods and resolution outcomes as values: the fixed kind
// numbering with the text and debug forms of every outcome, and equality
// and hashing over the variant and every field.
#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

#include "lumerk_core/net_base/types/contact_method.h"

namespace lumerk::contact_method_test {
namespace {

DialInfo udp(std::string_view socket) { return DialInfo::udp(SocketAddress::parse(socket).value()); }
DialInfo tcp(std::string_view socket) { return DialInfo::tcp(SocketAddress::parse(socket).value()); }

TEST(NodeContactMethodKind, KindsWithTheirNumbersAndTexts) {
  const std::string udp_debug =
      "UDP(DialInfoUDP { socket_address: SocketAddress { address: IPV4(192.0.2.7), port: 5150 } })";
  const std::string tcp_debug =
      "TCP(DialInfoTCP { socket_address: SocketAddress { address: IPV4(198.51.100.1), port: 80 } })";
  struct Case {
    int value;
    NodeContactMethodKind kind;
    const char* name;
    NodeContactMethodResult result;
    std::string text;
    std::string debug;
  } cases[] = {
      {0, NodeContactMethodKind::NoRoutingDomain, "NoRoutingDomain", NodeContactMethodResult::no_routing_domain(),
       "NoRoutingDomain", "NoRoutingDomain"},
      {1, NodeContactMethodKind::NoPeerInfo, "NoPeerInfo", NodeContactMethodResult::no_peer_info(), "NoPeerInfo",
       "NoPeerInfo"},
      {2, NodeContactMethodKind::NoContactMethod, "NoContactMethod", NodeContactMethodResult::no_contact_method(),
       "NoContactMethod", "NoContactMethod"},
      {3, NodeContactMethodKind::Punished, "Punished", NodeContactMethodResult::punished(), "Punished", "Punished"},
      {4, NodeContactMethodKind::Existing, "Existing", NodeContactMethodResult::resolved(ContactMethod::Existing{}),
       "Existing", "Resolved(Existing)"},
      {5, NodeContactMethodKind::Direct, "Direct",
       NodeContactMethodResult::resolved(ContactMethod::Direct{udp("192.0.2.7:5150")}), "Direct(udp|192.0.2.7:5150)",
       "Resolved(Direct { target_di: " + udp_debug + " })"},
      {6, NodeContactMethodKind::SignalReverse, "SignalReverse",
       NodeContactMethodResult::resolved(ContactMethod::SignalReverse{tcp("198.51.100.1:80")}),
       "SignalReverse(relay=tcp|198.51.100.1:80)", "Resolved(SignalReverse { relay_di: " + tcp_debug + " })"},
      {7, NodeContactMethodKind::SignalHolePunch, "SignalHolePunch",
       NodeContactMethodResult::resolved(
           ContactMethod::SignalHolePunch{tcp("198.51.100.1:80"), udp("192.0.2.7:5150"), udp("203.0.113.9:5151")}),
       "SignalHolePunch(relay=tcp|198.51.100.1:80, hole_punch=udp|192.0.2.7:5150, "
       "reverse_hole_punch=udp|203.0.113.9:5151)",
       "Resolved(SignalHolePunch { relay_di: " + tcp_debug + ", hole_punch_di: " + udp_debug +
           ", reverse_hole_punch_di: UDP(DialInfoUDP { socket_address: SocketAddress { address: IPV4(203.0.113.9), "
           "port: 5151 } }) })"},
      {8, NodeContactMethodKind::InboundRelay, "InboundRelay",
       NodeContactMethodResult::resolved(ContactMethod::InboundRelay{tcp("198.51.100.1:80")}),
       "InboundRelay(relay=tcp|198.51.100.1:80)", "Resolved(InboundRelay { relay_di: " + tcp_debug + " })"},
      {9, NodeContactMethodKind::OutboundRelay, "OutboundRelay",
       NodeContactMethodResult::resolved(ContactMethod::OutboundRelay{tcp("198.51.100.1:80")}),
       "OutboundRelay(relay=tcp|198.51.100.1:80)", "Resolved(OutboundRelay { relay_di: " + tcp_debug + " })"},
  };
  ASSERT_EQ(std::size(cases), kNodeContactMethodKinds.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.kind), c.value);
    EXPECT_EQ(kNodeContactMethodKinds[c.value], c.kind) << "the statistics' print order";
    EXPECT_EQ(to_string(c.kind), c.name);
    EXPECT_EQ(c.result.kind(), c.kind);
    EXPECT_EQ(c.result.is_resolved(), c.value >= 4);
    EXPECT_EQ(c.result.contact_method() != nullptr, c.value >= 4);
    EXPECT_EQ(c.result.to_string(), c.text);
    EXPECT_EQ(c.result.debug_text(), c.debug);
  }
}

TEST(ContactMethod, EqualityAndHashCoverTheVariantAndEveryField) {
  const DialInfo a = udp("192.0.2.7:5150");
  const DialInfo b = udp("192.0.2.8:5150");
  const std::vector<ContactMethod> distinct = {
      ContactMethod::Existing{},
      ContactMethod::Direct{a},
      ContactMethod::Direct{b},
      ContactMethod::SignalReverse{a},
      ContactMethod::SignalHolePunch{a, a, a},
      ContactMethod::SignalHolePunch{a, a, b},
      ContactMethod::SignalHolePunch{a, b, a},
      ContactMethod::SignalHolePunch{b, a, a},
      ContactMethod::InboundRelay{a},
      ContactMethod::OutboundRelay{a},
  };
  std::unordered_map<ContactMethod, int> failures;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    for (std::size_t j = 0; j < distinct.size(); ++j)
      EXPECT_EQ(distinct[i] == distinct[j], i == j) << distinct[i].debug_text() << " / " << distinct[j].debug_text();
    failures[distinct[i]] = static_cast<int>(i);
  }
  ASSERT_EQ(failures.size(), distinct.size());
  // A copy finds the same entry.
  const ContactMethod copy = ContactMethod::SignalHolePunch{a, a, b};
  EXPECT_EQ(copy.hash(), distinct[5].hash());
  EXPECT_EQ(failures.at(copy), 5);
}

}  // namespace
}  // namespace lumerk::contact_method_test
