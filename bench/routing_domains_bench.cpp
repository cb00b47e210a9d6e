// bench_routing_domains: the flow classification of the routing domains, which every received
// message passes through: one thread against eight in the same run. The
// aggregate rate at 8 threads over the rate at 1 thread is the scaling
// (items_per_second of the two lines); the plain address checks beside it
// show how far the machine lets eight threads scale during the run.
// Then the public internet's contact methods toward a target with two
// relays, against copying the two shared peer infos of the request in the
// same run: the ratio of the two rates is the cost of one computation in
// copies of the inputs.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/routing_domains/address_scope.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/contact_method_choice.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controllers.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"

namespace lumerk {
namespace routing_domains_bench {

SocketAddress socket(const char* text) { return SocketAddress::parse(text).value(); }

struct World {
  LumerkComponentRegistry registry = LumerkComponentRegistry::create(LumerkStartupOptions{
      std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}), std::make_shared<const LumerkConfig>()});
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
    static_cast<LocalNetworkRoutingDomainEditor&>(*editor).set_interface_addresses({Ifv4Addr{
        asio::ip::make_address_v4("192.168.1.10"), asio::ip::make_address_v4("255.255.255.0"), std::nullopt}});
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
                                            socket("192.168.1.10:5150").address, socket("[2a00:1450::1]:5150").address};
  std::size_t i = 0;
  for (auto _ : state) {
    const Address& a = addresses[i++ & 3];
    benchmark::DoNotOptimize(address_is_publicly_routable(a));
    benchmark::DoNotOptimize(ip_is_local_scope(a.to_ip()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressChecksAlone)->Threads(1)->Threads(8)->UseRealTime();

NodeId bench_node_id(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }

DialInfoDetail bench_detail(DialInfo dial_info, DialInfoClass c = DialInfoClass::Direct) {
  return {c, std::move(dial_info)};
}

SharedPeerInfo bench_peer(uint8_t fill, std::vector<DialInfoDetail> details, std::vector<RelayInfo> relays) {
  NodeInfo ni = NodeInfo::create(10, {{'E', 'N', 'V', '0'}}, {}, {}, ProtocolTypeSet::all(), AddressTypeSet::all(),
                                 std::move(details), std::move(relays));
  return std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet,
                                          NodeIdGroup::typed_group_from_value(bench_node_id(fill)), std::move(ni),
                                          std::vector<uint8_t>{}, std::vector<Signature>{});
}

// A target behind a port-restricted NAT with two relays of two dial infos
// each; we need signalling over UDP and are reachable over TCP.
ContactMethodRequest two_relay_request() {
  std::vector<RelayInfo> relays;
  for (uint8_t r = 1; r <= 2; ++r) {
    const std::string host = "203.0.113." + std::to_string(r);
    relays.push_back(RelayInfo::create(5, {bench_node_id(static_cast<uint8_t>(0x70 + r))}, ProtocolTypeSet::all(),
                                       AddressTypeSet::all(),
                                       {bench_detail(DialInfo::udp(socket((host + ":5150").c_str()))),
                                        bench_detail(DialInfo::tcp(socket((host + ":5151").c_str())))},
                                       RelayKind::Inbound));
  }
  ContactMethodRequest request;
  request.peer_a =
      bench_peer(0x11,
                 {bench_detail(DialInfo::udp(socket("198.51.100.1:5150")), DialInfoClass::PortRestrictedNAT),
                  bench_detail(DialInfo::tcp(socket("198.51.100.1:5151")))},
                 {});
  request.peer_b =
      bench_peer(0x22, {bench_detail(DialInfo::udp(socket("198.51.100.2:5150")), DialInfoClass::PortRestrictedNAT)},
                 std::move(relays));
  request.protocol_types = ProtocolTypeSet::all();
  request.address_types = AddressTypeSet::all();
  request.signal_allowed = true;
  return request;
}

void BM_PublicInternetContactMethodTwoRelays(benchmark::State& state) {
  const ContactMethodRequest request = two_relay_request();
  for (auto _ : state) benchmark::DoNotOptimize(public_internet_contact_methods(request));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublicInternetContactMethodTwoRelays);

void BM_CopyTheTwoPeerInfos(benchmark::State& state) {
  const ContactMethodRequest request = two_relay_request();
  for (auto _ : state) {
    PeerInfo a = *request.peer_a;
    PeerInfo b = *request.peer_b;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyTheTwoPeerInfos);

}  // namespace routing_domains_bench
}  // namespace lumerk
