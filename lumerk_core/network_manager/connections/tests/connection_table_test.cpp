// The connection table with real connections (loopback sockets behind
// chosen flows) and a real address filter.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "lumerk_core/network_manager/connections/tests/connection_host_double.h"
#include "lumerk_core/network_manager/connections/tests/manager_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::testing::connection_table_test {
namespace {

struct TableFixture {
  explicit TableFixture(uint32_t max = 32) : table(max, filter) {}

  NetworkConnectionPtr make(Flow flow, std::optional<NetworkConnectionId> id = std::nullopt) {
    auto pair = loopback_pair(current_executor());
    peers.push_back(std::move(pair.theirs));
    return NetworkConnection::create(
        host, StopToken{}, framed_connection(nullptr, std::move(flow), ConnectionDirection::Out, std::move(pair.ours)),
        id.value_or(next_id++), std::nullopt);
  }
  // Adds a connection that must be taken without eviction.
  NetworkConnectionId add(Flow flow) {
    auto c = make(std::move(flow));
    const NetworkConnectionId id = c->connection_id();
    auto r = table.add_connection(std::move(c));
    EXPECT_TRUE(r && !*r);
    return id;
  }
  void protect(NetworkConnectionId id) {
    table.for_each_connection([&](NetworkConnection& c) {
      if (c.connection_id() == id) c.protect(test_node("relay"));
    });
  }
  void ref_all(ConnectionRefKind kind, std::optional<NetworkConnectionId> except = std::nullopt) {
    for (NetworkConnectionId id = 0; id < next_id; ++id)
      if (id != except) table.ref_connection_by_id(id, kind);
  }
  static Awaitable<void> close(NetworkConnectionPtr c) {
    c->close();
    if (auto p = c->take_processor()) co_await p->join();
  }

  std::shared_ptr<AddressFilter> filter = make_test_address_filter();
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  ConnectionTable table;
  std::vector<asio::ip::tcp::socket> peers;
  NetworkConnectionId next_id = 0;
};

Flow remote_n(int n, std::string_view local = "10.0.0.1:40000") {
  return tcp_flow(fmt::format("192.0.2.{}:5150", n), local);
}

Address ip_of(const Flow& f) { return f.remote.socket_address.address; }

TEST(ConnectionTableTest, PriorityFlowsKeepAQuarterOfTheLimitMostRecentlyUsedFirst) {
  ConnectionTable table(32, make_test_address_filter());
  for (int i = 0; i < 8; ++i) table.add_priority_flow(remote_n(i));
  table.add_priority_flow(remote_n(0));  // touched: 1 is now the oldest
  table.add_priority_flow(remote_n(8));
  EXPECT_EQ(table.priority_flow_count(), 8u);
  EXPECT_FALSE(table.is_priority_flow(remote_n(1)));
  EXPECT_TRUE(table.is_priority_flow(remote_n(0)));
  EXPECT_TRUE(table.is_priority_flow(remote_n(8)));
}

TEST(ConnectionTableTest, FullTableOfNeededConnectionsRefusesWithTheFilterUnchanged) {
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    TableFixture t;
    // Each connection on a priority flow (the set holds 8), referenced or
    // protected.
    for (int i = 0; i < 32; ++i) {
      const NetworkConnectionId id = t.add(remote_n(i));
      if (i < 8)
        t.table.add_priority_flow(remote_n(i));
      else if (i % 2 == 0)
        t.table.ref_connection_by_id(id, ConnectionRefKind::AddRef);
      else
        t.protect(id);
    }
    const Address ip = ip_of(remote_n(33));
    const std::size_t before = filter_count(*t.filter, ip);
    auto r = t.table.add_connection(t.make(remote_n(33)));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind, ConnectionTableAddError::Kind::TableFull);
      co_await TableFixture::close(std::move(r.error().connection));
    }
    EXPECT_EQ(filter_count(*t.filter, ip), before);
    EXPECT_EQ(t.table.connection_count(), 32u);
    for (int i = 8; i < 32; i += 2)
      t.table.ref_connection_by_id(static_cast<NetworkConnectionId>(i), ConnectionRefKind::RemoveRef);
    co_await t.table.join();
  };
  rt.block_on(body());
}

TEST(ConnectionTableTest, EvictsTheOldestEvictableAndTouchingMovesTheCandidate) {
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    TableFixture t;
    for (int i = 0; i < 32; ++i) t.add(remote_n(i));
    t.table.touch_connection_by_id(0);  // 1 is now the oldest
    auto r = t.table.add_connection(t.make(remote_n(40)));
    EXPECT_TRUE(r && *r && (**r)->connection_id() == 1);
    EXPECT_EQ(filter_count(*t.filter, ip_of(remote_n(1))), 0u);
    EXPECT_EQ(filter_count(*t.filter, ip_of(remote_n(40))), 1u);
    if (r && *r) co_await TableFixture::close(std::move(**r));

    // Only the most recently used one (id 32, added last) is free: exactly
    // that one goes.
    t.ref_all(ConnectionRefKind::AddRef, 32);
    auto r2 = t.table.add_connection(t.make(remote_n(41)));
    EXPECT_TRUE(r2 && *r2 && (**r2)->connection_id() == 32);
    EXPECT_EQ(t.table.connection_count(), 32u);
    if (r2 && *r2) co_await TableFixture::close(std::move(**r2));
    t.ref_all(ConnectionRefKind::RemoveRef, 32);
    co_await t.table.join();
  };
  rt.block_on(body());
}

