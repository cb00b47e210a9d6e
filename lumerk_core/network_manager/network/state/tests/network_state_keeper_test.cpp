// The network state keeper over a made-up host: what each change of the
// interface table reports and installs, what the routing domains' editors
// are given, the start's checks, the interfaces task (with a registration
// that fails once), the task lock shared with the confirmation tasks, and
// which tasks a tick runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/network_manager/network/native/protocol/tests/transport_doubles.h"
#include "lumerk_core/network_manager/network/state/network_state_keeper.h"
#include "lumerk_core/network_manager/network/state/platform_network_tasks.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::network_state_keeper_test {
namespace {

using testing::interfaces_with;
using testing::RecordingRoutingDomains;
namespace ip = asio::ip;

class RecordingIgd final : public IgdStateHooks {
 public:
  void reset() override { ++resets; }
  void probe(AddressType family) override {
    std::lock_guard lock(mutex);
    probes.push_back(family);
  }
  std::atomic<int> resets{0};
  std::mutex mutex;
  std::vector<AddressType> probes;
};

// A host behind NAT by default: a private IPv4 address with a default route,
// UDP bound on 0.0.0.0:5150.
LumerkConfig udp_only_config() {
  LumerkConfig c;
  c.network.protocol.udp.enabled = true;
  c.network.protocol.tcp.connect = false;
  c.network.protocol.tcp.listen = false;
  c.network.protocol.ws.connect = false;
  c.network.protocol.ws.listen = false;
  c.network.address_types = {AddressType::IPV4};
  return c;
}

struct Keeper {
  explicit Keeper(LumerkConfig config = udp_only_config(),
                  InterfaceMap initial = interfaces_with({"192.168.1.5"}, {"192.168.1.1"}))
      : table(std::move(initial)) {
    directory->register_component<PlatformRoutingDomains>(domains);
    PlatformNetworkRegistry registry;
    registry.directory = directory;
    registry.config = std::make_shared<const LumerkConfig>(std::move(config));
    NetworkStateHost host;
    host.read_interfaces = [this]() -> Awaitable<IoResult<InterfaceMap>> {
      ++reads;
      if (failing_reads > 0) {
        --failing_reads;
        co_return err(boost::system::errc::make_error_code(boost::system::errc::permission_denied));
      }
      std::lock_guard lock(mutex);
      co_return table;
    };
    host.bind_probe = [](AddressType) { return true; };
    host.bound_addresses = [] {
      return BoundListenerAddresses{{ProtocolType::UDP, {*SocketAddress::parse("0.0.0.0:5150")}}};
    };
    host.resolver = [this](std::string name,
                           uint16_t port) -> Awaitable<Result<std::vector<SocketAddress>, std::string>> {
      if (failing_resolves > 0) {
        --failing_resolves;
        co_return err("temporary failure resolving " + name);
      }
      co_return std::vector<SocketAddress>{*SocketAddress::parse(fmt::format("11.9.9.9:{}", port))};
    };
    host.igd = igd;
    keeper = std::make_shared<NetworkStateKeeper>(registry, harness.registry, std::move(host));
  }

  void set_table(InterfaceMap t) {
    std::lock_guard lock(mutex);
    table = std::move(t);
  }
  Result<void, ErrorReport> start() { return rt.block_on(keeper->start()); }
  Result<std::shared_ptr<const NetworkState>, ErrorReport> update() {
    return rt.block_on(keeper->update_network_state());
  }
  Result<void, ErrorReport> interfaces_tick() { return rt.block_on(keeper->interfaces_task_routine(StopToken())); }

  Runtime rt{2};
  testing::TransportHarness harness;
  ComponentDirectoryHandle directory = std::make_shared<ComponentDirectory>();
  std::shared_ptr<RecordingRoutingDomains> domains = std::make_shared<RecordingRoutingDomains>();
  std::shared_ptr<RecordingIgd> igd = std::make_shared<RecordingIgd>();
  std::mutex mutex;
  InterfaceMap table;
  std::atomic<int> reads{0};
  std::atomic<int> failing_resolves{0};
  std::atomic<int> failing_reads{0};
  std::shared_ptr<NetworkStateKeeper> keeper;
};

std::vector<std::string> net_debug_lines(const log::CaptureSink& sink, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(log::Level::Debug, "net"))
    if (r.message.starts_with(prefix)) out.push_back(r.message);
  return out;
}

