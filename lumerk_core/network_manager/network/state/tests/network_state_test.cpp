// The network state and what is built with it, over fake hosts: the
// classification of dial info into routing domains, the address-family
// detection and the choice of watched domains, the protocol configuration,
// the listen addresses, and the registration of static and interface dial
// info. The host is an interface table made here, a bind probe that answers
// as told and a resolver that knows a few names.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/state/dial_info_registration.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/socket_tools.h"

namespace lumerk::network_state_test {
namespace {

namespace ip = asio::ip;

SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

// A host with one running interface holding `addresses` and default routes
// through `gateways`.
NetworkInterfaces host(const std::vector<std::string>& addresses, const std::vector<std::string>& gateways = {}) {
  NetworkInterfaces interfaces;
  interfaces.apply(testing::interfaces_with(addresses, gateways));
  return interfaces;
}

// Answers as told and notes what it was asked.
struct FakeBindProbe {
  bool ipv4 = true;
  bool ipv6 = true;
  std::vector<AddressType> asked;
  BindProbe probe() {
    return [this](AddressType t) {
      asked.push_back(t);
      return t == AddressType::IPV4 ? ipv4 : ipv6;
    };
  }
};

std::vector<std::string> messages(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(level, "net")) out.push_back(r.message);
  return out;
}

TEST(DialInfoClassification, EachAddressGoesToItsDomainOrIsRefused) {
  LumerkConfig config;
  struct Case {
    const char* address;
    std::optional<RoutingDomain> domain;
  };
  const std::vector<Case> cases{
      {"1.2.3.4", RoutingDomain::PublicInternet},
      {"2a01:4f8::1", RoutingDomain::PublicInternet},
      {"192.168.1.5", RoutingDomain::LocalNetwork},
      {"100.64.1.1", RoutingDomain::LocalNetwork},
      {"169.254.3.4", RoutingDomain::LocalNetwork},
      {"fe80::1", RoutingDomain::LocalNetwork},
      {"fd00::5", RoutingDomain::LocalNetwork},
      {"224.0.0.1", std::nullopt},
      {"ff02::1", std::nullopt},
      {"127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Address address = *Address::parse(c.address);
    EXPECT_EQ(dial_info_routing_domain(address), c.domain);
    for (bool is_static : {true, false}) {
      NetworkState state(config, {}, {}, nullptr, {});
      const DialInfoDetail detail{DialInfoClass::Direct, DialInfo::udp(SocketAddress{address, 5150})};
      auto added = is_static ? state.add_static_dial_info_detail(detail) : state.add_interface_dial_info_detail(detail);
      if (!c.domain) {
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), std::string(is_static ? "No routing domain for static dial info: "
                                                       : "No routing domain for interface dial info: ") +
                                     detail.to_string());
        for (RoutingDomain d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet})
          EXPECT_EQ(*state.routing_domain(d), *NetworkState(config, {}, {}, nullptr, {}).routing_domain(d));
        continue;
      }
      ASSERT_TRUE(added);
      ASSERT_TRUE(is_static ? state.add_static_dial_info_detail(detail) : state.add_interface_dial_info_detail(detail));
      const auto* domain = state.routing_domain(*c.domain);
      const auto& filled = is_static ? domain->static_dial_info_details : domain->interface_dial_info_details;
      const auto& other = is_static ? domain->interface_dial_info_details : domain->static_dial_info_details;
      EXPECT_EQ(filled, std::set<DialInfoDetail>{detail}) << "kept once";
      EXPECT_TRUE(other.empty());
    }
  }
}

