// bench_routing_domains: the flow classification of the routing domains, which every received
// message passes through: one thread against eight in the same run. The
// aggregate rate at 8 threads over the rate at 1 thread is the scaling
// (items_per_second of the two lines); the plain address checks beside it
// show how far the machine lets eight threads scale during the run.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/routing_domains/address_scope.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controllers.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"

namespace lumerk {
namespace {

SocketAddress socket(const char* text) { return SocketAddress::parse(text).value(); }

struct World {
  LumerkComponentRegistry registry = LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>()});
  std::shared_ptr<RoutingTable> table =
      RoutingTable::create({std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), nullptr, {}});
  std::shared_ptr<RoutingDomainControllers> controllers = RoutingDomainControllers::create(registry, {});

  World() {
    registry.register_component([&](const LumerkComponentRegistry& r) {
      return std::make_shared<testing::ComponentSlot<RoutingTable>>(r, table, "RoutingTable");
    });
    auto make = controllers->make_controller();
    make(RoutingDomain::PublicInternet);
    make(RoutingDomain::LocalNetwork);
    auto editor = controllers->local_network_controller()->edit();
    static_cast<LocalNetworkRoutingDomainEditor&>(*editor).set_interface_addresses(
        {Ifv4Addr{asio::ip::make_address_v4("192.168.1.10"), asio::ip::make_address_v4("255.255.255.0"), std::nullopt}});
    editor->commit();
  }
};

World& world() {
  static World* w = new World();  // lives to the end of the program
  return *w;
}

void BM_RoutingDomainForFlow(benchmark::State& state) {
  World& w = world();
  const std::array<Flow, 4> flows = {
      Flow{PeerAddress{ProtocolType::UDP, socket("198.51.99.7:5150")}, std::nullopt},
      Flow{PeerAddress{ProtocolType::TCP, socket("192.168.1.20:5150")}, socket("192.168.1.10:5150")},
      Flow{PeerAddress{ProtocolType::UDP, socket("198.51.99.7:5150")}, socket("192.168.1.10:5150")},
      Flow{PeerAddress{ProtocolType::UDP, socket("[2a00:1450::1]:5150")}, socket("[2a00:1450::2]:5150")},
  };
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.controllers->routing_domain_for_flow(flows[i++ & 3]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutingDomainForFlow)->Threads(1)->Threads(8)->UseRealTime();

// The same address checks without any lock or controller: how far the
// machine itself lets eight threads scale at the moment of the run.
void BM_AddressChecksAlone(benchmark::State& state) {
  const std::array<Address, 4> addresses = {socket("198.51.99.7:5150").address, socket("192.168.1.20:5150").address,
                                            socket("192.168.1.10:5150").address,
                                            socket("[2a00:1450::1]:5150").address};
  std::size_t i = 0;
  for (auto _ : state) {
    const Address& a = addresses[i++ & 3];
    benchmark::DoNotOptimize(address_is_publicly_routable(a));
    benchmark::DoNotOptimize(ip_is_local_scope(a.to_ip()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressChecksAlone)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace lumerk
