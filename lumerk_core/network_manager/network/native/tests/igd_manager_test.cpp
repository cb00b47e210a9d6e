// The UPnP gateway manager against a scripted gateway on loopback, with a
// manual clock: the renewal timeline, the mapping table, the probe task, the
// UPnP task's restart request, and reset and probe while a gateway answer is
// slow.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <limits>

#include "lumerk_core/network_manager/network/native/igd_manager.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/native/protocol/tests/transport_doubles.h"
#include "lumerk_core/network_manager/network/native/tests/igd_gateway_double.h"
#include "lumerk_core/network_manager/network/native/tests/native_world.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::igd_manager_test {
namespace {

using testing::UpnpTestGateway;

constexpr uint64_t kSecondUs = 1'000'000;
const IpAddr kLoopbackV4 = asio::ip::make_address("127.0.0.1");

PlatformNetworkRegistry upnp_test_registry() {
  LumerkConfig config;
  config.program_name = "lumerk-upnp";
  PlatformNetworkRegistry registry;
  registry.config = std::make_shared<const LumerkConfig>(std::move(config));
  registry.log_key = "upnp-test";
  return registry;
}

std::vector<std::string> upnp_lines(log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(level, "net")) out.push_back(r.message);
  return out;
}

std::size_t count_line(log::CaptureSink& sink, log::Level level, std::string_view text) {
  std::size_t n = 0;
  for (const auto& m : upnp_lines(sink, level)) n += m == text;
  return n;
}

// A manager over the scripted gateway, a runtime and a manual clock started
// past the process's monotonic time.
class IgdManagerFixture : public ::testing::Test {
 protected:
  IgdManagerFixture() : clock_(static_cast<int64_t>(monotonic_timestamp()) + 1'000 * static_cast<int64_t>(kSecondUs)) {
    manager_ = std::make_shared<IGDManager>(upnp_test_registry(), gateway_.environment());
  }
  ~IgdManagerFixture() override { rt_.block_on(manager_->stop_probe_task()); }

  std::optional<SocketAddress> map(LowLevelProtocolType protocol, AddressType family, uint16_t port,
                                   std::optional<IpAddr> expected = std::nullopt) {
    return rt_.block_on(manager_->map_any_port(protocol, family, port, expected));
  }
  Result<bool, ErrorReport> tick() { return rt_.block_on(manager_->tick(manager_->due_mappings())); }
  void probe_now(AddressType family) { rt_.block_on(manager_->find_gateway(family)); }
  // Waits for the gateway to receive the action (other actions before it
  // are passed over); false when it does not come.
  bool wait_for_action(const std::string& action) {
    for (;;) {
      auto next = gateway_.arrivals.pop();
      if (!next) return false;
      if (*next == action) return true;
    }
  }
  PortMapValue only_mapping() {
    const auto maps = manager_->tables().port_maps;
    EXPECT_EQ(maps.size(), 1u);
    return maps.empty() ? PortMapValue{} : maps.begin()->second;
  }

  log::ScopedCapture capture_;
  testing::ScopedManualClock clock_;
  UpnpTestGateway gateway_;
  Runtime rt_{2};
  std::shared_ptr<IGDManager> manager_;
};

