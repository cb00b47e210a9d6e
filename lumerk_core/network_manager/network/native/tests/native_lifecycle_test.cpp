// The native network's construction, start-up, tick, task cancellation and
// shut-down, on loopback listeners over a made-up interface table.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/native/protocol/tests/transport_doubles.h"
#include "lumerk_core/network_manager/network/native/tests/native_world.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::native_lifecycle_test {
namespace {

using testing::interfaces_with;
using testing::lan_host_interfaces;

// A host whose table the test sets, counting the reads.
struct Host {
  Awaitable<IoResult<InterfaceMap>> read() {
    ++reads;
    std::lock_guard lock(mutex);
    co_return table;
  }
  NetworkInterfaceSource source() {
    return [this] { return read(); };
  }
  std::mutex mutex;
  InterfaceMap table = lan_host_interfaces();
  std::atomic<int> reads{0};
};

LumerkConfig udp_on_loopback() {
  LumerkConfig c = testing::native_test_config(true, false, false);
  c.network.upnp = false;
  return c;
}

struct Lifecycle {
  explicit Lifecycle(LumerkConfig config = udp_on_loopback(), InterfaceMap table = lan_host_interfaces()) {
    host.table = std::move(table);
    directory->register_component<PlatformRoutingDomains>(domains);
    PlatformNetworkRegistry registry;
    registry.directory = directory;
    registry.config = std::make_shared<const LumerkConfig>(std::move(config));
    net = std::make_shared<NativeNetwork>(harness.registry, std::move(registry), host.source());
  }
  ~Lifecycle() {
    rt.block_on(net->cancel_tasks());
    rt.block_on(net->shutdown());
  }
  Result<PlatformStartup, ErrorReport> start() { return rt.block_on(net->startup()); }

  Runtime rt{2};
  testing::TransportHarness harness;
  ComponentDirectoryHandle directory = std::make_shared<ComponentDirectory>();
  std::shared_ptr<testing::RecordingRoutingDomains> domains = std::make_shared<testing::RecordingRoutingDomains>();
  Host host;
  std::shared_ptr<NativeNetwork> net;
};

std::vector<std::string> lines(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(level, "net")) out.push_back(r.message);
  return out;
}

bool has_line(const log::CaptureSink& sink, log::Level level, std::string_view text) {
  for (const auto& m : lines(sink, level))
    if (m == text) return true;
  return false;
}

TEST(NativeConstruction, GatewayManagerOnlyWithUpnpAndNoInboundRelay) {
  struct Case {
    bool upnp;
    bool require_inbound_relay;
    bool igd;
  };
  for (const Case c :
       {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(fmt::format("upnp {}, require_inbound_relay {}", c.upnp, c.require_inbound_relay));
    LumerkConfig config = udp_on_loopback();
    config.network.upnp = c.upnp;
    config.network.privacy.require_inbound_relay = c.require_inbound_relay;
    Lifecycle l(config);
    EXPECT_EQ(l.net->has_igd_manager(), c.igd);
    EXPECT_EQ(l.net->tasks().has_upnp(), c.igd);
    EXPECT_EQ(
        l.net->tasks().confirm_dial_info_task_names(),
        (std::vector<std::string>{"confirm_dial_info_task_LocalNetwork", "confirm_dial_info_task_PublicInternet"}));
  }
}

TEST(NativeLifecycle, StartBuildsTheStateAndASecondStartFails) {
  Lifecycle l;
  ASSERT_EQ(l.start().value(), PlatformStartup::Started);
  const auto state = l.net->state_keeper()->network_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(l.net->routing_domain_detect_address_changes(),
            (std::set<RoutingDomain>{RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}));
  EXPECT_EQ(l.domains->committed().size(), 2u);
  const auto listeners = l.net->udp_handler_addresses();

  auto again = l.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Already started");
  EXPECT_TRUE(l.net->is_started());
  EXPECT_EQ(l.net->state_keeper()->network_state(), state);
  EXPECT_EQ(l.net->udp_handler_addresses(), listeners);

  l.rt.block_on(l.net->shutdown());
  EXPECT_FALSE(l.net->state_keeper()->network_state());
  EXPECT_TRUE(l.net->routing_domain_detect_address_changes().empty());
  EXPECT_TRUE(l.net->udp_handler_addresses().empty());
}

TEST(NativeLifecycle, AFailedStartIsTornDown) {
  struct Case {
    const char* what;
    InterfaceMap table;
    const char* error;
  };
  const std::vector<Case> cases{
      {"no interface", {}, "No network state returned from initial refresh"},
      {"no default route", interfaces_with({"192.168.1.5"}), "No PublicInternet routing domain support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lifecycle l(udp_on_loopback(), c.table);
    log::ScopedCapture capture;
    auto started = l.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), c.error);
    EXPECT_FALSE(l.net->is_started());
    EXPECT_TRUE(l.net->udp_handler_addresses().empty());
    EXPECT_FALSE(l.net->state_keeper()->network_state());
    bool failed_line = false;
    for (const auto& r : capture->matching(log::Level::Debug, ""))
      failed_line = failed_line || r.message == "network failed to start";
    EXPECT_TRUE(failed_line);
  }
}

