#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "lumerk_tools/network_interfaces.h"
#include "lumerk_tools/network_interfaces_platform.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::network_interfaces_test {
namespace {
namespace ip = asio::ip;

IpAddr A(const char* s) { return ip::make_address(s); }
ip::address_v4 V4(const char* s) { return ip::make_address_v4(s); }
ip::address_v6 V6(const char* s) { return ip::make_address_v6(s); }

TEST(NetworkInterfaces, ScopePredicates) {
  const std::pair<const char*, bool> global4[] = {
      {"192.0.0.9", true},       {"192.0.0.10", true},       {"192.0.0.8", false},    {"100.127.255.255", false},
      {"100.128.0.0", true},     {"224.0.0.1", true},        {"8.8.8.8", true},       {"0.1.2.3", false},
      {"10.1.1.1", false},       {"127.0.0.1", false},       {"169.254.1.1", false},  {"172.16.0.1", false},
      {"172.32.0.1", true},      {"192.0.2.1", false},       {"192.168.1.1", false},  {"198.18.0.1", false},
      {"198.19.255.255", false}, {"198.20.0.0", true},       {"198.51.100.7", false}, {"203.0.113.9", false},
      {"240.0.0.1", false},      {"255.255.255.255", false},
  };
  for (auto [a, g] : global4) EXPECT_EQ(ipv4_is_global(V4(a)), g) << a;
  const std::pair<const char*, bool> private4[] = {
      {"10.0.0.0", true},    {"172.16.0.0", true},   {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.168.0.1", true}, {"192.169.0.1", false}, {"100.64.0.1", false},
  };
  for (auto [a, p] : private4) EXPECT_EQ(ipv4_is_private(V4(a)), p) << a;
  const std::pair<const char*, bool> global6[] = {
      {"2001:db8::1", false}, {"2001:db9::1", true}, {"ff02::1", false}, {"fd00::1", false},
      {"fc00::1", false},     {"fe80::1", false},    {"febf::1", false}, {"fec0::1", true},
      {"::1", false},         {"::", false},         {"2a00::1", true},
  };
  for (auto [a, g] : global6) EXPECT_EQ(ipv6_is_global(V6(a)), g) << a;
  EXPECT_TRUE(ip_addr_is_loopback(A("127.9.9.9")));
  EXPECT_TRUE(ip_addr_is_loopback(A("::1")));
  EXPECT_FALSE(ip_addr_is_loopback(A("::ffff:127.0.0.1")));
  EXPECT_TRUE(ip_addr_same_network(A("10.0.1.2"), A("10.0.1.200"), A("255.255.255.0")));
  EXPECT_FALSE(ip_addr_same_network(A("10.0.1.2"), A("10.0.2.2"), A("255.255.255.0")));
  EXPECT_TRUE(ip_addr_same_network(A("fe80::1"), A("fe80::2"), A("ffff:ffff:ffff:ffff::")));
  EXPECT_FALSE(ip_addr_same_network(A("10.0.0.1"), A("::1"), A("0.0.0.0")));
  EXPECT_FALSE(ip_addr_same_network(A("10.0.0.1"), A("10.0.0.1"), A("::")));
}

TEST(NetworkInterfaces, AddressTextOrderAndNetwork) {
  IfAddr a = Ifv4Addr{V4("10.1.2.3"), V4("255.255.240.0"), V4("10.1.15.255")};
  EXPECT_EQ(to_string(a), "10.1.2.3/20");
  EXPECT_EQ(to_string(IfAddr(Ifv4Addr{V4("10.1.2.3"), V4("0.0.0.0"), {}})), "10.1.2.3/0");
  EXPECT_EQ(to_string(IfAddr(Ifv4Addr{V4("10.1.2.3"), V4("255.0.255.0"), {}})),
            "10.1.2.3/(invalid netmask=255.0.255.0)");
  EXPECT_EQ(to_string(IfAddr(Ifv6Addr{V6("fe80::1"), V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), {}})),
            "fe80::1/128");
  EXPECT_EQ(network_address_of(a), IfAddr(Ifv4Addr{V4("10.1.0.0"), V4("255.255.240.0"), V4("10.1.15.255")}));
  std::vector<IfAddr> v{Ifv6Addr{V6("::1"), V6("::"), {}}, Ifv4Addr{V4("10.0.0.2"), V4("0.0.0.0"), {}},
                        Ifv4Addr{V4("10.0.0.1"), V4("255.0.0.0"), V4("10.255.255.255")},
                        Ifv4Addr{V4("10.0.0.1"), V4("255.0.0.0"), {}}};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0], IfAddr(Ifv4Addr{V4("10.0.0.1"), V4("255.0.0.0"), {}}));
  EXPECT_EQ(v[1], IfAddr(Ifv4Addr{V4("10.0.0.1"), V4("255.0.0.0"), V4("10.255.255.255")}));
  EXPECT_EQ(v[2], IfAddr(Ifv4Addr{V4("10.0.0.2"), V4("0.0.0.0"), {}}));
  EXPECT_TRUE(std::holds_alternative<Ifv6Addr>(v[3]));
}

