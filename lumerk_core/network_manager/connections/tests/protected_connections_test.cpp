// Protection of relay connections: the drop window, the flap penalty, the
// rebuilds, and what a finished connection sets off.
#include <gtest/gtest.h>

#include <algorithm>

#include "lumerk_core/network_manager/connections/tests/manager_fixture.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::testing::protected_connections_test {
namespace {

constexpr uint64_t kSecond = 1'000'000;

std::vector<std::string> net_debug(const log::CaptureSink& sink, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(log::Level::Debug, "net"))
    if (r.message.starts_with(prefix)) out.push_back(r.message);
  return out;
}

TEST(ProtectedDropWindowTest, ThirdDropInsideTenSecondsStopsReconnecting) {
  struct Step {
    Timestamp at;
    bool reconnect;
    uint64_t count;
  };
  // The entry was created at t0; drops at 0, 3, 6 and 7 s, then on the edge
  // of the window that restarted at 6 s.
  const Timestamp t0 = 100 * kSecond;
  const std::vector<Step> steps = {
      {t0, true, 1},
      {t0 + 3 * kSecond, true, 2},
      {t0 + 6 * kSecond, false, 3},
      {t0 + 7 * kSecond, true, 1},
      {t0 + 16 * kSecond - 1, true, 2},  // one microsecond inside the window
      {t0 + 17 * kSecond, true, 1},      // ten seconds after 7 s: a new window
  };
  ProtectedAddressEntry entry{test_node("relay"), t0, 0};
  for (const Step& s : steps) {
    const ProtectedDropVerdict v = count_protected_drop(entry, s.at);
    EXPECT_EQ(v.reconnect, s.reconnect) << s.at - t0;
    EXPECT_EQ(v.count, s.count) << s.at - t0;
  }
}

TEST(ProtectedFlapTest, PenaltySequenceOfDropsOneSecondApart) {
  FlapDetector detector(kProtectedFlapThreshold, kProtectedFlapHalfLifeUs);
  const std::vector<double> expected = {1.0, 1.989, 2.966, 3.932, 4.886, 5.830};
  std::vector<bool> entered;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    entered.push_back(detector.record_event((10 + i) * kSecond));
    EXPECT_NEAR(detector.penalty(), expected[i], 0.001) << i;
  }
  EXPECT_EQ(entered, (std::vector<bool>{false, false, false, false, true, false}));

  // Drops every 30 s never flap: the penalty tends to about 3.414.
  FlapDetector slow(kProtectedFlapThreshold, kProtectedFlapHalfLifeUs);
  bool flapped = false;
  for (int i = 1; i <= 50; ++i) flapped = slow.record_event(static_cast<Timestamp>(i) * 30 * kSecond) || flapped;
  EXPECT_FALSE(flapped);
  EXPECT_NEAR(slow.penalty(), 3.414, 0.01);
}

// Makes `listener` the only relay of the domain, an entry of the table
// named after the domain; returns its node.
std::shared_ptr<NodeRef> make_relay(ManagerFixture& f, const TestListener& listener,
                                    RoutingDomain domain = RoutingDomain::PublicInternet) {
  auto node = f.routing->node(domain == RoutingDomain::PublicInternet ? "public relay" : "local relay");
  std::vector<RelayDialInfos> relays;
  relays.push_back(RelayDialInfos{*node, std::vector<DialInfo>(1, listener.dial_info())});
  f.routing->set_relays(domain, std::move(relays));
  return node;
}

