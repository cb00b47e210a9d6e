// Whole cores side by side on the simulated network: each is started with
// the core's own components and a start-up option that puts its network
// manager on a simulated host in place of the machine's sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lumerk_core/core_context/core_components.h"
#include "lumerk_core/lumerk_api/startup.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_harness.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::sim::whole_cores_test {
namespace {

using testing::SimHarness;

UpdateCallback ignore_updates() {
  return std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {});
}

TEST(WholeCoresOnSim, CoresStartOnTheirSimulatedHostsAndStop) {
  SimHarness h(7);
  lumerk::testing::TempDir dir;
  constexpr int kCores = 3;
  std::atomic<int> made[kCores] = {};
  std::vector<LumerkAPI> cores;
  for (int i = 0; i < kCores; ++i) {
    const NodeIndex host = i == 0 ? h.net().add_public_host() : h.net().add_host_behind(NatType::PortRestricted);
    CoreStartupOptions options;
    options.make_platform_network = [inner = testing::sim_platform_network_maker(h.router(), host), &made = made[i]](
                                        RegistryHandle transports, PlatformNetworkRegistry r) {
      ++made;
      return inner(std::move(transports), std::move(r));
    };
    LumerkConfig c = LumerkConfig::new_with_directories("lumerk_sim", "org", "", dir.path(), dir.path());
    c.namespace_ = "core" + std::to_string(i);
    c.protected_store.always_use_insecure_storage = true;
    c.protected_store.allow_insecure_fallback = true;
    auto started = h.run(api_startup_with_components(ignore_updates(), std::move(c), core_components_with(options)));
    ASSERT_TRUE(started) << started.error().to_string();
    cores.push_back(std::move(*started));
  }
  for (int i = 0; i < kCores; ++i) {
    SCOPED_TRACE(i);
    auto nm = registry_network_manager(cores[i].core_context().value());
    // Every neighbour of the network is part of the core: it starts, on
    // its simulated host.
    auto network = h.run(nm->startup());
    ASSERT_TRUE(network) << network.error().to_string();
    EXPECT_EQ(made[i].load(), 1);
    EXPECT_NE(std::dynamic_pointer_cast<SimPlatformNetwork>(nm->net()), nullptr);
    h.run(nm->shutdown());
  }
  for (auto& core : cores) h.run(std::move(core).shutdown());
  EXPECT_FALSE(is_core_started("lumerk_sim", "core0"));
}

}  // namespace
}  // namespace lumerk::sim::whole_cores_test
