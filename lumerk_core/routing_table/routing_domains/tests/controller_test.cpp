// The controllers: their map and look-ups, publication and withdrawal of
// the peer info with the events they post, health, and the stop of their
// tasks.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"

namespace lumerk::testing::controller_test {
namespace {

constexpr RoutingDomain kPI = RoutingDomain::PublicInternet;
constexpr RoutingDomain kLN = RoutingDomain::LocalNetwork;

RelayCompilation compilation_of(std::vector<RoutingDomainRelay> relays) {
  return {std::make_shared<const RelayRequirements>(),
          std::make_shared<const std::vector<RoutingDomainRelay>>(std::move(relays))};
}

// Runs `f` on a runtime with the event bus stopped.
template <class F>
void on_runtime(F&& f) {
  Runtime rt{1};
  rt.block_on([&]() -> Awaitable<void> {
    auto running = f();
    co_await std::move(running);
  }());
}

TEST(RoutingDomainControllersTest, MapHoldsOneControllerOfEachClass) {
  ControllerFixture f;
  auto make = f.controllers->make_controller();
  EXPECT_EQ(make(kPI), f.controllers->routing_domain_controller(kPI));  // made once
  EXPECT_EQ(f.controllers->public_internet_controller()->routing_domain(), kPI);
  EXPECT_EQ(f.controllers->local_network_controller()->routing_domain(), kLN);
  EXPECT_TRUE(f.controllers->all_routing_domain_controllers({}).empty());
  const auto one = f.controllers->all_routing_domain_controllers({kLN});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->routing_domain(), kLN);
  EXPECT_EQ(f.controllers->all_routing_domain_controllers(RoutingDomainSet::all()).size(), 2u);
  EXPECT_EQ(f.controllers->peer_info_source_domains(kPI), RoutingDomainSet::all());
  EXPECT_EQ(f.controllers->peer_info_source_domains(kLN), RoutingDomainSet{kLN});

