// Holds on stream connections through the connection manager, over real
// loopback connections.
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/connections/connection_ref_scope.h"
#include "lumerk_core/network_manager/connections/tests/manager_fixture.h"

namespace lumerk::testing::connection_ref_scope_test {
namespace {

std::size_t ref_count_of(ConnectionManager& cm, NetworkConnectionId id) {
  std::size_t count = 0;
  cm.connection_table().for_each_connection([&](NetworkConnection& c) {
    if (c.connection_id() == id) count = c.ref_count();
  });
  return count;
}

// A held connection is not evicted from a full table; once the scope goes,
// it is.
TEST(ConnectionRefScopeTest, HoldsTheConnectionInUseUntilDropped) {
  Runtime rt(4);
  ManagerFixture f(1);
  auto body = [&]() -> Awaitable<void> {
    EXPECT_FALSE(f.cm->try_connection_ref_scope(1).has_value());  // not started
    EXPECT_TRUE(f.cm->startup());
    TestListener one(current_executor(), "127.0.1.1");
    TestListener two(current_executor(), "127.0.1.2");
    ConnectionHandle first = co_await f.connected(one.dial_info());
    const NetworkConnectionId id = first.connection_id();

    EXPECT_FALSE(f.cm->try_connection_ref_scope(id + 100).has_value());
    std::optional<ConnectionRefScope> scope = f.cm->try_connection_ref_scope(id);
    EXPECT_TRUE(scope.has_value());
    if (!scope) {
      co_await f.stop();
      co_await one.stop();
      co_await two.stop();
      co_return;
    }
    EXPECT_EQ(scope->connection_id(), id);
    EXPECT_EQ(ref_count_of(*f.cm, id), 1u);
    {
      // A moved scope still counts once.
      ConnectionRefScope moved = std::move(*scope);
      scope.reset();
      EXPECT_EQ(ref_count_of(*f.cm, id), 1u);
      auto refused = co_await f.connect(two.dial_info());
      EXPECT_EQ(no_connection_text(refused), "connection table is full");
    }
    EXPECT_EQ(ref_count_of(*f.cm, id), 0u);
    ConnectionHandle second = co_await f.connected(two.dial_info());
    EXPECT_NE(second.connection_id(), id);
    auto evicted = [&] { return first.is_dead(); };
    CO_EXPECT_TRUE(eventually(evicted));

    co_await f.stop();
    EXPECT_FALSE(f.cm->try_connection_ref_scope(second.connection_id()).has_value());
    co_await one.stop();
    co_await two.stop();
  };
  rt.block_on(body());
}

}  // namespace
}  // namespace lumerk::testing::connection_ref_scope_test
