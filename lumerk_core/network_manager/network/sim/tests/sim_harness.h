// N network managers in one process over the simulated network: each with
// its own registry, crypto, event bus, keys and stand-in neighbours, and the
// real parts of a start with the simulated platform network in place of the
// native one. They share one runtime of one worker thread whose clock is the
// gated manual clock, so simulated time runs ahead only while every node is
// idle. The router's trace records every delivery and drop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/network/sim/sim_platform_network.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/tests/stand_in_neighbours.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::sim::testing {

// What a simulated node listens on: UDP and TCP, ports searched from 5150.
inline LumerkConfig sim_node_config() {
  LumerkConfig c;
  c.network.protocol.udp.enabled = true;
  c.network.protocol.udp.listen_address = "";
  c.network.protocol.tcp.connect = true;
  c.network.protocol.tcp.listen = true;
  c.network.protocol.tcp.listen_address = "";
  c.network.protocol.ws.connect = false;
  c.network.protocol.ws.listen = false;
  return c;
}

// The platform network of a node on `host`: what a network manager's parts,
// or a whole core's start-up options, make at each start.
inline PlatformNetworkMaker sim_platform_network_maker(std::shared_ptr<SimNetwork> router, NodeIndex host) {
  return [router = std::move(router), host](RegistryHandle transports,
                                            PlatformNetworkRegistry r) -> std::shared_ptr<PlatformNetwork> {
    return std::make_shared<SimPlatformNetwork>(router, host, std::move(transports), std::move(r));
  };
}

struct SimManagedNode {
  // `make_network`: the platform network of each start (none: the
  // simulated one of `host`).
  SimManagedNode(Runtime& rt, std::shared_ptr<SimNetwork> router, std::string name, NodeIndex host, LumerkConfig config,
                 PlatformNetworkMaker make_network = {})
      : rt(rt), name(std::move(name)), host(host) {
    registry->register_component<NodePunishmentMarks>(routing);
    registry->register_component<PlatformRoutingTable>(routing);
    registry->register_component<PlatformRoutingDomains>(domains);
    rt.block_on([this]() -> Awaitable<void> {
      EXPECT_TRUE(bus.startup().has_value());
      co_return;
    }());
    NetworkNeighbours neighbours{routing->table, rpc, std::make_shared<lumerk::testing::StandInBootstrap>()};
    NetworkManagerEnvironment env{registry, bus, std::move(neighbours), {}, this->name};
    env.config = std::make_shared<const LumerkConfig>(std::move(config));
    env.make_network = make_network ? std::move(make_network) : sim_platform_network_maker(router, host);
    nm = rt.block_on(NetworkManager::create(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                            std::nullopt, NetworkManagerSettings{2, 64}));
    registry->register_component(nm);
  }
  ~SimManagedNode() {
    if (nm->opt_net()) rt.block_on(nm->shutdown());
    rt.block_on(bus.shutdown());
    registry->release_all();
  }
  SimManagedNode(const SimManagedNode&) = delete;
  SimManagedNode& operator=(const SimManagedNode&) = delete;

  NodeId id() const { return routing->own_id(); }
  // The node's own listener of the protocol (before its NAT).
  std::optional<SocketAddress> listener(ProtocolType p) const {
    return nm->net()->lookup_preferred_local_address_by_key(p, AddressType::IPV4);
  }

  Runtime& rt;
  std::string name;
  NodeIndex host;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  EventBus bus;
  KeyPair keys = (*crypto->get(kCryptoKindLMK0))->generate_keypair();
  std::shared_ptr<lumerk::testing::StandInRoutingTable> routing =
      std::make_shared<lumerk::testing::StandInRoutingTable>(crypto, keys);
  std::shared_ptr<lumerk::testing::StandInRpc> rpc = std::make_shared<lumerk::testing::StandInRpc>();
  std::shared_ptr<lumerk::testing::RecordingRoutingDomains> domains =
      std::make_shared<lumerk::testing::RecordingRoutingDomains>();
  std::shared_ptr<NetworkManager> nm;
};

// Where a harness's manual clock starts unless told otherwise.
inline constexpr int64_t kSimStartWallUs = 1'700'000'000'000'000;

class SimHarness {
  // First: the clock outlives the runtime, which outlives every node.
  lumerk::testing::ScopedManualClock clock_;
  Runtime rt_;

 public:
  // `wall_us`: where the manual clock starts; `blocking_threads`: the
  // runtime's blocking pool (0: as many as a default runtime makes).
  explicit SimHarness(uint64_t seed, int64_t wall_us = kSimStartWallUs, unsigned blocking_threads = 1)
      : clock_(wall_us),
        rt_(1, blocking_threads, clock_->gated_auto_advance()),
        router_(SimNetwork::create(rt_.executor(), seed)) {}
  ~SimHarness() {
    // Nodes go first, in reverse order of their making.
    while (!nodes_.empty()) nodes_.pop_back();
  }

  SimManagedNode& add_node(std::string name, NodeIndex host, LumerkConfig config = sim_node_config(),
                           PlatformNetworkMaker make_network = {}) {
    nodes_.push_back(std::make_unique<SimManagedNode>(rt_, router_, std::move(name), host, std::move(config),
                                                      std::move(make_network)));
    return *nodes_.back();
  }
  // Simulated time from now on stands still between runs: see
  // ManualClock::hold_between_runs. For a harness whose runtime nothing
  // but run() drives; a test that waits on its own thread for the runtime
  // to do timed work (a program's threads, futures) keeps the clock free.
  void hold_time_between_runs() { clock_->hold_between_runs(); }

  // The run ends on the runtime's thread, as the task's last step, so the
  // clock holds again before the runtime can go idle and jump.
  template <class T>
  T run(Awaitable<T> task) {
    clock_->run_begins();
    return rt_.block_on(counted_run(std::move(task)));
  }
  SimNetwork& net() { return *router_; }
  const std::shared_ptr<SimNetwork>& router() const { return router_; }
  Runtime& runtime() { return rt_; }
  std::vector<std::unique_ptr<SimManagedNode>>& nodes() { return nodes_; }

 private:
  template <class T>
  Awaitable<T> counted_run(Awaitable<T> task) {
    struct Ends {
      lumerk::testing::ManualClock& clock;
      ~Ends() { clock.run_ends(); }
    } ends{*clock_};
    co_return co_await std::move(task);
  }

  std::shared_ptr<SimNetwork> router_;
  std::vector<std::unique_ptr<SimManagedNode>> nodes_;
};

}  // namespace lumerk::sim::testing