TEST(NetworkStateTest, EachDomainTakesItsShareOfTheConfigurationAndComparesAllSevenFields) {
  LumerkConfig config;
  config.network.privacy.require_inbound_relay = true;
  config.network.protocol.tcp.connect = false;
  const AddressFamilyAvailability availability{true, true, true, false};
  const ProtocolConfig pc = make_protocol_config(config, availability);
  const auto snapshot = std::make_shared<const NetworkInterfaceAddressState>();
  const NetworkState state(config, pc, availability, snapshot, {RoutingDomain::PublicInternet});

  EXPECT_TRUE(state.require_inbound_relay());
  EXPECT_EQ(state.availability(), availability);
  EXPECT_EQ(state.interface_address_state(), snapshot);
  const auto& pub = *state.routing_domain(RoutingDomain::PublicInternet);
  const auto& loc = *state.routing_domain(RoutingDomain::LocalNetwork);
  EXPECT_EQ(pub.address_types, AddressTypeSet{AddressType::IPV4});
  EXPECT_EQ(loc.address_types, (AddressTypeSet{AddressType::IPV4, AddressType::IPV6}));
  EXPECT_EQ(pub.outbound_protocols, (ProtocolTypeSet{ProtocolType::UDP, ProtocolType::WS}));
  EXPECT_EQ(loc.inbound_protocols, ProtocolTypeSet::all());
  EXPECT_EQ(pub.capabilities.size(), 6u);
  EXPECT_EQ(loc.capabilities, (std::set<Capability>{Capability::from_chars("APPM"), Capability::from_chars("RLAY")}));
  EXPECT_TRUE(pub.detect_address_changes);
  EXPECT_FALSE(loc.detect_address_changes);

  const DialInfoDetail detail{DialInfoClass::Direct, DialInfo::udp(sa("1.2.3.4:5150"))};
  const std::vector<std::function<void(RoutingDomainNetworkState&)>> changes{
      [](auto& s) { s.capabilities.erase(s.capabilities.begin()); },
      [](auto& s) { s.outbound_protocols.erase(ProtocolType::UDP); },
      [](auto& s) { s.inbound_protocols.erase(ProtocolType::UDP); },
      [](auto& s) { s.address_types.insert(AddressType::IPV6); },
      [&](auto& s) { s.static_dial_info_details.insert(detail); },
      [&](auto& s) { s.interface_dial_info_details.insert(detail); },
      [](auto& s) { s.detect_address_changes = !s.detect_address_changes; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    RoutingDomainNetworkState changed = pub;
    EXPECT_EQ(changed, pub);
    changes[i](changed);
    EXPECT_NE(changed, pub) << "field " << i;
  }
}

TEST(AddressFamilies, InterfacesRoutesProbesAndTheConfiguredTypes) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<std::string> gateways;
    std::vector<AddressType> address_types;
    bool ipv6_binds;
    AddressFamilyAvailability expected;
    std::vector<AddressType> probed;
    std::vector<std::string> lines;
  };
  const std::string local4 = "Local IPV4 detected (interface address present)";
  const std::string global4 = "Global IPV4 detected (default route present)";
  const std::string local6 = "Local IPV6 detected (interface address present)";
  const std::vector<AddressType> both{AddressType::IPV4, AddressType::IPV6};
  const std::vector<Case> cases{
      {"IPv4 address without a default route",
       {"192.168.1.10"},
       {},
       {},
       true,
       {true, false, false, false},
       both,
       {local4}},
      {"IPv4 behind a default route",
       {"192.168.1.10"},
       {"192.168.1.1"},
       {},
       true,
       {true, true, false, false},
       both,
       {local4, global4}},
      {"link-local and ULA IPv6 only",
       {"fe80::1", "fd00::5"},
       {"fe80::ff"},
       {},
       true,
       {false, false, true, false},
       both,
       {local6, "Skipping global IPV6: no unicast-global address (only link-local/ULA present)"}},
      {"global IPv6 without an IPv6 default route",
       {"2a01:4f8::1"},
       {"192.168.1.1"},
       {},
       true,
       {false, false, true, false},
       both,
       {local6, "Skipping global IPV6: no IPv6 default route"}},
      {"global IPv6 with its default route",
       {"2a01:4f8::1"},
       {"fe80::ff"},
       {},
       true,
       {false, false, true, true},
       both,
       {local6, "Global IPV6 detected (unicast-global address + default route)"}},
      {"IPv6 that does not bind",
       {"192.168.1.10", "2a01:4f8::1"},
       {"192.168.1.1", "fe80::ff"},
       {},
       false,
       {true, true, false, false},
       both,
       {local4, global4}},
      {"only IPV6 configured",
       {"12.0.0.7", "fd00::5"},
       {"12.0.0.1"},
       {AddressType::IPV6},
       true,
       {false, false, true, false},
       {AddressType::IPV6},
       {local6, "Skipping global IPV6: no unicast-global address (only link-local/ULA present)"}},
      {"both configured", {"12.0.0.7"}, {"12.0.0.1"}, both, true, {true, true, false, false}, both, {local4, global4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    const NetworkInterfaces interfaces = host(c.addresses, c.gateways);
    FakeBindProbe probe;
    probe.ipv6 = c.ipv6_binds;
    const AddressFamilyAvailability found = detect_address_families(
        interfaces.address_family_presence(), *interfaces.address_state(), c.address_types, probe.probe());
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(probe.asked, c.probed);
    EXPECT_EQ(messages(capture.sink(), log::Level::Debug), c.lines);
  }
  // The machine's own probe binds where its loopback does.
  EXPECT_TRUE(system_bind_probe(AddressType::IPV4));
  EXPECT_EQ(system_bind_probe(AddressType::IPV6), ipv6_available());
}

TEST(AddressChangeDetection, ManualSettingsFirstThenWhatTheHostLacks) {
  const std::string auto_enabled_v4 =
      "Auto-enabled detection of PublicInternet address changes because this node supports IPv4, but does not have "
      "publicly routable addresses for IPv4";
  const std::string auto_disabled =
      "Auto-disabled detection of PublicInternet address changes because this node has globally routable addresses "
      "for ";
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<std::string> gateways;
    std::optional<bool> detect_address_changes;
    bool require_inbound_relay;
    bool public_detected;
    std::string line;
  };
  const std::vector<Case> cases{
      {"behind NAT", {"192.168.1.10"}, {"192.168.1.1"}, std::nullopt, false, true, auto_enabled_v4},
      {"public IPv4 interface address", {"12.0.0.7"}, {"12.0.0.1"}, std::nullopt, false, false, auto_disabled + "IPv4"},
      {"public IPv4 and IPv6 addresses",
       {"12.0.0.7", "2a01:4f8::1"},
       {"12.0.0.1", "fe80::ff"},
       std::nullopt,
       false,
       false,
       auto_disabled + "IPv4 and IPv6"},
      {"public IPv6, IPv4 behind NAT",
       {"192.168.1.10", "2a01:4f8::1"},
       {"192.168.1.1", "fe80::ff"},
       std::nullopt,
       false,
       true,
       "Auto-enabled detection of PublicInternet address changes because this node supports IPv4 and IPv6, but does "
       "not have publicly routable addresses for IPv4"},
      {"no global family", {"192.168.1.10"}, {}, std::nullopt, false, false, auto_disabled},
      {"inbound relay wins",
       {"192.168.1.10"},
       {"192.168.1.1"},
       true,
       true,
       false,
       "Manually-disabled detection of PublicInternet address changes because "
       "'network.privacy.require_inbound_relay' is 'true'"},
      {"manually off",
       {"192.168.1.10"},
       {"192.168.1.1"},
       false,
       false,
       false,
       "Manually-disabled detection of PublicInternet address changes because 'network.detect_address_changes' is "
       "'false'"},
      {"manually on",
       {"12.0.0.7"},
       {"12.0.0.1"},
       true,
       false,
       true,
       "Manually-enabled detection of PublicInternet address changes because 'network.detect_address_changes' is "
       "'true'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LumerkConfig config;
    config.network.detect_address_changes = c.detect_address_changes;
    config.network.privacy.require_inbound_relay = c.require_inbound_relay;
    const NetworkInterfaces interfaces = host(c.addresses, c.gateways);
    FakeBindProbe probe;
    const AddressFamilyAvailability availability =
        detect_address_families(interfaces.address_family_presence(), *interfaces.address_state(), {}, probe.probe());
    log::ScopedCapture capture;
    std::set<RoutingDomain> detected;
    const auto returned = init_detect_address_changes(config, availability, *interfaces.address_state(), detected);
    std::set<RoutingDomain> expected{RoutingDomain::LocalNetwork};
    if (c.public_detected) expected.insert(RoutingDomain::PublicInternet);
    EXPECT_EQ(detected, expected);
    EXPECT_EQ(returned, expected);
    EXPECT_EQ(messages(capture.sink(), log::Level::Info), std::vector<std::string>{c.line});
  }

  // Nothing is taken away from the set of an earlier state.
  LumerkConfig off;
  off.network.detect_address_changes = false;
  std::set<RoutingDomain> detected{RoutingDomain::PublicInternet};
  init_detect_address_changes(off, {}, {}, detected);
  EXPECT_EQ(detected, (std::set<RoutingDomain>{RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}));
}

std::vector<std::string> codes(const std::vector<Capability>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.to_string());
  return out;
}