InterfaceMap with_extra_address(InterfaceMap map, const std::string& address, const std::string& mask) {
  InterfaceAddress ia;
  const IpAddr ip = ip::make_address(address);
  if (ip.is_v4())
    ia.if_addr = Ifv4Addr{ip.to_v4(), ip::make_address_v4(mask), std::nullopt};
  else
    ia.if_addr = Ifv6Addr{ip.to_v6(), ip::make_address_v6(mask), std::nullopt};
  ia.flags.is_preferred = true;
  map.at("eth0").addrs.push_back(ia);
  return map;
}

TEST(NetworkStateUpdate, FirstUpdateOfAStartReportsNothingAndProbesTheGateway) {
  Keeper k;
  log::ScopedCapture capture;
  ASSERT_TRUE(k.start());
  const auto state = k.keeper->network_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(net_debug_lines(capture.sink(), "Network interface address state:\n").size(), 1u);
  EXPECT_TRUE(net_debug_lines(capture.sink(), "Network interface address state changed").empty());
  EXPECT_TRUE(k.harness.network_manager->local_address_reports().empty());
  EXPECT_EQ(k.harness.network_manager->routable_address_reports(), 0u);
  EXPECT_EQ(k.igd->resets.load(), 0);
  EXPECT_EQ(k.igd->probes, std::vector<AddressType>{AddressType::IPV4});
  // UDP only: the datagram framing and the UDP transport.
  EXPECT_EQ(k.harness.network_manager->framing_types(), FramingTypeSet{FramingType::Zero});
  EXPECT_EQ(k.harness.network_manager->low_level_protocols(), LowLevelProtocolTypeSet{LowLevelProtocolType::UDP});
  // Behind NAT: the public internet's address changes are watched.
  EXPECT_EQ(k.keeper->routing_domain_detect_address_changes(),
            (std::set<RoutingDomain>{RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}));
}