TEST(ConnectionTableTest, DuplicateFlowOrIdIsRefusedAndOnlyTheIdIsLogged) {
  log::ScopedCapture logs;
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    TableFixture t;
    t.add(remote_n(1));
    auto same_flow = t.table.add_connection(t.make(remote_n(1)));
    EXPECT_TRUE(!same_flow && same_flow.error().kind == ConnectionTableAddError::Kind::AlreadyExists);
    EXPECT_TRUE(logs->matching(log::Level::Error, "net").empty());
    auto same_id = t.table.add_connection(t.make(remote_n(2), 0));
    EXPECT_TRUE(!same_id && same_id.error().kind == ConnectionTableAddError::Kind::AlreadyExists);
    EXPECT_EQ(filter_count(*t.filter, ip_of(remote_n(2))), 0u);
    if (!same_flow) co_await TableFixture::close(std::move(same_flow.error().connection));
    if (!same_id) co_await TableFixture::close(std::move(same_id.error().connection));
    co_await t.table.join();
  };
  rt.block_on(body());
  auto errors = logs->matching(log::Level::Error, "net");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].message.starts_with("duplicate connection id: NetworkConnection {"));
}

struct BestCase {
  std::optional<uint16_t> preferred;
  NetworkConnectionId chosen;
};
// The older connection (id 0) has local port 40000, the newer (id 1) 40001.
std::vector<BestCase> best_cases() { return {{40000, 0}, {std::nullopt, 1}, {40002, 1}, {40001, 1}}; }

TEST(ConnectionTableTest, BestConnectionByRemoteFollowsThePreferredLocalPort) {
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    TableFixture t;
    const SocketAddress remote = sa("192.0.2.7:5150");
    t.add(tcp_flow("192.0.2.7:5150", "10.0.0.1:40000"));
    // A WS connection to the same address shares the remote key.
    const NetworkConnectionId newer = t.add(tcp_flow("192.0.2.7:5150", "10.0.0.1:40001", ProtocolType::WS));
    for (const BestCase& c : best_cases()) {
      auto h = t.table.get_best_connection_by_remote(LowLevelProtocolType::TCP, remote, c.preferred);
      EXPECT_TRUE(h && h->connection_id() == c.chosen) << (c.preferred ? *c.preferred : 0);
    }
    // UDP has no connections, whatever is open to the address.
    EXPECT_FALSE(t.table.get_connection_by_flow(tcp_flow("192.0.2.7:5150", "10.0.0.1:40000", ProtocolType::UDP)));
    EXPECT_FALSE(t.table.get_best_connection_by_remote(LowLevelProtocolType::UDP, remote, std::nullopt));

    // A dead connection is never chosen; a single live one is, whatever its port.
    auto removed = t.table.remove_connection_by_id(newer);
    auto dead = t.make(tcp_flow("192.0.2.7:5150", "10.0.0.1:40009"));
    dead->close();
    EXPECT_TRUE(t.table.add_connection(std::move(dead)).has_value());
    auto h = t.table.get_best_connection_by_remote(LowLevelProtocolType::TCP, remote, 40009);
    EXPECT_TRUE(h && h->connection_id() == 0);
    if (removed) co_await TableFixture::close(std::move(*removed));
    co_await t.table.join();
  };
  rt.block_on(body());
}

std::set<Address> kept_addresses() { return {*Address::parse("10.0.0.5")}; }

TEST(ConnectionTableTest, ListsConnectionsOnVanishedLocalAddressesOldestFirst) {
  Runtime rt(2);
  auto body = [&]() -> Awaitable<std::pair<std::vector<NetworkConnectionId>, std::vector<NetworkConnectionId>>> {
    TableFixture t;
    t.add(remote_n(1, "10.0.0.1:1"));
    t.add(remote_n(2, "127.0.0.1:1"));
    t.add(remote_n(3, "0.0.0.0:1"));
    t.add(remote_n(4, "[::1]:1"));
    t.add(remote_n(5, "10.0.0.5:1"));
    t.add(tcp_flow("192.0.2.6:5150"));
    t.add(remote_n(7, "10.0.0.7:1"));
    auto kept = t.table.connection_ids_not_on_local_addresses(kept_addresses());
    auto all = t.table.connection_ids_not_on_local_addresses(std::set<Address>());
    co_await t.table.join();
    co_return std::pair(kept, all);
  };
  auto [kept, all] = rt.block_on(body());
  EXPECT_EQ(kept, (std::vector<NetworkConnectionId>{0, 6}));
  EXPECT_EQ(all, (std::vector<NetworkConnectionId>{0, 4, 6}));
}

TEST(ConnectionTableTest, JoinEmptiesTheTableButKeepsPriorityFlows) {
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    TableFixture t;
    const NetworkConnectionId a = t.add(remote_n(1));
    t.add(remote_n(2));
    t.table.add_priority_flow(remote_n(2));
    t.table.add_priority_flow(remote_n(1));
    // Removing a connection on a priority flow takes the flow out too.
    auto removed = t.table.remove_connection_by_id(a);
    EXPECT_TRUE(removed.has_value());
    EXPECT_FALSE(t.table.is_priority_flow(remote_n(1)));
    EXPECT_FALSE(t.table.ref_connection_by_id(a, ConnectionRefKind::AddRef));
    if (removed) co_await TableFixture::close(std::move(*removed));

    co_await t.table.join();
    EXPECT_EQ(t.table.connection_count(), 0u);
    EXPECT_TRUE(t.table.is_priority_flow(remote_n(2)));
    t.add(remote_n(3));
    EXPECT_EQ(t.table.connection_count(), 1u);
    co_await t.table.join();
  };
  rt.block_on(body());
}

}  // namespace
}  // namespace lumerk::testing::connection_table_test