TEST(UpnpRenewalSelection, AgeAndFailedRenewalsPickTheKindOfRenewal) {
  const Timestamp t = 1'000 * kSecondUs;
  struct Case {
    const char* name;
    Timestamp now;
    TimestampDuration lifetime;
    uint32_t attempts;
    int expected;  // 0 nothing, 1 renew, 2 re-create
  };
  const Case cases[] = {
      {"fresh", t + 59 * kSecondUs, 60 * kSecondUs, 0, 0},
      {"due", t + 60 * kSecondUs, 60 * kSecondUs, 0, 1},
      {"just under the lease", t + 119'999'999, 60 * kSecondUs, 0, 1},
      {"at the lease", t + 120'000'000, 60 * kSecondUs, 0, 2},
      {"three failed renewals", t, 60 * kSecondUs, 3, 2},
      {"two failed renewals, young", t + 10 * kSecondUs, 105 * kSecondUs, 2, 0},
      {"clock set back", t - 30 * kSecondUs, 60 * kSecondUs, 0, 0},
      {"clock set back, lifetime 0", t - 30 * kSecondUs, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PortMapKey key{LowLevelProtocolType::UDP, AddressType::IPV4, 5150};
    const std::map<PortMapKey, PortMapValue> maps = {
        {key, PortMapValue{kLoopbackV4, 40001, t, c.lifetime, c.attempts}}};
    const DueMappings due = select_due_mappings(maps, c.now);
    EXPECT_EQ(due.renews.size(), c.expected == 1 ? 1u : 0u);
    EXPECT_EQ(due.full_renews.size(), c.expected == 2 ? 1u : 0u);
  }
  EXPECT_EQ(backed_off_renewal_lifetime(60'000'000), 90'000'000u);
  EXPECT_EQ(backed_off_renewal_lifetime(90'000'000), 105'000'000u);
  EXPECT_EQ(backed_off_renewal_lifetime(105'000'000), 112'500'000u);
  EXPECT_EQ(backed_off_renewal_lifetime(std::numeric_limits<TimestampDuration>::max() - 5),
            std::numeric_limits<TimestampDuration>::max() / 2);
}

TEST_F(IgdManagerFixture, RenewalTimelineRenewsBacksOffAndRecreates) {
  probe_now(AddressType::IPV4);
  const auto mapped = map(LowLevelProtocolType::TCP, AddressType::IPV4, 5151);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->to_string(), "203.0.113.7:40001");
  auto actions = gateway_.actions();
  ASSERT_EQ(gateway_.action_names(), (std::vector<std::string>{"GetExternalIPAddress", "AddAnyPortMapping"}));
  EXPECT_EQ(actions[1].lease, "120");
  EXPECT_EQ(actions[1].description, "lumerk-upnp map TCP for port 5151");
  EXPECT_EQ(actions[1].internal_client, "127.0.0.1");
  EXPECT_EQ(actions[1].internal_port, "5151");
  const Timestamp made = only_mapping().timestamp;
  EXPECT_EQ(only_mapping().renewal_lifetime, 60'000'000u);

  clock_->advance_us(59 * kSecondUs);
  EXPECT_TRUE(manager_->due_mappings().empty());
  EXPECT_EQ(tick().value(), true);
  EXPECT_EQ(gateway_.actions().size(), 2u);

  clock_->advance_us(kSecondUs);
  EXPECT_EQ(tick().value(), true);
  actions = gateway_.actions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[2].action, "AddPortMapping");
  EXPECT_EQ(actions[2].external_port, "40001");
  EXPECT_EQ(actions[2].lease, "120");
  EXPECT_EQ(only_mapping(),
            (PortMapValue{asio::ip::make_address("203.0.113.7"), 40001, made + 60 * kSecondUs, 60'000'000, 0}));

  // Three refusals move the next renewal towards the lease.
  gateway_.refuse("AddPortMapping", 3);
  const Timestamp renewed = made + 60 * kSecondUs;
  uint64_t age = 0;
  for (const TimestampDuration lifetime : {60'000'000u, 90'000'000u, 105'000'000u}) {
    clock_->advance_us(lifetime - age);
    age = lifetime;
    EXPECT_EQ(tick().value(), true);
    EXPECT_EQ(only_mapping().timestamp, renewed);
    EXPECT_EQ(only_mapping().renewal_lifetime, backed_off_renewal_lifetime(lifetime));
  }
  EXPECT_EQ(only_mapping().renewal_lifetime, 112'500'000u);
  EXPECT_EQ(only_mapping().renewal_attempts, 3u);

  // Exhausted: the next tick deletes and re-creates, whatever the age.
  EXPECT_EQ(tick().value(), true);
  actions = gateway_.actions();
  ASSERT_EQ(actions.size(), 8u);
  EXPECT_EQ(actions[6].action, "DeletePortMapping");
  EXPECT_EQ(actions[6].external_port, "40001");
  EXPECT_EQ(actions[7].action, "AddAnyPortMapping");
  EXPECT_EQ(only_mapping().mapped_port, 40002);
  EXPECT_EQ(only_mapping().renewal_attempts, 0u);
  EXPECT_TRUE(capture_->matching(log::Level::Debug, "net").size() >= 1u);
  for (const auto& r : capture_->matching(log::Level::Debug, "net"))
    EXPECT_EQ(*r.field("__LUMERK_LOG_KEY"), "upnp-test");

  // A clock set back before the timestamp: nothing is due.
  clock_->set_wall_us(static_cast<int64_t>(only_mapping().timestamp) - 30 * static_cast<int64_t>(kSecondUs));
  EXPECT_TRUE(manager_->due_mappings().empty());
}