TEST(NetworkStateUpdate, WhatEachInterfaceChangeReports) {
  const InterfaceMap base = interfaces_with({"192.168.1.5"}, {"192.168.1.1"});
  struct Case {
    const char* what;
    InterfaceMap next;
    bool new_state;
    std::vector<std::string> routable_lines;
  };
  InterfaceMap wider_mask = base;
  std::get<Ifv4Addr>(wider_mask.at("eth0").addrs[0].if_addr).netmask = ip::make_address_v4("255.255.0.0");
  InterfaceMap left_out = with_extra_address(base, "169.254.3.3", "255.255.0.0");
  InterfaceMap down_interface = base;
  NetworkInterface carrier_grade;
  carrier_grade.name = "wwan0";
  carrier_grade.addrs.push_back(InterfaceAddress{
      Ifv4Addr{ip::make_address_v4("100.64.0.9"), ip::make_address_v4("255.192.0.0"), std::nullopt}, {}, std::nullopt});
  down_interface.emplace(carrier_grade.name, carrier_grade);
  const std::vector<Case> cases{
      {"unchanged table", base, false, {}},
      {"a link-local IPv4 address appears", left_out, false, {}},
      {"a stopped interface with a shared address appears", down_interface, false, {}},
      {"the netmask widens", wider_mask, true, {}},
      {"an IPv6 link-local address appears", with_extra_address(base, "fe80::5", "ffff:ffff:ffff:ffff::"), true, {}},
      {"a global address appears",
       with_extra_address(base, "11.2.3.4", "255.255.255.0"),
       true,
       {"Routable addresses added: 11.2.3.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Keeper k;
    ASSERT_TRUE(k.start());
    const auto first = k.keeper->network_state();
    log::ScopedCapture capture;
    k.set_table(c.next);
    auto updated = k.update();
    ASSERT_TRUE(updated);
    const auto& nm = *k.harness.network_manager;
    if (!c.new_state) {
      EXPECT_FALSE(*updated);
      EXPECT_TRUE(capture->records().empty());
      EXPECT_EQ(k.keeper->network_state(), first);
      EXPECT_TRUE(nm.local_address_reports().empty());
      EXPECT_EQ(k.igd->resets.load(), 0);
      continue;
    }
    ASSERT_TRUE(*updated);
    EXPECT_EQ(k.keeper->network_state(), *updated);
    EXPECT_EQ(net_debug_lines(capture.sink(), "Network interface address state changed: \nFrom:\n").size(), 1u);
    // Every interface address, routable or not, goes to the connections.
    ASSERT_EQ(nm.local_address_reports().size(), 1u);
    std::set<Address> expected;
    for (const IfAddr& a : (*updated)->interface_address_state()->interface_addresses)
      expected.insert(Address::from_ip(if_addr_ip(a)));
    EXPECT_EQ(nm.local_address_reports()[0], expected);
    std::vector<std::string> routable = net_debug_lines(capture.sink(), "Routable addresses");
    EXPECT_EQ(routable, c.routable_lines);
    EXPECT_EQ(nm.routable_address_reports(), c.routable_lines.empty() ? 0u : 1u);
    EXPECT_EQ(k.igd->resets.load(), 1);
    // The set of watched domains is kept, not decided again.
    EXPECT_TRUE(net_debug_lines(capture.sink(), "Network interface address state:\n").empty());
  }
}

TEST(NetworkStateUpdate, RemovedAddressesAreListed) {
  Keeper k(udp_only_config(), interfaces_with({"192.168.1.5", "11.2.3.4"}, {"192.168.1.1"}));
  ASSERT_TRUE(k.start());
  log::ScopedCapture capture;
  k.set_table(interfaces_with({"192.168.1.6"}, {"192.168.1.1"}));
  ASSERT_TRUE(*k.update());
  EXPECT_EQ(net_debug_lines(capture.sink(), "Routable addresses"),
            (std::vector<std::string>{"Routable addresses removed: 11.2.3.4, 192.168.1.5",
                                      "Routable addresses added: 192.168.1.6"}));
}

TEST(NetworkStateUpdate, AFailedInterfaceQueryChangesNothing) {
  Keeper k;
  ASSERT_TRUE(k.start());
  const auto first = k.keeper->network_state();
  k.set_table(interfaces_with({"192.168.1.7"}, {"192.168.1.1"}));
  k.failing_reads = 1;
  auto r = k.update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("failed to refresh network interfaces: ")) << r.error().to_string();
  EXPECT_EQ(k.keeper->network_state(), first);
  EXPECT_EQ(to_string(k.keeper->network_interfaces().address_state()->interface_addresses.at(0)), "192.168.1.5/24");
  // The next query sees the change.
  auto next = k.update();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(k.keeper->network_state(), *next);
}

TEST(NetworkStateStart, EachRoutingDomainNeedsAnAddressFamily) {
  struct Case {
    const char* what;
    InterfaceMap table;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"no interface at all", {}, "No network state returned from initial refresh"},
      {"a private address without default route", interfaces_with({"192.168.1.5"}),
       "No PublicInternet routing domain support"},
      {"behind NAT with a default route", interfaces_with({"192.168.1.5"}, {"192.168.1.1"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Keeper k(udp_only_config(), c.table);
    auto started = k.start();
    if (!c.error) {
      EXPECT_TRUE(started);
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), *c.error);
    EXPECT_TRUE(k.domains->committed().empty());
  }
}

TEST(NetworkStateStart, BothDomainsAreBroughtUpToDatePublicInternetFirst) {
  Keeper k;
  ASSERT_TRUE(k.start());
  const auto edits = k.domains->committed();
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].domain, RoutingDomain::PublicInternet);
  EXPECT_EQ(edits[1].domain, RoutingDomain::LocalNetwork);
  EXPECT_EQ(k.domains->published(),
            (std::vector<RoutingDomain>{RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork}));
  // The listener on 0.0.0.0 stands for the LAN address.
  EXPECT_EQ(edits[1].changes,
            (std::vector<std::string>{"set_interface_addresses 192.168.1.5/24", "set_network_config",
                                      "clear_dial_info_details", "add_dial_info_detail Direct:udp|192.168.1.5:5150",
                                      "set_confirmed true"}));
  // Watched for address changes: left for the confirmation to confirm.
  EXPECT_EQ(edits[0].changes.back(), "set_confirmed false");
}

TEST(RoutingDomainUpdate, WhatIsQueuedForEachDifference) {
  Keeper k;
  ASSERT_TRUE(k.start());
  const auto current = k.keeper->network_state();
  const LumerkConfig plain = udp_only_config();
  LumerkConfig fewer_capabilities = plain;
  fewer_capabilities.capabilities.disable = {Capability::from_chars("APPM")};
  auto build = [&](const LumerkConfig& config) {
    auto s = std::make_shared<NetworkState>(config, make_protocol_config(config, current->availability()),
                                            current->availability(), current->interface_address_state(),
                                            k.keeper->routing_domain_detect_address_changes());
    EXPECT_TRUE(s->add_interface_dial_info_detail(
        DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(*SocketAddress::parse("192.168.1.5:5150"))}));
    return std::shared_ptr<const NetworkState>(s);
  };
  const auto same = build(plain);
  const auto trimmed = build(fewer_capabilities);
  struct Case {
    const char* what;
    RoutingDomain domain;
    std::shared_ptr<const NetworkState> previous;
    std::shared_ptr<const NetworkState> next;
    std::vector<std::string> changes;
  };
  const std::string addresses = "set_interface_addresses 192.168.1.5/24";
  const std::vector<Case> cases{
      {"no previous state",
       RoutingDomain::LocalNetwork,
       nullptr,
       same,
       {addresses, "set_network_config", "clear_dial_info_details", "add_dial_info_detail Direct:udp|192.168.1.5:5150",
        "set_confirmed true"}},
      {"nothing changed", RoutingDomain::LocalNetwork, same, build(plain), {addresses}},
      {"only the capabilities changed",
       RoutingDomain::LocalNetwork,
       same,
       trimmed,
       {addresses, "set_network_config", "set_confirmed true"}},
      {"public internet watched: unconfirmed",
       RoutingDomain::PublicInternet,
       same,
       trimmed,
       {addresses, "set_network_config", "set_confirmed false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    k.domains->clear();
    ASSERT_TRUE(k.keeper->update_routing_domain(c.domain, c.previous, c.next));
    const auto edits = k.domains->committed();
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].domain, c.domain);
    EXPECT_EQ(edits[0].changes, c.changes);
    EXPECT_EQ(k.domains->published(), std::vector<RoutingDomain>{c.domain});
  }
}

