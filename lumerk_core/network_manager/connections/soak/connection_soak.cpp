// Soak: for a minute, 500 connection slots are opened and closed in random
// order, inbound and outbound, with the table at its limit, so that
// registration, eviction, remote drops and reaping run against each other.
// At the end nothing may be left behind: no connection, no address-filter
// admission, no address lock, no processing task.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "lumerk_core/network_manager/connections/tests/manager_fixture.h"

namespace lumerk::testing {
namespace {

constexpr int kSlots = 500;
constexpr int kListeners = 40;  // outbound slots dial these
constexpr uint32_t kTableLimit = 64;
constexpr auto kDuration = std::chrono::seconds(60);

struct Slot {
  bool open = false;
  std::optional<asio::ip::tcp::socket> peer;  // inbound slots: the remote end
  std::optional<ConnectionHandle> handle;
};

Flow inbound_flow(int slot) {
  return tcp_flow(fmt::format("10.{}.{}.1:5150", slot / 250, slot % 250), "127.0.0.1:5150");
}

TEST(ConnectionSoak, FiveHundredConnectionsOpenAndCloseForAMinuteAtTheLimit) {
  Runtime rt(4);
  ManagerFixture f(kTableLimit);
  auto body = [&]() -> Awaitable<bool> {
    EXPECT_TRUE(f.cm->startup());
    std::vector<std::unique_ptr<TestListener>> listeners;
    for (int i = 0; i < kListeners; ++i)
      listeners.push_back(std::make_unique<TestListener>(current_executor(), fmt::format("127.0.4.{}", i + 1)));
    std::vector<Slot> slots(kSlots);
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> pick(0, kSlots - 1);
    uint64_t opened = 0, closed = 0, refused = 0;
    std::size_t most = 0;

    const auto end = std::chrono::steady_clock::now() + kDuration;
    while (std::chrono::steady_clock::now() < end) {
      const int i = pick(rng);
      Slot& s = slots[i];
      if (s.open) {
        if (s.peer) {
          error_code ignored;
          s.peer->close(ignored);  // the remote drops it
          s.peer.reset();
        } else if (i < kListeners) {
          listeners[i]->drop_accepted();
        }
        s.handle.reset();
        s.open = false;
        ++closed;
      } else if (i < kListeners) {
        auto r = co_await f.connect(listeners[i]->dial_info());
        if (r && r->is_value()) {
          s.handle = std::move(*r).value();
          s.open = true;
          ++opened;
        } else {
          ++refused;
        }
      } else {
        auto pair = loopback_pair(current_executor());
        const Flow flow = inbound_flow(i);
        auto lock_op = f.cm->address_lock_table().lock_tag(flow.remote.socket_address);
        AddressLockGuard guard = co_await std::move(lock_op);
        co_await f.cm->accept_inbound_connection(
            framed_connection(f.registry, flow, ConnectionDirection::In, std::move(pair.ours)), std::move(guard));
        s.peer.emplace(std::move(pair.theirs));
        s.open = true;
        ++opened;
      }
      most = std::max(most, f.cm->connection_table().connection_count());
      co_await real_sleep(1);  // about a thousand steps a second at most
    }

    // Close everything from the remote side and wait for the reaping.
    for (auto& s : slots)
      if (s.peer) s.peer->close();
    for (auto& l : listeners) l->drop_accepted();
    bool ok = co_await eventually([&] { return f.cm->connection_table().connection_count() == 0; }, 20000);
    ok = ok && co_await eventually([&] { return NetworkConnection::running_task_count() == 0; }, 20000);
    EXPECT_TRUE(ok) << "left: " << f.cm->connection_table().connection_count() << " connections, "
                    << NetworkConnection::running_task_count() << " tasks";
    for (int i = 0; i < kSlots; ++i) {
      const Address ip = i < kListeners ? listeners[i]->address().address
                                        : inbound_flow(i).remote.socket_address.address;
      EXPECT_EQ(filter_count(*f.filter, ip), 0u) << i;
    }
    EXPECT_TRUE(f.cm->address_lock_table().is_empty());
    EXPECT_EQ(most, kTableLimit);
    EXPECT_GT(opened, 1000u);
    std::cout << "opened " << opened << " closed " << closed << " refused " << refused << "\n";

    co_await f.stop();
    for (auto& l : listeners) co_await l->stop();
    co_return ok;
  };
  EXPECT_TRUE(rt.block_on(body()));
  EXPECT_EQ(NetworkConnection::running_task_count(), 0u);
}

}  // namespace
}  // namespace lumerk::testing