TEST_F(IgdManagerFixture, MapAnyPortAnswersFromTheTableAndChecksTheGateway) {
  probe_now(AddressType::IPV4);
  const auto first = map(LowLevelProtocolType::UDP, AddressType::IPV4, 5150);
  ASSERT_TRUE(first);
  gateway_.set_external_ip("203.0.113.99");
  probe_now(AddressType::IPV4);
  const std::size_t before = gateway_.actions().size();
  EXPECT_EQ(map(LowLevelProtocolType::UDP, AddressType::IPV4, 5150), first);
  EXPECT_EQ(gateway_.actions().size(), before);

  // An expected address that is not the gateway's: no request.
  EXPECT_EQ(map(LowLevelProtocolType::TCP, AddressType::IPV4, 5150, asio::ip::make_address("198.51.100.1")),
            std::nullopt);
  EXPECT_EQ(gateway_.actions().size(), before);
  EXPECT_EQ(count_line(capture_.sink(), log::Level::Debug,
                       "gateway external address does not match calculated external address: "
                       "expected=198.51.100.1 vs gateway=203.0.113.99"),
            1u);
  EXPECT_TRUE(map(LowLevelProtocolType::TCP, AddressType::IPV4, 5150, asio::ip::make_address("203.0.113.99")));

  // After a reset nothing is mapped until a probe records the gateway again.
  manager_->reset();
  EXPECT_TRUE(manager_->tables().port_maps.empty());
  EXPECT_EQ(map(LowLevelProtocolType::UDP, AddressType::IPV4, 5150), std::nullopt);
  probe_now(AddressType::IPV4);
  EXPECT_TRUE(map(LowLevelProtocolType::UDP, AddressType::IPV4, 5150));
}

TEST_F(IgdManagerFixture, MismatchedExternalAddressFamiliesMapNothing) {
  struct Case {
    AddressType family;
    std::string local;
    std::string external;
    std::string line;
  };
  for (const Case& c :
       {Case{AddressType::IPV4, "127.0.0.1", "2001:db8::7", "mismatched ip address type from igd, wanted v4, got v6"},
        Case{AddressType::IPV6, "::1", "203.0.113.7", "mismatched ip address type from igd, wanted v6, got v4"}}) {
    SCOPED_TRACE(c.line);
    manager_->reset();
    gateway_.set_local_ip(c.family, asio::ip::make_address(c.local));
    gateway_.set_external_ip(c.external);
    probe_now(c.family);
    const std::size_t before = gateway_.actions().size();
    EXPECT_EQ(map(LowLevelProtocolType::UDP, c.family, 5150), std::nullopt);
    EXPECT_EQ(gateway_.actions().size(), before);
    EXPECT_EQ(count_line(capture_.sink(), log::Level::Debug, c.line), 1u);
  }
}

TEST(IgdManagerProbe, AFailedSearchRecordsNoGatewayAndMapsNothing) {
  log::ScopedCapture capture;
  igd::testing::FakeSsdpResponder silent({});
  IgdProbeEnvironment env;
  env.find_local_ip = [](AddressType) { return std::optional<IpAddr>(kLoopbackV4); };
  env.search_options = [&](const IpAddr&) {
    igd::IgdSearchOptions o;
    o.bind_addr = asio::ip::udp::endpoint(kLoopbackV4, 0);
    o.broadcast_address = silent.endpoint();
    o.timeout = std::chrono::milliseconds(200);
    return o;
  };
  Runtime rt(2);
  IGDManager manager(upnp_test_registry(), env);
  rt.block_on(manager.find_gateway(AddressType::IPV4));
  const IgdTables t = manager.tables();
  EXPECT_EQ(t.local_ip_addrs.at(AddressType::IPV4), kLoopbackV4);
  EXPECT_EQ(t.gateways.at(kLoopbackV4), false);
  EXPECT_EQ(t.gateway_external_ips.at(kLoopbackV4), std::nullopt);
  EXPECT_EQ(rt.block_on(manager.map_any_port(LowLevelProtocolType::UDP, AddressType::IPV4, 5150, std::nullopt)),
            std::nullopt);
  EXPECT_EQ(silent.searches().size(), 1u);
  const auto lines = upnp_lines(capture.sink(), log::Level::Debug);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("couldn't find ipv4 igd: no gateway found")) << lines[0];

  // No local address: the family's entry says so, the rest stays.
  IgdProbeEnvironment none = env;
  none.find_local_ip = [](AddressType) { return std::optional<IpAddr>(); };
  IGDManager without(upnp_test_registry(), none);
  rt.block_on(without.find_gateway(AddressType::IPV6));
  EXPECT_EQ(without.tables().local_ip_addrs.at(AddressType::IPV6), std::nullopt);
  EXPECT_TRUE(without.tables().gateways.empty());
  EXPECT_EQ(count_line(capture.sink(), log::Level::Debug, "no routable local ip for address_type=IPV6"), 1u);
}

