// Two nodes on the simulated network, each with a real routing table and
// both routing-domain controllers beside its network manager: a node
// commits the dial info of its simulated listener, publishes it, the other
// node records the published peer info and reaches it there, and the health
// pass turns the publication into a readiness event. The controllers learn
// whether the network is started from the node's own network manager; the
// safety-route counts and the relay requirements are doubles (no routes
// are allocated yet; the nodes need no relays).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_harness.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controllers.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/routing_table/routing_domains/tests/domain_fixture.h"
#include "lumerk_core/routing_table/routing_table_health.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk::testing::sim_readiness_test {
namespace {

using lumerk::sim::testing::SimHarness;
using lumerk::sim::testing::SimManagedNode;
using Out = PublicInternetReadinessStage;

constexpr RoutingDomain kSimPI = RoutingDomain::PublicInternet;
constexpr RoutingDomain kSimLN = RoutingDomain::LocalNetwork;

// What a node's own event bus carried.
struct PostedEvents {
  std::vector<PeerInfoChangeEvent> peer_info_changes;
  std::vector<RoutingDomainReadyEvent> ready;
  std::vector<RoutingDomainCommitEvent> commits;
};

// A node's routing table and controllers, in a registry of their own, on
// the simulated node's identity and Crypto.
struct SimDomainNode {
  SimManagedNode& sim;
  std::shared_ptr<RoutingTable> table = TableFixture::make_table();
  LumerkComponentRegistry registry = LumerkComponentRegistry::create(domain_test_options());
  std::shared_ptr<RoutingDomainControllers> controllers;
  PostedEvents posted;
  std::vector<EventBusSubscription> subscriptions;

  explicit SimDomainNode(SimManagedNode& node) : sim(node) {
    const PublicKey public_key = key_pair_public(sim.keys);
    table->set_own_identity(NodeIdGroup::typed_group_from_value(sim.id()),
                            PublicKeyGroup::typed_group_from_value(public_key),
                            SecretKeyGroup::typed_group_from_value(key_pair_secret(sim.keys)));
    registry.register_component([this](const LumerkComponentRegistry& r) {
      return std::make_shared<ComponentSlot<RoutingTable>>(r, table, "RoutingTable");
    });
    registry.register_component([this](const LumerkComponentRegistry& r) {
      return std::make_shared<ComponentSlot<Crypto>>(r, sim.crypto, "Crypto");
    });
    RoutingDomainControllerHooks hooks;
    const std::weak_ptr<NetworkManager> nm = sim.nm;
    hooks.network_started = [nm] {
      const std::shared_ptr<NetworkManager> manager = nm.lock();
      return manager && manager->opt_net();
    };
    hooks.safety_route_counts = [] { return std::pair<std::size_t, std::size_t>{2, 2}; };
    // A node that speaks UDP only needs no relays for the other transports.
    hooks.compute_relay_requirements = [](const RoutingDomainDetail& d) {
      auto none = std::make_shared<RelayRequirements>();
      none->routing_domain = d.routing_domain();
      return SharedRelayRequirements(std::move(none));
    };
    controllers = RoutingDomainControllers::create(registry, std::move(hooks));
    auto make = controllers->make_controller();
    make(kSimPI);
    make(kSimLN);
  }

  PublicInternetRoutingDomainController& pi() const { return *controllers->public_internet_controller(); }

  // Starts the node's bus with recorders and the public internet's
  // controller (which publishes nothing yet).
  Awaitable<void> start() {
    EventBus bus = registry.event_bus();
    EXPECT_TRUE(bus.startup());
    subscriptions.push_back(
        bus.subscribe<PeerInfoChangeEvent>([this](std::shared_ptr<const PeerInfoChangeEvent> e) -> Awaitable<void> {
          posted.peer_info_changes.push_back(*e);
          co_return;
        }));
    subscriptions.push_back(bus.subscribe<RoutingDomainReadyEvent>(
        [this](std::shared_ptr<const RoutingDomainReadyEvent> e) -> Awaitable<void> {
          posted.ready.push_back(*e);
          co_return;
        }));
    subscriptions.push_back(bus.subscribe<RoutingDomainCommitEvent>(
        [this](std::shared_ptr<const RoutingDomainCommitEvent> e) -> Awaitable<void> {
          posted.commits.push_back(*e);
          co_return;
        }));
    auto starting = pi().startup();
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started);
  }

