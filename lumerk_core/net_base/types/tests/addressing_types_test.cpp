#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/flow_text.h"

namespace lumerk::addressing_types_test {
namespace {

SocketAddress sa(std::string_view text) { return SocketAddress::parse(text).value(); }
Address addr(std::string_view text) { return Address::parse(text).value(); }
DialInfo ws(std::string_view socket, std::string url) { return DialInfo::try_ws(sa(socket), std::move(url)).value(); }

TEST(Address, CanonicalFormOnlyUnmapsV4Mapped) {
  struct Case {
    const char* in;
    const char* canonical;
    AddressType type;
  } cases[] = {
      {"::ffff:192.0.2.7", "192.0.2.7", AddressType::IPV4},
      {"::192.0.2.7", "::192.0.2.7", AddressType::IPV6},  // IPv4-compatible stays IPv6
      {"2001:db8::7", "2001:db8::7", AddressType::IPV6},
      {"192.0.2.7", "192.0.2.7", AddressType::IPV4},
      {"::ffff:0:192.0.2.7", "::ffff:0:c000:207", AddressType::IPV6},  // translated, not mapped
  };
  for (const auto& c : cases) {
    const Address a = addr(c.in).to_canonical();
    EXPECT_EQ(a.to_string(), c.canonical) << c.in;
    EXPECT_EQ(a.address_type(), c.type) << c.in;
  }
  EXPECT_FALSE(Address::parse("fe80::1%eth0"));
  EXPECT_FALSE(Address::parse("192.0.2"));
}

TEST(Address, OrdersIpv6BeforeIpv4ThenByBytes) {
  std::vector<Address> v = {addr("192.0.2.1"), addr("10.0.0.1"), addr("2001:db8::1"), addr("::1"),
                            addr("255.255.255.255")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> text;
  for (const auto& a : v) text.push_back(a.to_string());
  EXPECT_EQ(text, (std::vector<std::string>{"::1", "2001:db8::1", "10.0.0.1", "192.0.2.1", "255.255.255.255"}));
}

TEST(SocketAddress, TextParseAndEndpointRoundTrip) {
  EXPECT_EQ(sa("192.0.2.7:5150").to_string(), "192.0.2.7:5150");
  EXPECT_EQ(sa("[2001:db8::7]:5150").to_string(), "[2001:db8::7]:5150");
  EXPECT_EQ(sa("[::ffff:192.0.2.7]:5150").to_string(), "[::ffff:192.0.2.7]:5150");
  for (const char* bad : {"192.0.2.7", "192.0.2.7:65536", "[2001:db8::7]", "2001:db8::7:5150", "[192.0.2.7]:1",
                          "192.0.2.7:", "192.0.2.7:+1"})
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;

  const SocketAddress mapped = sa("[::ffff:192.0.2.7]:5150");
  EXPECT_EQ(SocketAddress::from_endpoint(mapped.to_udp_endpoint()), sa("192.0.2.7:5150"));
  EXPECT_EQ(SocketAddress::from_endpoint_exact(mapped.to_tcp_endpoint()), mapped);
  // Addresses first, then ports.
  EXPECT_LT(sa("[2001:db8::1]:9"), sa("192.0.2.1:1"));
  EXPECT_LT(sa("192.0.2.1:1"), sa("192.0.2.1:2"));
}

TEST(PeerAddressAndFlow, OrderAndText) {
  const PeerAddress tcp{ProtocolType::TCP, sa("192.0.2.7:5150")};
  const PeerAddress udp{ProtocolType::UDP, sa("192.0.2.9:5150")};
  EXPECT_EQ(tcp.to_string(), "TCP:192.0.2.7:5150");
  EXPECT_EQ(fmt::format("{}", tcp), "TCP:192.0.2.7:5150");
  EXPECT_LT(udp, tcp);  // natural order UDP < TCP < WS decides before the address

  const Flow without{tcp, std::nullopt};
  const Flow with{tcp, sa("0.0.0.0:1")};
  EXPECT_LT(without, with);
  EXPECT_EQ(with.address_type(), AddressType::IPV4);
  EXPECT_EQ(with.protocol_type(), ProtocolType::TCP);
  EXPECT_LT((UniqueFlow{with, std::nullopt}), (UniqueFlow{with, 1}));
  EXPECT_EQ(std::unordered_set<Flow>({with, without, with}).size(), 2u);
  EXPECT_EQ(with.debug_text().rfind("Flow { remote: PeerAddress { protocol_type: TCP", 0), 0u);
}

TEST(PeerAddressAndFlow, FlowText) {
  struct Case {
    Flow flow;
    std::string text;
  };
  const Case cases[] = {
      {{{ProtocolType::TCP, sa("192.0.2.7:5150")}, sa("10.0.0.1:40000")}, "10.0.0.1:40000 -> TCP:192.0.2.7:5150"},
      {{{ProtocolType::UDP, sa("[2001:db8::7]:5150")}, sa("[::]:5150")}, "[::]:5150 -> UDP:[2001:db8::7]:5150"},
      {{{ProtocolType::WS, sa("192.0.2.7:443")}, std::nullopt}, "WS:192.0.2.7:443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.flow.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.flow), c.text);
    EXPECT_EQ(flow_text(c.flow, false), c.text);
    // The parts have no alternate form of their own: the same text.
    EXPECT_EQ(flow_text(c.flow, true), c.text);
  }
}

TEST(ProtocolType, ClassesAndSets) {
  EXPECT_EQ(low_level_protocol_type(ProtocolType::WS), LowLevelProtocolType::TCP);
  EXPECT_EQ(low_level_protocol_type(ProtocolType::UDP), LowLevelProtocolType::UDP);
  EXPECT_TRUE(kOrderedProtocols.contains(ProtocolType::WS));
  EXPECT_FALSE(kOrderedProtocols.contains(ProtocolType::UDP));
  EXPECT_EQ(ProtocolTypeSet::all().bits(), 0x07);
  EXPECT_EQ(AddressTypeSet::all().bits(), 0x03);
  EXPECT_EQ((AddressTypeSet{AddressType::IPV4}).bits(), 0x02);
  EXPECT_EQ(ProtocolTypeSet::from_bits(0xff), ProtocolTypeSet::all());
}

TEST(DialInfo, SortsStreamTransportsFirst) {
  std::vector<DialInfo> v = {DialInfo::udp(sa("[2001:db8::1]:1")), ws("192.0.2.7:80", "ws://192.0.2.7/x"),
                             DialInfo::tcp(sa("255.255.255.255:65535"))};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0].protocol_type(), ProtocolType::TCP);
  EXPECT_EQ(v[1].protocol_type(), ProtocolType::WS);
  EXPECT_EQ(v[2].protocol_type(), ProtocolType::UDP);

  EXPECT_LT(DialInfo::tcp(sa("[2001:db8::1]:5150")), DialInfo::tcp(sa("192.0.2.1:5150")));
  EXPECT_LT(DialInfo::tcp(sa("192.0.2.1:5150")), DialInfo::tcp(sa("192.0.2.1:5151")));
  EXPECT_LT(ws("192.0.2.7:80", "ws://192.0.2.7:80/a"), ws("192.0.2.7:80", "ws://192.0.2.7:80/ab"));
  EXPECT_EQ(std::set<DialInfo>({DialInfo::udp(sa("192.0.2.1:1")), DialInfo::udp(sa("192.0.2.1:1"))}).size(), 1u);
}

TEST(DialInfoDetail, SortsByDialInfoThenClass) {
  const DialInfo small = DialInfo::tcp(sa("192.0.2.1:1"));
  const DialInfo big = DialInfo::udp(sa("192.0.2.1:1"));
  EXPECT_LT((DialInfoDetail{DialInfoClass::Direct, small}), (DialInfoDetail{DialInfoClass::Mapped, small}));
  EXPECT_LT((DialInfoDetail{DialInfoClass::PortRestrictedNAT, small}), (DialInfoDetail{DialInfoClass::Direct, big}));
  EXPECT_EQ((DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(sa("192.0.2.7:5150"))}).to_string(),
            "Direct:udp|192.0.2.7:5150");
  EXPECT_EQ(dial_info_class_from_name("FullConeNAT"), DialInfoClass::FullConeNAT);
  EXPECT_FALSE(dial_info_class_from_name("fullconenat"));
}

TEST(DialInfo, TextForms) {
  struct Case {
    DialInfo d;
    const char* text;
  } cases[] = {
      {DialInfo::udp(sa("192.0.2.7:5150")), "udp|192.0.2.7:5150"},
      {DialInfo::tcp(sa("[::ffff:192.0.2.7]:5150")), "tcp|192.0.2.7:5150"},
      {DialInfo::tcp(sa("[2001:db8::7]:5150")), "tcp|[2001:db8::7]:5150"},
      {ws("192.0.2.7:5150", "ws://192.0.2.7:5150/ws"), "ws|192.0.2.7:5150/ws"},
      {ws("192.0.2.7:80", "ws://192.0.2.7/ws"), "ws|192.0.2.7/ws"},
      {ws("192.0.2.7:80", "ws://node.example/ws"), "ws|192.0.2.7|node.example/ws"},
      {ws("[2001:db8::7]:80", "ws://[2001:db8::7]/ws"), "ws|[2001:db8::7]/ws"},
      // Read from a stored form: a request that does not split still prints.
      {DialInfo::from_variant(DialInfoWS{sa("192.0.2.7:80"), "bad host/"}), "ws|192.0.2.7|bad host/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.d), c.text);
  }
}

TEST(DialInfo, ConstructorsMakeTheSocketAddressCanonical) {
  const DialInfo mapped = DialInfo::tcp(sa("[::ffff:192.0.2.7]:5150"));
  EXPECT_EQ(mapped.address_type(), AddressType::IPV4);
  EXPECT_EQ(mapped, DialInfo::tcp(sa("192.0.2.7:5150")));
  EXPECT_EQ(DialInfo::tcp(sa("[::192.0.2.7]:5150")).address_type(), AddressType::IPV6);
  EXPECT_EQ(DialInfo::udp(sa("192.0.2.1:1")).with_socket_address(sa("[::ffff:10.0.0.1]:2")).socket_address(),
            sa("10.0.0.1:2"));
  EXPECT_EQ(ws("192.0.2.7:80", "ws://192.0.2.7/ws").to_url(), "ws://192.0.2.7/ws");
  EXPECT_EQ(DialInfo::udp(sa("[2001:db8::7]:1")).to_url(), "udp://[2001:db8::7]:1");
}

}  // namespace
}  // namespace lumerk::addressing_types_test