TEST_F(IgdManagerFixture, ProbeTaskServesEveryRequestAndStartsOnce) {
  testing::BlockingQueue<AddressType> probed;
  IgdProbeEnvironment env = gateway_.environment();
  auto inner_find = env.find_local_ip;
  env.find_local_ip = [&probed, inner_find](AddressType family) {
    probed.push(family);
    return inner_find(family);
  };
  manager_ = std::make_shared<IGDManager>(upnp_test_registry(), env);
  rt_.block_on([](std::shared_ptr<IGDManager> m) -> Awaitable<void> {
    m->start_probe_task();
    m->start_probe_task();
    co_return;
  }(manager_));
  manager_->probe(AddressType::IPV4);
  manager_->probe(AddressType::IPV4);
  EXPECT_EQ(probed.pop(), AddressType::IPV4);
  EXPECT_EQ(probed.pop(), AddressType::IPV4);
  // Each probe found the gateway and asked for its address.
  ASSERT_TRUE(wait_for_action("GetExternalIPAddress"));
  ASSERT_TRUE(wait_for_action("GetExternalIPAddress"));
  EXPECT_EQ(manager_->tables().probe_requests, std::vector<AddressType>{AddressType::IPV4});
  rt_.block_on(manager_->stop_probe_task());
  // The second start left the first task alone: no handle was dropped
  // unjoined.
  EXPECT_TRUE(capture_->matching(log::Level::Error).empty());

  // A probe without a task only creates the family's lock.
  manager_->probe(AddressType::IPV6);
  EXPECT_EQ(manager_->tables().probe_requests, (std::vector<AddressType>{AddressType::IPV6, AddressType::IPV4}));
}

TEST_F(IgdManagerFixture, StoppingEndsTheProbeTaskWhileItWaitsOrProbes) {
  // Waiting for a command.
  rt_.block_on([](std::shared_ptr<IGDManager> m) -> Awaitable<void> {
    m->start_probe_task();
    co_return;
  }(manager_));
  rt_.block_on(manager_->stop_probe_task());

  // In the middle of a probe: the task ends, the probe's work still records
  // its results.
  std::promise<void> entered;
  std::promise<void> go_on;
  std::shared_future<void> gate = go_on.get_future().share();
  testing::BlockingQueue<IpAddr> searching;
  IgdProbeEnvironment env = gateway_.environment();
  env.find_local_ip = [&entered, gate](AddressType) {
    entered.set_value();
    gate.wait_for(std::chrono::seconds(10));
    return std::optional<IpAddr>(kLoopbackV4);
  };
  auto inner_search = env.search_options;
  env.search_options = [&searching, inner_search](const IpAddr& local) {
    searching.push(local);
    return inner_search(local);
  };
  manager_ = std::make_shared<IGDManager>(upnp_test_registry(), env);
  rt_.block_on([](std::shared_ptr<IGDManager> m) -> Awaitable<void> {
    m->start_probe_task();
    co_return;
  }(manager_));
  manager_->probe(AddressType::IPV4);
  entered.get_future().wait();
  rt_.block_on(manager_->stop_probe_task());
  go_on.set_value();
  // The abandoned probe goes on: it has recorded the local address when it
  // searches.
  EXPECT_EQ(searching.pop(), kLoopbackV4);
  EXPECT_EQ(manager_->tables().local_ip_addrs.at(AddressType::IPV4), kLoopbackV4);
  EXPECT_TRUE(wait_for_action("GetExternalIPAddress"));
}

TEST_F(IgdManagerFixture, ResetAndProbeDoNotWaitForASlowGateway) {
  probe_now(AddressType::IPV4);
  const auto returns_at_once = [&](auto f) {
    auto done = std::async(std::launch::async, f);
    return done.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  };

  // A mapping whose answer is held: the reset while it waits keeps its
  // outcome out of the emptied tables.
  gateway_.hold("AddAnyPortMapping");
  auto mapping =
      std::async(std::launch::async, [&] { return map(LowLevelProtocolType::TCP, AddressType::IPV4, 5151); });
  ASSERT_TRUE(wait_for_action("AddAnyPortMapping"));
  EXPECT_TRUE(returns_at_once([&] { manager_->reset(); }));
  EXPECT_TRUE(returns_at_once([&] { manager_->probe(AddressType::IPV4); }));
  gateway_.release();
  EXPECT_EQ(mapping.get(), std::nullopt);
  EXPECT_TRUE(manager_->tables().port_maps.empty());

  // A renewal whose answer is held.
  probe_now(AddressType::IPV4);
  ASSERT_TRUE(map(LowLevelProtocolType::TCP, AddressType::IPV4, 5151));
  clock_->advance_us(60 * kSecondUs);
  gateway_.hold("AddPortMapping");
  auto renewal = std::async(std::launch::async, [&] { return tick(); });
  ASSERT_TRUE(wait_for_action("AddPortMapping"));
  EXPECT_TRUE(returns_at_once([&] { (void)manager_->tables(); }));
  EXPECT_TRUE(returns_at_once([&] { manager_->reset(); }));
  gateway_.release();
  EXPECT_EQ(renewal.get().value(), true);
  EXPECT_TRUE(manager_->tables().port_maps.empty());
}