PlatformAddress paddr(const char* ip, const char* mask, std::optional<uint32_t> life = {}, AddressFlags f = {}) {
  return PlatformAddress{A(ip), A(mask), f, life};
}

TEST(NetworkInterfaces, BuildsTheTableFromTheAdapterList) {
  std::vector<PlatformAdapter> adapters{
      {"eth0",
       {false, true, false},
       {paddr("10.1.2.3", "255.255.240.0", 3600, {true, false, true}), paddr("10.9.9.9", "0.0.0.0"),
        paddr("fe80::1", "ffff:ffff:ffff:ffff::", UINT32_MAX - 10)},
       {A("10.1.0.1"), A("fe80::9"), A("10.1.0.1")}},
      {"wl\xff", {false, true, false}, {paddr("10.5.0.1", "255.0.0.0")}, {}},
      {"eth0", {false, false, false}, {paddr("10.7.0.1", "255.0.0.0")}, {}},
  };
  // The same name again replaces the first adapter; here only to check below.
  auto map = build_interface_map({adapters[0], adapters[1]}, 1000);
  ASSERT_EQ(map.size(), 2u);
  const auto& eth = map.at("eth0");
  ASSERT_EQ(eth.addrs.size(), 3u);
  EXPECT_EQ(eth.addrs[0].if_addr, IfAddr(Ifv4Addr{V4("10.1.2.3"), V4("255.255.240.0"), V4("10.1.15.255")}));
  EXPECT_EQ(eth.addrs[0].expiry, 4600u);
  EXPECT_EQ(eth.addrs[0].flags, (AddressFlags{true, false, true}));
  EXPECT_EQ(eth.addrs[1].if_addr, IfAddr(Ifv4Addr{V4("10.9.9.9"), V4("0.0.0.0"), {}}));
  EXPECT_EQ(eth.addrs[1].expiry, std::nullopt);
  EXPECT_EQ(eth.addrs[2].expiry, uint64_t{UINT32_MAX - 10} + 1000);
  EXPECT_EQ(eth.gateways, (std::vector<IpAddr>{A("10.1.0.1"), A("fe80::9")}));
  EXPECT_EQ(map.count("wl\xEF\xBF\xBD"), 1u);  // names read as UTF-8, invalid bytes replaced

  auto replaced = build_interface_map(adapters, 1000);
  ASSERT_EQ(replaced.at("eth0").addrs.size(), 1u);
  EXPECT_FALSE(replaced.at("eth0").flags.is_running);
  EXPECT_EQ(build_interface_map({{"x", {}, {paddr("10.0.0.1", "255.0.0.0", 10)}, {}}}, UINT64_MAX - 5)
                .at("x")
                .addrs[0]
                .expiry,
            UINT64_MAX);
}

NetworkInterface iface(std::string name, std::vector<IfAddr> addrs, InterfaceFlags flags = {false, true, false}) {
  NetworkInterface ni{std::move(name), {}, {}, flags};
  for (auto& a : addrs) ni.addrs.push_back({a, {}, {}});
  return ni;
}

TEST(NetworkInterfaces, PruningKeepsOnlyTheOutboundGlobalAddress) {
  InterfaceMap map{
      {"eth0", iface("eth0", {Ifv4Addr{V4("192.168.1.5"), V4("255.255.255.0"), {}},
                              Ifv4Addr{V4("8.8.4.4"), V4("255.255.255.0"), {}},
                              Ifv6Addr{V6("fe80::1"), V6("ffff:ffff:ffff:ffff::"), {}},
                              Ifv6Addr{V6("2a00::1"), V6("ffff:ffff:ffff:ffff::"), {}},
                              Ifv6Addr{V6("2a00::2"), V6("ffff:ffff:ffff:ffff::"), {}}})},
      {"tun0", iface("tun0", {Ifv6Addr{V6("2a01::7"), V6("ffff:ffff:ffff:ffff::"), {}}})},
  };
  auto with_route = map;
  prune_global_addresses(with_route, V4("8.8.4.4"), V6("2a00::2"));
  std::vector<std::string> kept;
  for (const auto& a : with_route.at("eth0").addrs) kept.push_back(to_string(a.if_addr));
  EXPECT_THAT(kept, ::testing::ElementsAre("192.168.1.5/24", "8.8.4.4/24", "fe80::1/64", "2a00::2/64"));
  EXPECT_EQ(with_route.count("tun0"), 0u);

  auto without = map;
  prune_global_addresses(without, std::nullopt, std::nullopt);
  kept.clear();
  for (const auto& a : without.at("eth0").addrs) kept.push_back(to_string(a.if_addr));
  EXPECT_THAT(kept, ::testing::ElementsAre("192.168.1.5/24", "fe80::1/64"));
  EXPECT_EQ(without.count("tun0"), 0u);
}