TEST(ProtocolConfigTest, ProtocolSetsFamiliesAndSortedCapabilities) {
  LumerkConfig config;
  config.capabilities.disable = {Capability::from_chars("DHTV")};
  config.network.protocol.udp.enabled = false;
  config.network.protocol.tcp.listen = false;
  config.network.protocol.ws.connect = false;
  const ProtocolConfig pc = make_protocol_config(config, {true, false, true, true});
  EXPECT_EQ(codes(pc.public_internet_capabilities), (std::vector<std::string>{"APPM", "DIAL", "RLAY", "ROUT", "SGNL"}));
  EXPECT_EQ(codes(pc.local_network_capabilities), (std::vector<std::string>{"APPM", "RLAY"}));
  EXPECT_EQ(pc.outbound, ProtocolTypeSet{ProtocolType::TCP});
  EXPECT_EQ(pc.inbound, ProtocolTypeSet{ProtocolType::WS});
  EXPECT_EQ(pc.family_global, AddressTypeSet{AddressType::IPV6});
  EXPECT_EQ(pc.family_local, (AddressTypeSet{AddressType::IPV4, AddressType::IPV6}));

  LumerkConfig plain;
  const ProtocolConfig all = make_protocol_config(plain, {});
  EXPECT_EQ(codes(all.public_internet_capabilities),
            (std::vector<std::string>{"APPM", "DHTV", "DIAL", "RLAY", "ROUT", "SGNL"}));
  EXPECT_EQ(all.outbound, ProtocolTypeSet::all());
  EXPECT_EQ(all.inbound, ProtocolTypeSet::all());
  EXPECT_TRUE(all.family_global.empty());
}