TEST(NativeLifecycle, WarnsOnlyWhenNothingMakesTheNodeReachable) {
  struct Case {
    const char* what;
    std::optional<bool> detect_address_changes;
    bool require_inbound_relay;
    std::optional<std::string> public_address;
    bool warned;
  };
  const std::vector<Case> cases{
      {"public address detected", true, false, std::nullopt, false},
      {"nothing detected, no public dial info", false, false, std::nullopt, true},
      {"inbound relay required", false, true, std::nullopt, false},
      {"a static public address", false, false, "11.2.3.4:5150", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LumerkConfig config = udp_on_loopback();
    config.network.detect_address_changes = c.detect_address_changes;
    config.network.privacy.require_inbound_relay = c.require_inbound_relay;
    config.network.protocol.udp.public_address = c.public_address;
    Lifecycle l(config);
    log::ScopedCapture capture;
    ASSERT_EQ(l.start().value(), PlatformStartup::Started);
    EXPECT_EQ(has_line(capture.sink(), log::Level::Warn,
                       "This node has no valid PublicInternet dial info. Configure this node with a static public IP "
                       "address and correct firewall rules."),
              c.warned);
  }
}

TEST(NativeLifecycle, ShutdownOfANeverStartedNetworkSaysSo) {
  Lifecycle l;
  log::ScopedCapture capture;
  l.rt.block_on(l.net->shutdown());
  EXPECT_EQ(lines(capture.sink(), log::Level::Debug),
            (std::vector<std::string>{"starting low level network shutdown",
                                      "low level network was not started, nothing to shut down"}));
}

TEST(NativeLifecycle, TickRunsTheInterfacesTaskUnlessARestartIsDue) {
  Lifecycle l;
  ASSERT_EQ(l.start().value(), PlatformStartup::Started);
  const int after_start = l.host.reads.load();
  {
    std::lock_guard lock(l.host.mutex);
    l.host.table = interfaces_with({"192.168.1.6"}, {"192.168.1.1"});
  }
  l.net->restart_network();
  ASSERT_TRUE(l.rt.block_on(l.net->tick()));
  l.rt.block_on(l.net->cancel_tasks());
  EXPECT_EQ(l.host.reads.load(), after_start);
  EXPECT_EQ(l.domains->committed().size(), 2u);
  EXPECT_TRUE(l.net->needs_restart());

  // Without a restart due, the tick reads the interfaces and applies the
  // change.
  Lifecycle fresh;
  ASSERT_EQ(fresh.start().value(), PlatformStartup::Started);
  fresh.domains->clear();
  {
    std::lock_guard lock(fresh.host.mutex);
    fresh.host.table = interfaces_with({"192.168.1.6"}, {"192.168.1.1"});
  }
  ASSERT_TRUE(fresh.rt.block_on(fresh.net->tick()));
  fresh.rt.block_on(fresh.net->cancel_tasks());  // waits for the run
  EXPECT_EQ(fresh.domains->committed().size(), 2u);
}

TEST(NativeLifecycle, CancelStopsEveryTaskAlsoWithoutAGatewayManager) {
  Lifecycle l;
  ASSERT_FALSE(l.net->has_igd_manager());
  ASSERT_EQ(l.start().value(), PlatformStartup::Started);
  log::ScopedCapture capture;
  l.rt.block_on(l.net->cancel_tasks());
  EXPECT_EQ(lines(capture.sink(), log::Level::Debug),
            (std::vector<std::string>{"stopping upnp task", "stopping network interfaces task",
                                      "stopping confirm dial info task for routing domain: LocalNetwork",
                                      "stopping confirm dial info task for routing domain: PublicInternet"}));
  EXPECT_TRUE(lines(capture.sink(), log::Level::Warn).empty());
}

}  // namespace
}  // namespace lumerk::native_lifecycle_test