  // Through the routing table's initialisation.
  RoutingTableParts parts;
  parts.make_controller = f.controllers->make_controller();
  EXPECT_EQ(parts.make_controller(kLN), f.controllers->routing_domain_controller(kLN));
}

TEST(RoutingDomainControllersTest, ControllersOfAMissingDomainStopTheProgram) {
  ControllerFixture f;
  auto empty = RoutingDomainControllers::create(f.registry, {});
  auto fault_of = [](auto&& call) {
    try {
      call();
    } catch (const FatalFault& fault) {
      return fault.message();
    }
    return std::string("no fault");
  };
  EXPECT_EQ(fault_of([&] { (void)empty->routing_domain_controller(kPI); }), "routing domain not found: PublicInternet");
  EXPECT_EQ(fault_of([&] { (void)empty->peer_info_source_domains(kLN); }), "routing domain not found: LocalNetwork");
  EXPECT_EQ(fault_of([&] { (void)empty->local_network_controller(); }), "routing domain not found: LocalNetwork");
}

TEST(PeerInfoPublicationTest, FirstPublishHasNoOldInfoTheSecondChangesNothingAndWithdrawalHasNoNewOne) {
  for (RoutingDomain d : {kPI, kLN}) {
    ControllerFixture f;
    RoutingDomainController& c = f.controller(d);
    std::vector<bool> published;
    const auto events = f.posted_by([&]() -> Awaitable<void> {
      published.push_back(c.publish_peer_info());
      published.push_back(c.publish_peer_info());
      c.unpublish_peer_info();
      c.unpublish_peer_info();  // nothing published: nothing posted
      co_return;
    });
    EXPECT_EQ(published, (std::vector<bool>{true, false}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].routing_domain, d);
    EXPECT_EQ(events[0].opt_old_peer_info, nullptr);
    ASSERT_NE(events[0].opt_new_peer_info, nullptr);
    EXPECT_EQ(events[1].opt_old_peer_info, events[0].opt_new_peer_info);
    EXPECT_EQ(events[1].opt_new_peer_info, nullptr);
    EXPECT_EQ(c.get_published_peer_info(), nullptr);
    const std::string prefix = "[" + std::string(to_string(d)) + "] ";
    EXPECT_EQ(f.rtab(log::Level::Debug),
              (std::vector<std::string>{prefix + "Published new peer info: " + events[0].opt_new_peer_info->to_text(),
                                        prefix + "Unpublished peer info"}));
    // Only the public internet purges and resets the route store.
    EXPECT_EQ(f.purges.load(), d == kPI ? 1 : 0);
    EXPECT_EQ(f.resets.load(), d == kPI ? 2 : 0);
  }
}

TEST(PeerInfoPublicationTest, CandidateDifferingOnlyInTimestampsSignaturesOrRelayKindsIsNotPublished) {
  ControllerFixture f;
  RoutingDomainController& c = f.controller(kPI);
  NodeRef relay_node(f.table.rt->weak(), f.table.add(id_near_own(0, 0x10)));
  auto relay = [&](RelayKind kind) {
    RoutingDomainRelay r = RoutingDomainRelay::create(kPI, relay_node, kind);
    r.dial_info_details = {udp("198.51.99.11:5150")};
    return r;
  };
  const NodeIdGroup relay_ids = relay_node.node_ids();
  relay_node.operate_mut([&](BucketEntryInner& e) {
    e.domain_info(kPI).peer_info = std::make_shared<const PeerInfo>(kPI, relay_ids, node({}, {}, 3),
                                                                    std::vector<uint8_t>{}, std::vector<Signature>{});
  });
  f.edit(kPI, [&](RoutingDomainEditor& e) { e.set_relay_compilation(compilation_of({relay(RelayKind::Inbound)})); });
  std::vector<bool> published;
  const auto events = f.posted_by([&]() -> Awaitable<void> {
    published.push_back(c.publish_peer_info());
    f.table.clock->advance_us(5'000'000);
    relay_node.operate_mut([&](BucketEntryInner& e) {
      e.domain_info(kPI).peer_info = std::make_shared<const PeerInfo>(kPI, relay_ids, node({}, {}, 4),
                                                                      std::vector<uint8_t>{}, std::vector<Signature>{});
    });
    f.edit(kPI, [&](RoutingDomainEditor& e) { e.set_relay_compilation(compilation_of({relay(RelayKind::Outbound)})); });
    c.detail([](const RoutingDomainDetail& d) { d.clear_caches(); });
    const SharedPeerInfo rebuilt = f.controllers->get_current_peer_info(kPI);
    const SharedPeerInfo first = c.get_published_peer_info();
    EXPECT_GT(rebuilt->node_info().timestamp(), first->node_info().timestamp());
    EXPECT_NE(rebuilt->signatures(), first->signatures());
    EXPECT_EQ(rebuilt->node_info().relay_info_list().at(0).relay_kind(), RelayKind::Outbound);
    published.push_back(c.publish_peer_info());
    EXPECT_EQ(c.get_published_peer_info(), first);  // keeps its older timestamp
    // A real change is published.
    f.edit(kPI, [](RoutingDomainEditor& e) { e.add_dial_info_detail(udp("198.51.99.7:5150")); });
    published.push_back(c.publish_peer_info());
    co_return;
  });
  EXPECT_EQ(published, (std::vector<bool>{true, false, true}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(c.get_published_peer_info(), f.controllers->get_current_peer_info(kPI));
  EXPECT_EQ(events[1].opt_old_peer_info, events[0].opt_new_peer_info);
}

TEST(PeerInfoPublicationTest, NotReadyToPublishPublishesNothing) {
  ControllerFixture f;
  f.ready = false;
  std::vector<bool> published;
  const auto events = f.posted_by([&]() -> Awaitable<void> {
    published = {f.controller(kPI).publish_peer_info(), f.controller(kLN).publish_peer_info()};
    co_return;
  });
  EXPECT_EQ(published, (std::vector<bool>{false, false}));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(f.controller(kPI).get_published_peer_info(), nullptr);
  EXPECT_EQ(f.purges.load(), 0);
}

TEST(PeerInfoPublicationTest, OverlappingEntriesArePurgedAndAStoppedBusIsLogged) {
  ControllerFixture f;
  f.purge_result = 1;
  EXPECT_TRUE(f.controller(kPI).publish_peer_info());  // the event bus is not running
  const auto lines = f.rtab(log::Level::Debug);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[PublicInternet] Purged 1 entries with dial info overlapping our own");
  EXPECT_EQ(lines[2], "Failed to post event: Not started");
  EXPECT_NE(f.controller(kPI).get_published_peer_info(), nullptr);
  f.clear_log();
  f.controller(kPI).unpublish_peer_info();
  EXPECT_EQ(f.rtab(log::Level::Debug),
            (std::vector<std::string>{"[PublicInternet] Unpublished peer info", "Failed to post event: Not started"}));
}

TEST(PeerInfoPublicationTest, PublishingUnderADetailLockIsCaughtInDebugBuilds) {
  ControllerFixture f;
  RoutingDomainController& c = f.controller(kLN);
  EXPECT_DEBUG_DEATH(c.detail([&](const RoutingDomainDetail&) { c.publish_peer_info(); }), "held_by_this_thread");
  EXPECT_DEBUG_DEATH(c.detail([&](const RoutingDomainDetail&) { c.unpublish_peer_info(); }), "held_by_this_thread");
}

TEST(RoutingDomainControllerTest, HealthReadsInboundReadinessPerDomain) {
  ControllerFixture f;
  // Ready to publish, nothing published yet: only the local network counts
  // as ready inbound.
  EXPECT_FALSE(f.controller(kPI).routing_domain_health().inbound_ready);
  EXPECT_TRUE(f.controller(kLN).routing_domain_health().inbound_ready);
  EXPECT_TRUE(f.controller(kPI).routing_domain_health().outbound_ready);
  f.controller(kPI).publish_peer_info();
  EXPECT_TRUE(f.controller(kPI).routing_domain_health().inbound_ready);
}

TEST(RoutingDomainControllerTest, StartupPublishesAndShutdownWithdraws) {
  ControllerFixture f;
  for (RoutingDomain d : {kPI, kLN}) {
    RoutingDomainController& c = f.controller(d);
    on_runtime([&]() -> Awaitable<void> {
      auto starting = c.startup();
      auto started = co_await std::move(starting);
      EXPECT_TRUE(started);
      EXPECT_NE(c.get_published_peer_info(), nullptr);
      auto stopping = c.shutdown();
      co_await std::move(stopping);
      EXPECT_EQ(c.get_published_peer_info(), nullptr);
    });
  }
}

TEST(RoutingDomainControllerTest, StopTasksStopsEveryTaskAndWarnsOfAFailedStop) {
  auto failing = [](StopToken stop, Timestamp, Timestamp) -> Awaitable<Result<void, ErrorReport>> {
    co_await stop.wait();
    co_return err(ErrorReport("relay walk cut short"));
  };
  ControllerFixture f([&](RoutingDomainControllerHooks& hooks) { hooks.relay_management = failing; });
  auto pi = f.controllers->public_internet_controller();
  on_runtime([&]() -> Awaitable<void> {
    auto ticking = pi->relay_management_task().tick();
    auto ticked = co_await std::move(ticking);
    EXPECT_TRUE(ticked);
    f.clear_log();
    auto stopping = pi->stop_tasks();
    co_await std::move(stopping);
  });
  EXPECT_EQ(f.rtab(log::Level::Debug), (std::vector<std::string>{
                                           "stopping PublicInternet bootstrap task",
                                           "stopping PublicInternet peer minimum refresh task",
                                           "stopping PublicInternet closest peers refresh task",
                                           "stopping PublicInternet ping_validator tasks",
                                           "stopping PublicInternet relay management task",
                                           "stopping PublicInternet private route management task",
                                       }));
  EXPECT_EQ(f.rtab(log::Level::Warn),
            std::vector<std::string>{"relay_management_task not stopped: relay walk cut short"});
  EXPECT_FALSE(pi->relay_management_task().is_running());
  EXPECT_FALSE(pi->private_route_management_task().is_running());

  f.clear_log();
  auto ln = f.controllers->local_network_controller();
  on_runtime([&]() -> Awaitable<void> {
    auto stopping = ln->stop_tasks();
    co_await std::move(stopping);
  });
  EXPECT_EQ(f.rtab(log::Level::Debug), std::vector<std::string>{"stopping LocalNetwork ping_validator tasks"});
  EXPECT_TRUE(f.rtab(log::Level::Warn).empty());
}

TEST(RecentPeersTest, SixtyFifthPeerEvictsTheLeastRecentlyTouchedOne) {
  ControllerFixture f;
  const RoutingTable& rt = *f.table.rt;
  auto flow = [](uint16_t port) {
    return Flow{PeerAddress{ProtocolType::UDP, sa("198.51.99.7:" + std::to_string(port))}, {}};
  };
  auto ids = [&] {
    return rt.with_recent_peers([](const RecentPeers& p) {
      std::vector<NodeId> out;
      for (const auto& [id, entry] : p.snapshot()) out.push_back(id);
      return out;
    });
  };
  for (uint8_t i = 0; i < 64; ++i) rt.touch_recent_peer(node_id(i), flow(i));
  rt.touch_recent_peer(node_id(0), flow(1000));  // saves the oldest
  rt.touch_recent_peer(node_id(64), flow(64));
  auto now = ids();
  ASSERT_EQ(now.size(), 64u);
  EXPECT_EQ(now.front(), node_id(2));  // node 1 went instead of node 0
  EXPECT_EQ(std::count(now.begin(), now.end(), node_id(1)), 0);
  EXPECT_EQ(now.back(), node_id(64));
  EXPECT_EQ(rt.with_recent_peers([](const RecentPeers& p) { return p.snapshot()[62].second.last_connection; }),
            flow(1000));
  rt.touch_recent_peer(node_id(65), flow(65));
  now = ids();
  EXPECT_EQ(now.size(), 64u);
  EXPECT_EQ(std::count(now.begin(), now.end(), node_id(2)), 0);
}

}  // namespace
}  // namespace lumerk::testing::controller_test