// Names the fakes know: each resolves to its listed addresses; any other
// name fails. Every question is noted.
class FakeResolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<std::string>> names) : names_(std::move(names)) {}

  Awaitable<Result<std::vector<asio::ip::udp::endpoint>, std::string>> listen(std::string text) {
    const auto colon = text.rfind(':');
    const std::string name = text.substr(0, colon);
    const auto port = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
    note(text);
    auto it = names_.find(name);
    if (it == names_.end()) co_return err("Invalid argument: " + text);
    std::vector<asio::ip::udp::endpoint> out;
    for (const auto& a : it->second) out.emplace_back(ip::make_address(a), port);
    co_return out;
  }
  Awaitable<Result<std::vector<SocketAddress>, std::string>> host(std::string name, uint16_t port) {
    note(name + ":" + std::to_string(port));
    if (auto literal = Address::parse(name)) co_return std::vector<SocketAddress>{SocketAddress{*literal, port}};
    auto it = names_.find(name);
    if (it == names_.end()) co_return err("no such host: " + name);
    std::vector<SocketAddress> out;
    for (const auto& a : it->second) out.push_back(SocketAddress{*Address::parse(a), port});
    co_return out;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void note(std::string q) {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(q));
  }
  std::map<std::string, std::vector<std::string>> names_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