TEST(InterfacesTask, AFailedRegistrationIsBuiltAgainAtTheNextTick) {
  LumerkConfig config = udp_only_config();
  config.network.protocol.udp.public_address = "public.example:5150";
  Keeper k(config);
  ASSERT_TRUE(k.start());
  const auto first = k.keeper->network_state();
  k.domains->clear();

  k.set_table(interfaces_with({"192.168.1.9"}, {"192.168.1.1"}));
  k.failing_resolves = 1;
  {
    log::ScopedCapture capture;
    ASSERT_TRUE(k.interfaces_tick());
    EXPECT_EQ(net_debug_lines(capture.sink(), "Skipping network state update: ").size(), 1u);
  }
  EXPECT_EQ(k.keeper->network_state(), first);
  EXPECT_TRUE(k.domains->committed().empty());

  // The table is the same as at the failed tick: the change is still built.
  ASSERT_TRUE(k.interfaces_tick());
  const auto installed = k.keeper->network_state();
  ASSERT_NE(installed, first);
  EXPECT_EQ(to_string(installed->interface_address_state()->interface_addresses.at(0)), "192.168.1.9/24");
  const auto edits = k.domains->committed();
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[1].changes.front(), "set_interface_addresses 192.168.1.9/24");

  // Once installed, the same table is no change any more.
  k.domains->clear();
  ASSERT_TRUE(k.interfaces_tick());
  EXPECT_EQ(k.keeper->network_state(), installed);
  EXPECT_TRUE(k.domains->committed().empty());
}

TEST(InterfacesTask, BothDomainsAreUpdatedAlsoWhenThePublicInternetIsNotWatched) {
  LumerkConfig config = udp_only_config();
  config.network.detect_address_changes = std::nullopt;  // a public address: not watched
  Keeper k(config, interfaces_with({"11.2.3.4"}, {"11.2.3.1"}));
  ASSERT_TRUE(k.start());
  ASSERT_EQ(k.keeper->routing_domain_detect_address_changes(), std::set<RoutingDomain>{RoutingDomain::LocalNetwork});
  k.domains->clear();
  k.set_table(interfaces_with({"11.2.3.5"}, {"11.2.3.1"}));
  ASSERT_TRUE(k.interfaces_tick());
  const auto edits = k.domains->committed();
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].domain, RoutingDomain::PublicInternet);
  EXPECT_EQ(
      edits[0].changes,
      (std::vector<std::string>{"set_interface_addresses 11.2.3.5/24", "set_network_config", "clear_dial_info_details",
                                "add_dial_info_detail Direct:udp|11.2.3.5:5150", "set_confirmed true"}));
  EXPECT_EQ(edits[1].domain, RoutingDomain::LocalNetwork);
}

TEST(InterfacesTask, NothingWatchedEndsTheTickWithoutAQuery) {
  Keeper k;
  // Nothing watched before a start: the tick ends at once.
  ASSERT_TRUE(k.interfaces_tick());
  EXPECT_EQ(k.reads.load(), 0);
}

// A confirmation whose work waits for the test to let it end.
struct HeldConfirmation {
  explicit HeldConfirmation(NetworkStateKeeper& keeper, int expected) : inside(expected) {
    keeper.set_confirmation({[](RoutingDomain) { return true; },
                             [this](RoutingDomain, StopToken) -> Awaitable<Result<void, ErrorReport>> {
                               inside.count_down();
                               co_await release.token().wait();
                               co_return Result<void, ErrorReport>{};
                             }});
  }
  std::latch inside;
  StopSource release;
};

