#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/tests/record_builders.h"

namespace lumerk::dial_info_holder_test {
namespace {

using namespace lumerk::testing;

// A holder with one detail at `ip` (UDP, port 5150).
NodeInfo at(const std::string& ip) {
  const auto address = Address::parse(ip).value();
  return node({{DialInfoClass::Direct, DialInfo::udp({address, 5150})}});
}

TEST(IpBlocks, Ipv6ByPrefixIpv4ByAddress) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t prefix;
    bool overlap;
  } cases[] = {
      {"2001:db8:0:100::1", "2001:db8:0:1ff:ffff::2", 56, true},
      {"2001:db8:0:100::1", "2001:db8:0:200::1", 56, false},
      {"2001:db8::1", "fe80::1", 0, true},  // one block for every IPv6 address
      {"2001:db8::1", "2001:db8::2", 128, false},
      {"2001:db8::1", "2001:db8::2", 129, false},  // whole addresses
      {"2001:db8::1", "2001:db8::1", 200, true},
      {"192.0.2.1", "192.0.2.2", 0, false},  // IPv4: only equal addresses
      {"192.0.2.1", "192.0.2.2", 56, false},
      {"192.0.2.1", "192.0.2.1", 56, true},
      {"192.0.2.1", "::192.0.2.1", 0, false},  // families never share a block
  };
  for (const auto& c : cases) {
    const NodeInfo a = at(c.a);
    const NodeInfo b = at(c.b);
    EXPECT_EQ(a.ip_blocks_overlap(b, c.prefix), c.overlap) << c.a << " " << c.b << " /" << c.prefix;
    EXPECT_EQ(b.ip_blocks_overlap(a, c.prefix), c.overlap) << c.b << " " << c.a << " /" << c.prefix;
  }
  const NodeInfo two = node({udp("[2001:db8:0:100::1]:1"), tcp("[2001:db8:0:1ff::9]:2"), udp("192.0.2.1:3")});
  EXPECT_EQ(two.ip_blocks(56),
            (std::unordered_set<Address>{Address::parse("2001:db8:0:1ff:ffff:ffff:ffff:ffff").value(),
                                         Address::parse("192.0.2.1").value()}));
  EXPECT_TRUE(NodeInfo().ip_blocks(56).empty());
  EXPECT_FALSE(NodeInfo().ip_blocks_overlap(two, 56));
}