TEST(NetworkInterfaces, SnapshotAndPresence) {
  NetworkInterfaces table = new_network_interfaces();
  EXPECT_FALSE(table.valid());
  EXPECT_TRUE(table.address_state()->interface_addresses.empty());

  auto eth = iface(
      "eth0",
      {Ifv4Addr{V4("10.0.0.2"), V4("255.0.0.0"), V4("10.255.255.255")},
       Ifv4Addr{V4("169.254.3.3"), V4("255.255.0.0"), {}}, Ifv4Addr{V4("100.64.0.9"), V4("255.192.0.0"), {}},
       Ifv4Addr{V4("192.0.0.4"), V4("255.255.255.0"), {}}, Ifv6Addr{V6("2a00::5"), V6("ffff:ffff:ffff:ffff::"), {}},
       Ifv6Addr{V6("2a00::6"), V6("ffff:ffff:ffff:ffff::"), {}}});
  eth.addrs.back().flags.is_temporary = true;
  eth.gateways = {A("10.0.0.1"), A("fe80::1")};
  InterfaceMap map{{"eth0", eth},
                   {"lo", iface("lo", {Ifv4Addr{V4("127.0.0.1"), V4("255.0.0.0"), {}}}, {true, true, false})},
                   {"down0", iface("down0", {Ifv4Addr{V4("10.9.0.1"), V4("255.0.0.0"), {}}}, {false, false, false})}};
  EXPECT_TRUE(table.apply(map));
  EXPECT_TRUE(table.valid());
  auto s = table.address_state();
  std::vector<std::string> addrs;
  for (const auto& a : s->interface_addresses) addrs.push_back(to_string(a));
  EXPECT_THAT(addrs, ::testing::ElementsAre("10.0.0.2/8", "2a00::5/64"));
  EXPECT_EQ(s->gateway_addresses, (std::vector<IpAddr>{A("10.0.0.1"), A("fe80::1")}));
  EXPECT_EQ(table.address_family_presence(), (AddressFamilyPresence{true, true, true}));

  // The same map again: no change, the same snapshot object.
  EXPECT_FALSE(table.apply(map));
  EXPECT_EQ(table.address_state(), s);
  // A change outside the snapshot's view: the map changes, the snapshot does not.
  map.at("down0").addrs.clear();
  EXPECT_FALSE(table.apply(map));
  // Only a loopback and a link-local address: no family counts.
  EXPECT_TRUE(table.apply({{"lo", iface("lo", {Ifv4Addr{V4("127.0.0.1"), V4("255.0.0.0"), {}}}, {true, true, false})},
                           {"e", iface("e", {Ifv6Addr{V6("fe80::2"), V6("ffff::"), {}}})}}));
  EXPECT_EQ(table.address_family_presence(), (AddressFamilyPresence{false, true, false}));
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// (interface, address/prefix, has a finite lifetime) of the system's own tool.
std::set<std::tuple<std::string, std::string, bool>> ip_tool_addresses(const std::string& prefix = "") {
  std::set<std::tuple<std::string, std::string, bool>> out;
  auto j = nlohmann::json::parse(run(prefix + "ip -j addr show"), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& link : j)
    for (const auto& a : link.value("addr_info", nlohmann::json::array())) {
      std::string name = a.value("label", link.value("ifname", ""));
      std::string addr = a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0));
      out.emplace(name, addr, a.value("valid_life_time", 0xFFFFFFFFu) != 0xFFFFFFFFu);
    }
  return out;
}

std::set<std::tuple<std::string, std::string, bool>> queried_addresses() {
  std::set<std::tuple<std::string, std::string, bool>> out;
  auto adapters = network_interfaces_query();
  EXPECT_TRUE(adapters.has_value());
  if (!adapters) return out;
  for (const auto& [name, ni] : build_interface_map(*adapters, 0))
    for (const auto& a : ni.addrs) out.emplace(name, to_string(a.if_addr), a.expiry.has_value());
  return out;
}