TEST(NetworkTaskLock, ConfirmationsOverlapAndAnInterfacesTickWaitsForThem) {
  Keeper k;
  ASSERT_TRUE(k.start());
  HeldConfirmation held(*k.keeper, 2);
  auto executor = k.rt.executor();
  auto local = spawn_on(executor, "confirm LocalNetwork",
                        k.keeper->confirm_dial_info_task_routine(RoutingDomain::LocalNetwork, StopToken()));
  auto public_internet = spawn_on(executor, "confirm PublicInternet",
                                  k.keeper->confirm_dial_info_task_routine(RoutingDomain::PublicInternet, StopToken()));
  // Both are inside their work at once: they hold the lock shared.
  held.inside.wait();

  const int reads_before = k.reads.load();
  auto interfaces = spawn_on(executor, "interfaces", k.keeper->interfaces_task_routine(StopToken()));
  // The interfaces tick queues for the exclusive hold: new readers now wait.
  // (Bounded in real time, not in turns: a loaded machine may not run the
  // tick's worker for a long while.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (k.keeper->network_task_lock().try_read() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_FALSE(k.keeper->network_task_lock().try_read());
  EXPECT_EQ(k.reads.load(), reads_before);

  held.release = StopSource();  // fires the old source: both confirmations end
  EXPECT_TRUE(k.rt.block_on(local.join()));
  EXPECT_TRUE(k.rt.block_on(public_internet.join()));
  EXPECT_TRUE(k.rt.block_on(interfaces.join()));
  EXPECT_EQ(k.reads.load(), reads_before + 1);
}

TEST(NetworkTaskLock, AStoppedTickWaitingForTheLockDoesNothing) {
  Keeper k;
  ASSERT_TRUE(k.start());
  auto holding = k.rt.block_on(k.keeper->network_task_lock().read_owned());
  StopSource stop;
  auto interfaces = spawn_on(k.rt.executor(), "interfaces", k.keeper->interfaces_task_routine(stop.token()));
  const int reads_before = k.reads.load();
  stop = StopSource();
  EXPECT_TRUE(k.rt.block_on(interfaces.join()));
  EXPECT_EQ(k.reads.load(), reads_before);
}

TEST(PlatformNetworkTasks, NothingWatchedTicksNeitherInterfacesNorConfirmation) {
  Keeper k;  // never started: no state, no watched domain
  std::atomic<int> confirmations{0};
  k.keeper->set_confirmation({[](RoutingDomain) { return true; },
                              [&](RoutingDomain, StopToken) -> Awaitable<Result<void, ErrorReport>> {
                                ++confirmations;
                                co_return Result<void, ErrorReport>{};
                              }});
  std::atomic<int> upnp_runs{0};
  PlatformNetworkTasks tasks(k.keeper, [&](StopToken) -> Awaitable<Result<void, ErrorReport>> {
    ++upnp_runs;
    co_return Result<void, ErrorReport>{};
  });
  ASSERT_TRUE(k.rt.block_on(tasks.tick()));
  k.rt.block_on(tasks.cancel());
  EXPECT_EQ(confirmations.load(), 0);
  EXPECT_EQ(k.reads.load(), 0);
  // The UPnP task still runs.
  EXPECT_EQ(upnp_runs.load(), 1);
  EXPECT_EQ(tasks.confirm_dial_info_task_names(),
            (std::vector<std::string>{"confirm_dial_info_task_LocalNetwork", "confirm_dial_info_task_PublicInternet"}));
}

TEST(PlatformNetworkTasks, ConfirmationTasksRunOnlyForDomainsThatNeedIt) {
  Keeper k;
  ASSERT_TRUE(k.start());
  std::mutex mutex;
  std::vector<RoutingDomain> confirmed;
  k.keeper->set_confirmation({[](RoutingDomain d) { return d == RoutingDomain::PublicInternet; },
                              [&](RoutingDomain d, StopToken) -> Awaitable<Result<void, ErrorReport>> {
                                std::lock_guard lock(mutex);
                                confirmed.push_back(d);
                                co_return Result<void, ErrorReport>{};
                              }});
  PlatformNetworkTasks tasks(k.keeper, std::nullopt);
  ASSERT_TRUE(k.rt.block_on(tasks.tick()));
  // The stop waits for the confirmation's run (an interfaces run still
  // waiting for the lock behind it just ends).
  k.rt.block_on(tasks.cancel());
  EXPECT_EQ(confirmed, std::vector<RoutingDomain>{RoutingDomain::PublicInternet});
  EXPECT_FALSE(tasks.has_upnp());
}

}  // namespace
}  // namespace lumerk::network_state_keeper_test