  // Lets the handlers of everything posted so far run.
  Awaitable<void> flush() {
    struct SimReadinessFlush {};
    EventBus bus = registry.event_bus();
    StopSource flushed;
    auto sub =
        bus.subscribe<SimReadinessFlush>([&flushed](std::shared_ptr<const SimReadinessFlush>) -> Awaitable<void> {
          flushed.fire();
          co_return;
        });
    EXPECT_TRUE(bus.post(SimReadinessFlush{}));
    auto waiting = flushed.token().wait();
    co_await std::move(waiting);
    bus.unsubscribe(sub);
  }

  Awaitable<void> stop() {
    auto stopping = pi().shutdown();
    co_await std::move(stopping);
    auto flushing = flush();
    co_await std::move(flushing);
    EventBus bus = registry.event_bus();
    for (const EventBusSubscription& s : subscriptions) bus.unsubscribe(s);
    co_await bus.shutdown();
  }

  // The network configuration of a node that speaks UDP over IPv4.
  void commit_network_config() const {
    auto editor = pi().edit();
    editor->set_network_config({ProtocolTypeSet{ProtocolType::UDP},
                                ProtocolTypeSet{ProtocolType::UDP},
                                AddressTypeSet{AddressType::IPV4},
                                {}});
    editor->commit();
  }
  // The node's simulated UDP listener as its confirmed Direct dial info.
  DialInfo commit_listener_dial_info() const {
    const DialInfo dial = DialInfo::udp(sim.listener(ProtocolType::UDP).value());
    auto editor = pi().edit();
    editor->add_dial_info_detail({DialInfoClass::Direct, dial});
    editor->set_confirmed(true);
    editor->commit();
    return dial;
  }

  // Records `peer` under its node id with its published peer info.
  void record_peer(const SimDomainNode& peer) const {
    const SharedBucketEntry entry = TableFixture::add_to(*table, peer.sim.id());
    const SharedPeerInfo info = peer.pi().get_published_peer_info();
    entry->with_mut([&](BucketEntryInner& e) { (void)e.update_signed_node_info(kSimPI, info, raw_timestamp()); });
  }

  // The routing table's health pass over both controllers.
  void health_pass() const {
    RoutingDomainHealthPassParts parts;
    parts.targets = {{kSimLN, controllers->local_network_controller().get()}, {kSimPI, &pi()}};
    parts.event_bus = registry.event_bus();
    table->update_routing_domain_health({}, parts);
  }
};

std::vector<std::string> ready_changed_lines(log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.sink().matching(log::Level::Debug, "rtab"))
    if (r.message.rfind("Ready changed: ", 0) == 0) out.push_back(r.message);
  return out;
}