TEST(ProtectedConnectionsTest, DropsAtZeroThreeAndSixSecondsReconnectTwiceThenRecordAFailedSend) {
  ScopedManualClock clock;
  log::ScopedCapture logs;
  Runtime rt(4);
  ManagerFixture f;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    TestListener listener(current_executor());
    auto relay = make_relay(f, listener);
    f.cm->protect_relay_connections();
    (void)co_await f.connected(listener.dial_info());
    for (std::size_t drop = 1; drop <= 3; ++drop) {
      auto accepted = [&] { return listener.accepted() == drop; };
      CO_EXPECT_TRUE(eventually(accepted));
      listener.drop_accepted();
      // A drop that reconnects brings up connection drop + 1.
      const int connects = static_cast<int>(drop < 3 ? drop + 1 : drop);
      const std::size_t live = drop < 3 ? 1 : 0;
      auto counted = [&] {
        return f.net->connects == connects && protected_drop_count(*relay) == drop &&
               f.cm->connection_table().connection_count() == live;
      };
      CO_EXPECT_TRUE(eventually(counted));
      clock->advance_us(3 * kSecond);
    }
    co_await real_sleep(50);
    EXPECT_EQ(f.net->connects, 3);
    EXPECT_EQ(failed_send_count(*relay, ProtocolType::TCP, AddressType::IPV4), 1u);
    co_await f.stop();
    co_await listener.stop();
  };
  rt.block_on(body());
  auto drops = net_debug(logs.sink(), "== Protected connection dropped (count=");
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_TRUE(drops[0].starts_with("== Protected connection dropped (count=1, lifetime="));
  EXPECT_TRUE(drops[2].starts_with("== Protected connection dropped (count=3, lifetime="));
  EXPECT_EQ(net_debug(logs.sink(), "Reconnection successful to tcp|127.0.0.1:").size(), 2u);
}

TEST(ProtectedConnectionsTest, RebuildsProtectAndUnprotectExistingConnectionsOnEvents) {
  log::ScopedCapture logs;
  Runtime rt(2);
  ManagerFixture f(32, /*with_bus=*/true);
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.bus->startup());
    EXPECT_TRUE(f.cm->startup());
    TestListener listener(current_executor());
    ConnectionHandle h = co_await f.connected(listener.dial_info());
    auto is_protected = [&] {
      bool p = false;
      f.cm->connection_table().for_each_connection([&](NetworkConnection& c) { p = c.is_protected(); });
      return p;
    };
    // The rebuild's log lines come last.
    auto protected_logged = [&] {
      return net_debug(logs.sink(), "== Protecting existing connection: 0 -> ").size() == 1;
    };
    auto unprotected_logged = [&] { return net_debug(logs.sink(), "== Unprotecting connection: 0 -> ").size() == 1; };
    make_relay(f, listener);
    EXPECT_TRUE(f.bus->post(RoutingDomainCommitEvent{}).has_value());
    CO_EXPECT_TRUE(eventually(protected_logged));
    EXPECT_TRUE(is_protected());

    // The same relays again: nothing changes, nothing is logged.
    const auto lines = logs->records().size();
    f.cm->protect_relay_connections();
    EXPECT_EQ(logs->records().size(), lines);

    f.routing->set_relays(RoutingDomain::PublicInternet, std::vector<RelayDialInfos>());
    EXPECT_TRUE(f.bus->post(RouteAllocationEvent{}).has_value());
    CO_EXPECT_TRUE(eventually(unprotected_logged));
    EXPECT_FALSE(is_protected());
    EXPECT_FALSE(h.is_dead());  // unprotected, not closed
    EXPECT_TRUE(f.cm->protected_addresses().empty());
    co_await f.stop();
    co_await listener.stop();
  };
  rt.block_on(body());
}

TEST(ProtectedConnectionsTest, PublicInternetRelayWinsASharedAddress) {
  Runtime rt(2);
  ManagerFixture f;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    TestListener listener(current_executor());
    make_relay(f, listener, RoutingDomain::LocalNetwork);
    auto pub = make_relay(f, listener, RoutingDomain::PublicInternet);
    f.cm->protect_relay_connections();
    auto map = f.cm->protected_addresses();
    EXPECT_EQ(map.size(), 1u);
    if (!map.empty()) EXPECT_TRUE(map.begin()->second.node_ref->same_entry(*pub));
    co_await f.stop();
    co_await listener.stop();
  };
  rt.block_on(body());
}