TEST_F(IgdManagerFixture, ADueMappingWithoutLocalAddressIsAFailedRenewal) {
  probe_now(AddressType::IPV4);
  ASSERT_TRUE(map(LowLevelProtocolType::UDP, AddressType::IPV4, 5150));
  // A later probe finds no local address for the family.
  gateway_.set_local_ip(AddressType::IPV4, std::nullopt);
  probe_now(AddressType::IPV4);
  const std::size_t before = gateway_.actions().size();
  for (const uint64_t advance : {60 * kSecondUs, 120 * kSecondUs}) {
    SCOPED_TRACE(advance);
    clock_->advance_us(advance);
    EXPECT_EQ(tick().value(), advance == 60 * kSecondUs ? false : true);
    EXPECT_TRUE(manager_->tables().port_maps.empty());
  }
  EXPECT_EQ(gateway_.actions().size(), before);
  const auto infos = upnp_lines(capture_.sink(), log::Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].starts_with("failed to renew mapped port PortMapValue { ext_ip: 203.0.113.7, mapped_port: "
                                   "40001, "))
      << infos[0];
  EXPECT_TRUE(infos[0].ends_with(
      " -> PortMapKey { protocol_type: UDP, address_type: IPV4, local_port: 5150 }: local ip missing for address type"))
      << infos[0];
}

// The native network's UPnP task: a refused re-creation asks for one restart
// and the task is not ticked again.
TEST_F(IgdManagerFixture, ARefusedFullRenewRequestsARestartOnce) {
  LumerkConfig config = testing::native_test_config(true, false, false);
  config.network.upnp = true;
  config.program_name = "lumerk-upnp";
  testing::TransportHarness harness;
  auto directory = std::make_shared<ComponentDirectory>();
  directory->register_component<PlatformRoutingDomains>(std::make_shared<testing::RecordingRoutingDomains>());
  PlatformNetworkRegistry registry;
  registry.directory = directory;
  registry.config = std::make_shared<const LumerkConfig>(std::move(config));
  auto net = std::make_shared<NativeNetwork>(harness.registry, std::move(registry),
                                             testing::fixed_interfaces(testing::lan_host_interfaces()),
                                             gateway_.environment());
  ASSERT_EQ(rt_.block_on(net->startup()).value(), PlatformStartup::Started);
  const auto igd = net->igd_manager();
  ASSERT_TRUE(igd);
  // The first state update asked for a probe of IPv4.
  EXPECT_EQ(igd->tables().probe_requests, std::vector<AddressType>{AddressType::IPV4});
  rt_.block_on(igd->find_gateway(AddressType::IPV4));
  ASSERT_TRUE(rt_.block_on(igd->map_any_port(LowLevelProtocolType::UDP, AddressType::IPV4, 5150, std::nullopt)));
  ASSERT_TRUE(rt_.block_on(net->upnp_task_routine()));  // nothing due yet
  EXPECT_FALSE(net->needs_restart());

  clock_->advance_us(120 * kSecondUs);
  gateway_.refuse("AddAnyPortMapping", 1);
  ASSERT_TRUE(rt_.block_on(net->upnp_task_routine()));
  EXPECT_TRUE(net->needs_restart());
  EXPECT_TRUE(igd->tables().port_maps.empty());
  const std::size_t requests = gateway_.actions().size();
  clock_->advance_us(5 * kSecondUs);
  ASSERT_TRUE(rt_.block_on(net->tick()));
  rt_.block_on(net->cancel_tasks());
  EXPECT_EQ(gateway_.actions().size(), requests);
  EXPECT_EQ(count_line(capture_.sink(), log::Level::Info, "upnp port mapping renew failed, triggering network restart"),
            1u);
  const auto infos = upnp_lines(capture_.sink(), log::Level::Info);
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& m) { return m.starts_with("failed to full-renew mapped port "); }),
            1);
  rt_.block_on(net->shutdown());
}

}  // namespace
}  // namespace lumerk::igd_manager_test