TEST(SimReadinessTest, ACommittedListenerIsPublishedReachedAndReportedReady) {
  log::ScopedCapture capture;
  SimHarness h(49);
  SimManagedNode& sim_a = h.add_node("A", h.net().add_public_host());
  SimManagedNode& sim_b = h.add_node("B", h.net().add_public_host());
  SimDomainNode a(sim_a), b(sim_b);
  SimDomainNode* both[] = {&a, &b};

  h.run([&]() -> Awaitable<void> {
    for (SimDomainNode* n : both) {
      auto starting = n->start();
      co_await std::move(starting);
      n->commit_network_config();
    }
  }());
  // Usable, but the network manager has not started: no outbound stage.
  EXPECT_EQ(a.pi().compute_readiness().outbound, Out::Invalid);

  for (SimDomainNode* n : both) {
    auto started = h.run(n->sim.nm->startup());
    ASSERT_TRUE(started && *started == PlatformStartup::Started) << n->sim.name;
  }
  // Started, but nobody known yet.
  EXPECT_EQ(a.pi().compute_readiness().outbound, Out::NeedsBootstrap);

  // The first health pass: nothing published, one event per domain.
  h.run([&]() -> Awaitable<void> {
    a.health_pass();
    auto flushing = a.flush();
    co_await std::move(flushing);
  }());
  ASSERT_EQ(a.posted.ready.size(), 2u);
  EXPECT_FALSE(a.posted.ready[1].inbound_ready);
  EXPECT_TRUE(ready_changed_lines(capture).empty());

  // Each node commits its listener and publishes it.
  std::optional<DialInfo> dial_a;
  h.run([&]() -> Awaitable<void> {
    dial_a = a.commit_listener_dial_info();
    (void)b.commit_listener_dial_info();
    for (SimDomainNode* n : both) {
      EXPECT_TRUE(n->pi().publish_peer_info()) << n->sim.name;
      auto flushing = n->flush();
      co_await std::move(flushing);
    }
  }());
  ASSERT_EQ(a.posted.commits.size(), 2u);
  EXPECT_TRUE(a.posted.commits[1].dial_info_changed);
  EXPECT_TRUE(a.posted.commits[1].confirmation_changed);
  ASSERT_EQ(a.posted.peer_info_changes.size(), 1u);
  const PeerInfoChangeEvent& change = a.posted.peer_info_changes[0];
  EXPECT_EQ(change.routing_domain, kSimPI);
  EXPECT_EQ(change.opt_old_peer_info, nullptr);
  ASSERT_NE(change.opt_new_peer_info, nullptr);
  EXPECT_EQ(change.opt_new_peer_info, a.pi().get_published_peer_info());
  ASSERT_EQ(change.opt_new_peer_info->node_info().dial_info_detail_list().size(), 1u);
  ASSERT_TRUE(dial_a.has_value());
  EXPECT_EQ(change.opt_new_peer_info->node_info().dial_info_detail_list()[0].dial_info, *dial_a);
  EXPECT_FALSE(change.opt_new_peer_info->signatures().empty());

  // B knows A by its published peer info and reaches A at its published
  // dial info over the simulated network.
  b.record_peer(a);
  a.record_peer(b);
  const std::string text = "B to A at its published dial info";
  h.run([&]() -> Awaitable<void> {
    FilteredNetworkNodeRef to_a{sim_b.routing->add(sim_a.id()), std::nullopt, std::nullopt, std::nullopt,
                                Sequencing::PreferUnordered};
    auto sending = sim_b.nm->send_envelope(std::move(to_a), *dial_a, std::vector<uint8_t>(text.begin(), text.end()));
    auto sent = co_await std::move(sending);
    EXPECT_TRUE(sent && sent->network_result.is_value());
    auto delivering = sleep(1000);
    co_await std::move(delivering);
  }());
  const auto got = sim_a.rpc->next(std::chrono::milliseconds(0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->body.begin(), got->body.end()), text);
  EXPECT_EQ(got->sender, sim_b.id());

  // The next health pass: A is published (inbound ready) and counts B's
  // signed peer info; two nodes are fewer than a kind needs to leave the
  // bootstrap stage, so outbound stays unready.
  capture->clear();
  a.posted.ready.clear();
  h.run([&]() -> Awaitable<void> {
    for (SimDomainNode* n : both) n->health_pass();
    auto flushing = a.flush();
    co_await std::move(flushing);
  }());
  ASSERT_EQ(a.posted.ready.size(), 1u);
  EXPECT_EQ(a.posted.ready[0].routing_domain, kSimPI);
  EXPECT_TRUE(a.posted.ready[0].inbound_ready);
  EXPECT_FALSE(a.posted.ready[0].outbound_ready);
  // B's first pass names its publication too.
  EXPECT_EQ(ready_changed_lines(capture),
            (std::vector<std::string>{"Ready changed: PUB(NONE -> IN)", "Ready changed: PUB(NONE -> IN)"}));
  const SharedRoutingTableHealth health = a.table->get_routing_table_health();
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->entry_count, 1u);
  const RoutingDomainHealth& pub = health->routing_domain_health.at(kSimPI);
  EXPECT_EQ(pub.entry_summary->per_crypto_kind.at(kCryptoKindLMK0).total.any_capabilities, 1u);
  EXPECT_EQ(a.pi().compute_readiness().outbound, Out::NeedsBootstrap);

  // A pass with nothing changed posts nothing.
  a.posted.ready.clear();
  h.run([&]() -> Awaitable<void> {
    a.health_pass();
    auto flushing = a.flush();
    co_await std::move(flushing);
  }());
  EXPECT_TRUE(a.posted.ready.empty());

  h.run([&]() -> Awaitable<void> {
    for (SimDomainNode* n : both) {
      auto stopping = n->stop();
      co_await std::move(stopping);
    }
  }());
  // Shutting down withdrew the publication.
  EXPECT_EQ(a.pi().get_published_peer_info(), nullptr);
}

}  // namespace
}  // namespace lumerk::testing::sim_readiness_test