TEST(ProtectedConnectionsTest, OfflineDropsReconnectButAreNotRecorded) {
  Runtime rt(2);
  ManagerFixture f;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    TestListener listener(current_executor());
    auto relay = make_relay(f, listener);
    f.cm->protect_relay_connections();
    (void)co_await f.connected(listener.dial_info());
    f.offline = true;
    auto accepted = [&] { return listener.accepted() == 1; };
    CO_EXPECT_TRUE(eventually(accepted));
    listener.drop_accepted();
    auto reconnected = [&] { return f.net->connects == 2; };
    CO_EXPECT_TRUE(eventually(reconnected));
    EXPECT_EQ(protected_drop_count(*relay), 0u);
    EXPECT_EQ(f.cm->flap_detector().penalty(), 0.0);
    co_await f.stop();
    co_await listener.stop();
  };
  rt.block_on(body());
}

TEST(ProtectedConnectionsTest, EmptyTableAsksForDialInfoConfirmationOnEveryReport) {
  log::ScopedCapture logs;
  Runtime rt(2);
  ManagerFixture f;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    TestListener listener(current_executor());
    (void)co_await f.connected(listener.dial_info());
    auto accepted = [&] { return listener.accepted() == 1; };
    CO_EXPECT_TRUE(eventually(accepted));
    listener.drop_accepted();
    auto confirmed = [&] { return f.net->confirm_requests == 1; };
    CO_EXPECT_TRUE(eventually(confirmed));
    f.cm->report_connection_finished(12345);  // not in the table
    EXPECT_EQ(f.net->confirm_requests, 2);
    co_await f.stop();
    co_await listener.stop();
  };
  rt.block_on(body());
  EXPECT_EQ(net_debug(logs.sink(), "Connection table is empty, triggering dial info confirmation").size(), 2u);
}

std::vector<Flow> interface_change_flows() {
  return {
      tcp_flow("192.0.2.1:1000", "10.0.0.1:5150"),   // its address is gone
      tcp_flow("192.0.2.2:1000", "10.0.0.2:5150"),   // still there
      tcp_flow("192.0.2.3:1000", "127.0.0.1:5150"),  // loopback
      tcp_flow("192.0.2.4:1000", "0.0.0.0:5150"),    // unspecified
      tcp_flow("192.0.2.5:1000"),                    // unknown
  };
}

std::set<Address> remaining_addresses() { return {*Address::parse("10.0.0.2")}; }

TEST(ProtectedConnectionsTest, InterfaceChangeClosesOnlyConnectionsOnVanishedAddresses) {
  log::ScopedCapture logs;
  Runtime rt(2);
  ManagerFixture f;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    const std::vector<Flow> flows = interface_change_flows();
    std::vector<asio::ip::tcp::socket> peers;
    for (const Flow& flow : flows) {
      auto pair = loopback_pair(current_executor());
      peers.push_back(std::move(pair.theirs));
      auto lock_op = f.cm->address_lock_table().lock_tag(flow.remote.socket_address);
      AddressLockGuard guard = co_await std::move(lock_op);
      auto conn = framed_connection(f.registry, flow, ConnectionDirection::In, std::move(pair.ours));
      co_await f.cm->accept_inbound_connection(std::move(conn), std::move(guard));
    }
    auto all_in = [&] { return f.cm->connection_table().connection_count() == 5; };
    CO_EXPECT_TRUE(eventually(all_in));
    f.cm->report_local_address_change(remaining_addresses());
    EXPECT_EQ(f.cm->connection_table().connection_count(), 4u);
    EXPECT_FALSE(f.cm->get_connection_by_flow(flows[0]).has_value());
    co_await f.stop();
  };
  rt.block_on(body());
  EXPECT_EQ(net_debug(logs.sink(), "closing 1 dead connections after interface change").size(), 1u);
}

}  // namespace
}  // namespace lumerk::testing::protected_connections_test