TEST(IpBlocks, NodesShareABlockThroughARelayOfEitherSide) {
  const auto block_x = udp("[2001:db8:0:100::1]:5150");
  const auto also_x = udp("[2001:db8:0:1ff::2]:5150");
  const auto block_y = udp("[2001:db8:0:200::1]:5150");
  const auto block_z = udp("192.0.2.1:5150");
  struct Case {
    const char* what;
    NodeInfo a;
    NodeInfo b;
    bool shares;
  } cases[] = {
      {"own against own", node({block_x}), node({also_x}), true},
      {"nothing in common", node({block_x}, {relay({block_z})}), node({block_y}), false},
      {"A's relay against B's own", node({}, {relay({block_x})}), node({also_x}), true},
      {"A's own against B's relay", node({block_x}), node({block_z}, {relay({also_x})}), true},
      {"relay against relay", node({block_y}, {relay({block_x})}), node({block_z}, {relay({also_x})}), true},
      {"second relay of B", node({block_x}), node({}, {relay({block_z}), relay({also_x}, {node_id(2)})}), true},
      {"no dial info anywhere", node({}, {relay({})}), node({}, {relay({})}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.shares_ip_block(c.b, 56), c.shares) << c.what;
    EXPECT_EQ(c.b.shares_ip_block(c.a, 56), c.shares) << c.what << " (swapped)";
  }
}

TEST(LowLevelPortInfo, LastDetailWinsAndWsRunsOverTcp) {
  const NodeInfo n =
      node({tcp("192.0.2.1:5150"), tcp("192.0.2.1:5151"), ws("192.0.2.1:80"), udp("[2001:db8::1]:5150")});
  const auto info = n.low_level_port_info();
  const auto TCP = LowLevelProtocolType::TCP;
  const auto UDP = LowLevelProtocolType::UDP;
  const auto V4 = AddressType::IPV4;
  const auto V6 = AddressType::IPV6;
  EXPECT_EQ(info.low_level_protocol_ports,
            (std::set<LowLevelProtocolPort>{{TCP, V4, 5150}, {TCP, V4, 5151}, {TCP, V4, 80}, {UDP, V6, 5150}}));
  EXPECT_EQ(info.protocol_to_port, (std::map<ProtocolAddressType, LowLevelPort>{
                                       {{ProtocolType::TCP, V4}, {TCP, 5151}},
                                       {{ProtocolType::WS, V4}, {TCP, 80}},
                                       {{ProtocolType::UDP, V6}, {UDP, 5150}},
                                   }));
  EXPECT_EQ(NodeInfo().low_level_port_info(), LowLevelPortInfo{});
}

TEST(FilteredDialInfo, ComparatorOrderAndPredicate) {
  // Stored in natural order: UDP, TCP, WS; the preference order is TCP, WS, UDP.
  const NodeInfo n = node({ws("192.0.2.1:80"), tcp("192.0.2.1:5150"), udp("192.0.2.1:5150")});
  const DialInfoHolder& holder = n;
  const std::vector<DialInfoDetail> stored = holder.dial_info_detail_list();
  const DialInfoDetailSort preference = std::less<DialInfoDetail>{};
  const DialInfoDetailPredicate any = [](const DialInfoDetail&) { return true; };
  const DialInfoDetailPredicate not_tcp = [](const DialInfoDetail& d) { return !d.dial_info.is_tcp(); };
  const DialInfoDetailPredicate none = [](const DialInfoDetail&) { return false; };

  EXPECT_EQ(holder.first_filtered_dial_info_detail({}, any), udp("192.0.2.1:5150"));
  EXPECT_EQ(holder.first_filtered_dial_info_detail(preference, any), tcp("192.0.2.1:5150"));
  EXPECT_EQ(holder.first_filtered_dial_info_detail(preference, not_tcp), ws("192.0.2.1:80"));
  EXPECT_FALSE(holder.first_filtered_dial_info_detail(preference, none).has_value());

  EXPECT_EQ(texts(holder.filtered_dial_info_details({}, not_tcp)), texts({udp("192.0.2.1:5150"), ws("192.0.2.1:80")}));
  EXPECT_EQ(texts(holder.filtered_dial_info_details(preference, any)),
            texts({tcp("192.0.2.1:5150"), ws("192.0.2.1:80"), udp("192.0.2.1:5150")}));
  EXPECT_TRUE(holder.filtered_dial_info_details(preference, none).empty());
  EXPECT_EQ(holder.dial_info_detail_list(), stored);  // the sorted walk works on a copy
}

TEST(FilteredDialInfo, ReachabilityAndPresence) {
  EXPECT_TRUE(NodeInfo().all_dial_info_directly_reachable());
  EXPECT_FALSE(NodeInfo().has_dial_info());
  const NodeInfo restricted = node({udp("192.0.2.1:1", DialInfoClass::PortRestrictedNAT)});
  EXPECT_FALSE(restricted.all_dial_info_directly_reachable());
  EXPECT_TRUE(restricted.has_dial_info());
  const NodeInfo reachable = node(
      {udp("192.0.2.1:1"), udp("192.0.2.1:2", DialInfoClass::Mapped), udp("192.0.2.1:3", DialInfoClass::FullConeNAT)});
  EXPECT_TRUE(reachable.all_dial_info_directly_reachable());
}

}  // namespace
}  // namespace lumerk::dial_info_holder_test