TEST(NetworkInterfaces, QueryMatchesThisMachine) {
  auto ours = queried_addresses();
  EXPECT_TRUE(ours.count({"lo", "127.0.0.1/8", false}));
  EXPECT_TRUE(ours.count({"lo", "::1/128", false}));
  auto theirs = ip_tool_addresses();
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours, theirs);

  Runtime rt{1};
  NetworkInterfaces table;
  auto changed = rt.block_on(table.refresh());
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(table.valid());
  auto map = table.interfaces();
  ASSERT_TRUE(map.count("lo"));
  EXPECT_TRUE(map.at("lo").flags.is_loopback);
  EXPECT_FALSE(rt.block_on(table.refresh()).value());  // nothing moved meanwhile
}

// A network namespace of the test's own, removed with the object.
class Netns {
 public:
  Netns() : name_("lumerk-test-" + std::to_string(::getpid())) {
    std::string out = run("ip netns add " + name_);
    if (run("ip netns list").find(name_) == std::string::npos) {
      reason_ = "cannot create a network namespace: " + out;
      return;
    }
    ok_ = true;
  }
  ~Netns() {
    if (ok_) run("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  std::string ip(const std::string& args) const { return run("ip -n " + name_ + " " + args); }
  std::string path() const { return "/run/netns/" + name_; }

 private:
  std::string name_;
  std::string reason_;
  bool ok_ = false;
};

TEST(NetworkInterfaces, NamespaceAddressChangesShowInTheSnapshot) {
  Netns ns;
  if (!ns.ok()) LUMERK_MISSING_PREREQUISITE() << ns.reason();
  ns.ip("link set lo up");
  ns.ip("link add v0 type veth peer name v1");
  ns.ip("link set v0 up");
  ns.ip("link set v1 up");

  // Everything inside runs on a thread that entered the namespace; the
  // runtime's threads, made there, are inside it too.
  std::string failure;
  std::thread inside([&] {
    int fd = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot enter the namespace";
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    Runtime rt{1, 2};
    NetworkInterfaces table;
    auto addrs = [&] {
      std::vector<std::string> out;
      for (const auto& a : table.address_state()->interface_addresses) out.push_back(to_string(a));
      return out;
    };
    EXPECT_EQ(outbound_ipv4_address(), std::nullopt);  // no route out of here
    EXPECT_TRUE(rt.block_on(table.refresh()).has_value());
    EXPECT_THAT(addrs(), ::testing::Not(::testing::Contains("10.77.0.2/24")));  // link-local ones only

    ns.ip("addr add 10.77.0.2/24 dev v0");
    ns.ip("addr add fd77::2/64 dev v0 nodad");
    EXPECT_TRUE(rt.block_on(table.refresh()).value());
    EXPECT_THAT(addrs(), ::testing::IsSupersetOf({"10.77.0.2/24", "fd77::2/64"}));
    const auto before = table.interfaces();
    for (const auto& a : before.at("v0").addrs)
      if (to_string(a.if_addr) == "10.77.0.2/24") EXPECT_FALSE(a.flags.is_dynamic || a.expiry.has_value());

    // A default route gives a gateway and an outbound address.
    ns.ip("route add default via 10.77.0.1");
    EXPECT_TRUE(rt.block_on(table.refresh()).value());
    EXPECT_EQ(table.address_state()->gateway_addresses, std::vector<IpAddr>{A("10.77.0.1")});
    EXPECT_EQ(outbound_ipv4_address(), V4("10.77.0.2"));

    // A lifetime shows as an expiry and a non-permanent address.
    ns.ip("addr add 10.78.0.2/24 dev v1 valid_lft 600 preferred_lft 600");
    EXPECT_TRUE(rt.block_on(table.refresh()).value());
    const auto map = table.interfaces();
    const auto& v1 = map.at("v1").addrs;
    auto it = std::find_if(v1.begin(), v1.end(), [](const auto& a) { return to_string(a.if_addr) == "10.78.0.2/24"; });
    ASSERT_NE(it, v1.end());
    EXPECT_TRUE(it->expiry.has_value());
    EXPECT_TRUE(it->flags.is_dynamic);

    ns.ip("addr del 10.77.0.2/24 dev v0");
    EXPECT_TRUE(rt.block_on(table.refresh()).value());
    EXPECT_THAT(addrs(), ::testing::Not(::testing::Contains("10.77.0.2/24")));
    EXPECT_THAT(addrs(), ::testing::Contains("fd77::2/64"));
    EXPECT_TRUE(table.address_state()->gateway_addresses.empty());  // the route went with the address
  });
  inside.join();
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace lumerk::network_interfaces_test