ListenAddressResolver listen_resolver(const std::shared_ptr<FakeResolver>& fake) {
  return [fake](std::string text) { return fake->listen(std::move(text)); };
}
HostAddressResolver host_resolver(const std::shared_ptr<FakeResolver>& fake) {
  return [fake](std::string name, uint16_t port) { return fake->host(std::move(name), port); };
}

TEST(ListenAddresses, EmptyAndPortZeroSearchFrom5150AndTheFamiliesAreFiltered) {
  Runtime rt(1);
  const ip::address any4 = ip::address_v4::any();
  const ip::address any6 = ip::address_v6::any();
  LumerkConfig config;
  LumerkConfig v4_only;
  v4_only.network.address_types = {AddressType::IPV4};

  // The machine's own parse for ":port" texts; an empty text needs none.
  const ListenAddressResolver machine = &parse_listen_address;
  struct Case {
    const char* text;
    const LumerkConfig* config;
    bool ipv6;
    ListenAddresses expected;
  };
  const std::vector<Case> cases{
      {"", &config, true, {{any4, any6}, 5150, true}},
      {"", &config, false, {{any4}, 5150, true}},
      {"", &v4_only, true, {{any4}, 5150, true}},
      {":0", &config, ipv6_available(), {unspecified_listen_address(), 5150, true}},
      {":5151", &config, ipv6_available(), {unspecified_listen_address(), 5151, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = rt.block_on(listen_ip_addresses(*c.config, c.text, machine, c.ipv6));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }

  auto fake = std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"v6only.example", {"2a01:4f8::1", "2a01:4f8::2"}}, {"nothing.example", {}}});
  auto refused = rt.block_on(listen_ip_addresses(v4_only, "v6only.example:5150", listen_resolver(fake), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "listen address 'v6only.example:5150' has no address family enabled in network.address_types");
  auto both = rt.block_on(listen_ip_addresses(config, "v6only.example:6000", listen_resolver(fake), true));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (ListenAddresses{{ip::make_address("2a01:4f8::1"), ip::make_address("2a01:4f8::2")}, 6000, false}));
  auto none = rt.block_on(parse_listen_ip_addresses("nothing.example:1", listen_resolver(fake), true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No valid listen address: nothing.example:1");
  auto failed = rt.block_on(parse_listen_ip_addresses("unknown.example:1", listen_resolver(fake), true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Invalid argument: unknown.example:1") << "the resolver's text unchanged";
}

// A state built as a start builds it, over a host with `addresses`.
std::unique_ptr<NetworkState> state_over(const LumerkConfig& config, const std::vector<std::string>& addresses) {
  const NetworkInterfaces interfaces = host(addresses);
  return std::make_unique<NetworkState>(config, make_protocol_config(config, {true, true, true, true}),
                                        AddressFamilyAvailability{true, true, true, true}, interfaces.address_state(),
                                        std::set<RoutingDomain>{});
}

std::vector<std::string> texts(const std::set<DialInfoDetail>& details) {
  std::vector<std::string> out;
  for (const auto& d : details) out.push_back(d.to_string());
  return out;
}

struct Registration {
  Registration() : rt(1) {}
  Result<void, ErrorReport> run(NetworkState& state, const LumerkConfig& config, const BoundListenerAddresses& bound) {
    return rt.block_on(register_all_dial_info(state, config, bound, host_resolver(resolver)));
  }
  Runtime rt;
  std::shared_ptr<FakeResolver> resolver =
      std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
          {"public.example", {"5.6.7.8", "1.2.3.4"}}, {"ws.example", {"9.9.9.9", "2a01:4f8::9"}}});
};

LumerkConfig only(bool udp, bool tcp, bool ws) {
  LumerkConfig c;
  c.network.protocol.udp.enabled = udp;
  c.network.protocol.tcp.listen = tcp;
  c.network.protocol.ws.listen = ws;
  return c;
}

TEST(DialInfoRegistration, AnUnspecifiedListenerStandsForEachInterfaceAddressOfItsFamily) {
  Registration reg;
  const LumerkConfig config = only(true, false, false);
  auto state = state_over(config, {"192.168.1.10", "10.0.0.5", "fd00::5"});
  ASSERT_TRUE(reg.run(*state, config, {{ProtocolType::UDP, {sa("0.0.0.0:5150")}}}));
  EXPECT_EQ(texts(state->routing_domain(RoutingDomain::LocalNetwork)->interface_dial_info_details),
            (std::vector<std::string>{"Direct:udp|10.0.0.5:5150", "Direct:udp|192.168.1.10:5150"}));
  EXPECT_TRUE(state->routing_domain(RoutingDomain::PublicInternet)->interface_dial_info_details.empty());
  EXPECT_TRUE(state->routing_domain(RoutingDomain::LocalNetwork)->static_dial_info_details.empty());

  // A specific listener stands for itself; IPv6 expands on its own family.
  auto mixed = state_over(config, {"10.0.0.5", "fd00::5", "2a01:4f8::1"});
  ASSERT_TRUE(reg.run(*mixed, config, {{ProtocolType::UDP, {sa("12.0.0.7:5150"), sa("[::]:5151")}}}));
  EXPECT_EQ(texts(mixed->routing_domain(RoutingDomain::PublicInternet)->interface_dial_info_details),
            (std::vector<std::string>{"Direct:udp|[2a01:4f8::1]:5151", "Direct:udp|12.0.0.7:5150"}));
  EXPECT_EQ(texts(mixed->routing_domain(RoutingDomain::LocalNetwork)->interface_dial_info_details),
            (std::vector<std::string>{"Direct:udp|[fd00::5]:5151"}));
}

TEST(DialInfoRegistration, StaticDialInfoFromPublicAddressesAndTheWsUrl) {
  Registration reg;
  LumerkConfig config = only(true, true, true);
  config.network.protocol.udp.public_address = "public.example:7000";
  config.network.protocol.tcp.public_address = "1.2.3.4";  // no port: the listener's
  config.network.protocol.ws.url = "WS://ws.example/ws";   // no port: 80
  auto state = state_over(config, {"10.0.0.5"});
  const BoundListenerAddresses bound{{ProtocolType::UDP, {sa("0.0.0.0:5150")}},
                                     {ProtocolType::TCP, {sa("0.0.0.0:5160")}},
                                     {ProtocolType::WS, {sa("0.0.0.0:5160")}}};
  auto r = reg.run(*state, config, bound);
  ASSERT_TRUE(r) << r.error().to_string();
  // UDP, then WS, then TCP.
  EXPECT_EQ(reg.resolver->asked(), (std::vector<std::string>{"public.example:7000", "ws.example:80", "1.2.3.4:5160"}));
  // The preference order of the set: streams first, then by address (IPv6
  // before IPv4).
  EXPECT_EQ(texts(state->routing_domain(RoutingDomain::PublicInternet)->static_dial_info_details),
            (std::vector<std::string>{"Direct:tcp|1.2.3.4:5160", "Direct:ws|2a01:4f8::9|ws.example/ws",
                                      "Direct:ws|9.9.9.9|ws.example/ws", "Direct:udp|1.2.3.4:7000",
                                      "Direct:udp|5.6.7.8:7000"}));
  EXPECT_EQ(
      texts(state->routing_domain(RoutingDomain::LocalNetwork)->interface_dial_info_details),
      (std::vector<std::string>{"Direct:tcp|10.0.0.5:5160", "Direct:ws|10.0.0.5:5160/ws", "Direct:udp|10.0.0.5:5150"}));
}

TEST(DialInfoRegistration, RefusalsAreLoggedAndFailuresToResolveOrBuildEndIt) {
  const std::vector<std::pair<ProtocolType, std::vector<SocketAddress>>> listeners{
      {ProtocolType::UDP, {sa("10.0.0.5:5150")}},
      {ProtocolType::TCP, {sa("10.0.0.5:5160")}},
      {ProtocolType::WS, {sa("10.0.0.5:5160")}}};
  const BoundListenerAddresses bound(listeners.begin(), listeners.end());
  {
    SCOPED_TRACE("a disabled protocol registers nothing, public address included");
    Registration reg;
    LumerkConfig config = only(false, false, false);
    config.network.protocol.udp.public_address = "1.2.3.4:5150";
    auto state = state_over(config, {"10.0.0.5"});
    ASSERT_TRUE(reg.run(*state, config, bound));
    EXPECT_TRUE(reg.resolver->asked().empty());
    EXPECT_EQ(*state->routing_domain(RoutingDomain::LocalNetwork),
              *state_over(config, {"10.0.0.5"})->routing_domain(RoutingDomain::LocalNetwork));
  }
  {
    SCOPED_TRACE("a public address of no domain is logged and the start goes on");
    Registration reg;
    LumerkConfig config = only(true, false, false);
    config.network.protocol.udp.public_address = "224.0.0.1:5150";
    auto state = state_over(config, {"10.0.0.5"});
    log::ScopedCapture capture;
    ASSERT_TRUE(reg.run(*state, config, bound));
    EXPECT_EQ(messages(capture.sink(), log::Level::Error),
              (std::vector<std::string>{"Failed to add udp static dial info detail: No routing domain for static dial "
                                        "info: Direct:udp|224.0.0.1:5150"}));
    EXPECT_EQ(state->routing_domain(RoutingDomain::LocalNetwork)->interface_dial_info_details.size(), 1u);
  }
  struct Failure {
    const char* name;
    bool tcp;
    std::optional<std::string> udp_public;
    std::optional<std::string> ws_url;
    std::string error;
  };
  const std::vector<Failure> failures{
      {"unresolvable UDP public address", false, "nowhere.example:5150", std::nullopt,
       "failed to resolve udp address: no such host: nowhere.example"},
      {"unresolvable TCP public address", true, std::nullopt, std::nullopt,
       "failed to resolve tcp address: no such host: nowhere.example"},
      {"bad port", false, "1.2.3.4:port", std::nullopt,
       "failed to resolve udp address: invalid port in '1.2.3.4:port'"},
      {"wss", false, std::nullopt, "wss://ws.example/ws", "WS URL must use 'ws://' scheme"},
      {"unsplittable URL", false, std::nullopt, "ws.example/ws",
       "couldn't split url: SplitUrlError: No scheme specified"},
      {"unresolvable URL", false, std::nullopt, "ws://nowhere.example:81/ws",
       "failed to resolve ws url: no such host: nowhere.example"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    Registration reg;
    LumerkConfig config = only(true, true, true);
    config.network.protocol.udp.public_address = f.udp_public;
    if (f.tcp) config.network.protocol.tcp.public_address = "nowhere.example";
    config.network.protocol.ws.url = f.ws_url;
    auto state = state_over(config, {"10.0.0.5"});
    auto r = reg.run(*state, config, bound);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), f.error);
  }
}

TEST(DialInfoRegistration, TheMachinesResolverTakesAnAddressAsItStands) {
  Runtime rt(1);
  for (const char* literal : {"1.2.3.4", "2a01:4f8::1"}) {
    auto r = rt.block_on(system_host_addresses(literal, 5150));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (std::vector<SocketAddress>{SocketAddress{*Address::parse(literal), 5150}}));
  }
}

}  // namespace
}  // namespace lumerk::network_state_test
