// A lone connection's processing task on a real loopback socket, under a
// manual clock (each test is its own process).
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "lumerk_core/network_manager/connections/tests/connection_host_double.h"
#include "lumerk_core/network_manager/connections/tests/connection_test_support.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::testing::network_connection_test {
namespace {

constexpr uint64_t kMs = 1000;
constexpr uint64_t kSecond = 1'000'000;
// How long to let real time pass when checking that nothing happens.
constexpr uint32_t kQuietMs = 60;

// One connection whose peer is a plain socket the test drives.
struct Fixture {
  explicit Fixture(ConnectionDirection direction = ConnectionDirection::In) {
    auto pair = loopback_pair(current_executor());
    peer = std::make_unique<asio::ip::tcp::socket>(std::move(pair.theirs));
    connection = NetworkConnection::create(
        host, StopToken{}, framed_connection(nullptr, flow, direction, std::move(pair.ours)), 7, std::nullopt);
  }
  bool finished() const { return !host->finished().empty(); }
  bool received(std::size_t n) const { return host->received().size() == n; }
  // Closes the connection (when still open) and waits for its task.
  Awaitable<void> end() {
    connection->close();
    if (auto p = connection->take_processor()) co_await p->join();
    peer->close();
  }

  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  Flow flow = tcp_flow("192.0.2.7:5150", "10.0.0.1:40000");
  std::unique_ptr<asio::ip::tcp::socket> peer;
  NetworkConnectionPtr connection;
};

bool any_starts_with(const std::vector<log::Record>& records, std::string_view prefix) {
  return std::any_of(records.begin(), records.end(),
                     [&](const log::Record& r) { return r.message.starts_with(prefix); });
}

TEST(NetworkConnectionTest, IdleConnectionEndsExactlyAtTheInactivityTimeout) {
  ScopedManualClock clock;
  log::ScopedCapture logs;
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    Fixture f;
    auto finished = [&] { return f.finished(); };
    clock->advance_us(59'999 * kMs);
    co_await real_sleep(kQuietMs);
    EXPECT_FALSE(f.finished());
    EXPECT_FALSE(f.connection->is_dead());
    clock->advance_us(1 * kMs);
    CO_EXPECT_TRUE(eventually(finished));
    EXPECT_EQ(f.host->finished().size(), 1u);
    EXPECT_TRUE(f.connection->is_dead());
    co_await f.end();
  };
  rt.block_on(body());
  EXPECT_TRUE(any_starts_with(logs->matching(log::Level::Trace, "net"), "Connection inactivity timeout on Flow"));
}

TEST(NetworkConnectionTest, ProtectedConnectionNeverTimesOutUntilUnprotected) {
  ScopedManualClock clock;
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    Fixture f;
    auto finished = [&] { return f.finished(); };
    f.connection->protect(test_node("relay"));
    for (int i = 0; i < 10; ++i) {  // ten minutes, a minute at a time
      clock->advance_us(60 * kSecond);
      co_await real_sleep(10);
    }
    EXPECT_FALSE(f.finished());
    f.connection->unprotect();
    // It ends at the timer's next wake-up, at most one period later.
    clock->advance_us(60 * kSecond);
    CO_EXPECT_TRUE(eventually(finished));
    co_await f.end();
  };
  rt.block_on(body());
}

TEST(NetworkConnectionTest, ReceivingResetsTheTimerAndSendingDoesNot) {
  ScopedManualClock clock;
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    Fixture f;
    auto finished = [&] { return f.finished(); };
    auto processed = [&] { return f.received(1) && f.host->touches == 1; };
    // A message received at 30 s keeps the connection until 90 s.
    clock->advance_us(30 * kSecond);
    co_await write_frame(*f.peer, bytes("\x01\x02\x03"));
    CO_EXPECT_TRUE(eventually(processed));
    clock->advance_us(59'999 * kMs);
    co_await real_sleep(kQuietMs);
    EXPECT_FALSE(f.finished());

    // Only sending from now on: it ends 60 s after the last receive.
    EXPECT_TRUE(f.connection->handle().send(bytes("\x09\x09")).is_sent());
    auto echoed = co_await read_frame(*f.peer);
    EXPECT_EQ(echoed, bytes("\x09\x09"));
    clock->advance_us(1 * kMs);
    CO_EXPECT_TRUE(eventually(finished));
    const auto stats = f.connection->stats();
    EXPECT_TRUE(stats.last_message_sent_time.has_value());
    EXPECT_TRUE(stats.last_message_recv_time.has_value());
    co_await f.end();
  };
  rt.block_on(body());
}

// The timer reads one monotonic clock for the last activity and for now: a
// wall clock set back an hour neither ends the connection at once nor keeps
// it open for that hour.
TEST(NetworkConnectionTest, WallClockSetBackDoesNotEndOrProlongAnIdleConnection) {
  ScopedManualClock clock;
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    Fixture f;
    auto finished = [&] { return f.finished(); };
    auto processed = [&] { return f.received(1) && f.host->touches == 1; };
    clock->advance_us(10 * kSecond);
    clock->set_wall_us(clock->wall_us() - static_cast<int64_t>(3600 * kSecond));
    co_await write_frame(*f.peer, bytes("\x04"));
    CO_EXPECT_TRUE(eventually(processed));
    co_await real_sleep(kQuietMs);
    EXPECT_FALSE(f.finished());
    clock->advance_us(59'999 * kMs);
    co_await real_sleep(kQuietMs);
    EXPECT_FALSE(f.finished());
    clock->advance_us(1 * kMs);
    CO_EXPECT_TRUE(eventually(finished));
    co_await f.end();
  };
  rt.block_on(body());
}

TEST(NetworkConnectionTest, BrokenFramingPunishesOnlyOnAcceptedConnections) {
  struct Case {
    ConnectionDirection direction;
    std::size_t punishments;
  };
  for (const Case c : {Case{ConnectionDirection::In, 1}, Case{ConnectionDirection::Out, 0}}) {
    Runtime rt(2);
    auto body = [&]() -> Awaitable<std::vector<PunishmentReason>> {
      Fixture f(c.direction);
      auto finished = [&] { return f.finished(); };
      std::vector<uint8_t> garbage = bytes(std::string_view("XY\0\0", 4));
      co_await asio::async_write(*f.peer, asio::buffer(garbage), asio::use_awaitable);
      CO_EXPECT_TRUE(eventually(finished));
      co_await f.end();
      co_return f.host->reasons();
    };
    auto reasons = rt.block_on(body());
    ASSERT_EQ(reasons.size(), c.punishments);
    if (!reasons.empty()) EXPECT_EQ(reasons[0], PunishmentReason::InvalidFraming);
  }
}

TEST(NetworkConnectionTest, MessageFromPunishedAddressEndsTheConnectionUnprocessed) {
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    Fixture f;
    auto finished = [&] { return f.finished(); };
    f.host->punish(f.flow.remote.socket_address.address);
    co_await write_frame(*f.peer, bytes("\x01"));
    CO_EXPECT_TRUE(eventually(finished));
    EXPECT_TRUE(f.host->received().empty());
    co_await f.end();
  };
  rt.block_on(body());
}

TEST(NetworkConnectionTest, HandleOfAClosedConnectionGivesTheMessageBack) {
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    Fixture f;
    ConnectionHandle handle = f.connection->handle();
    co_await f.end();
    ConnectionSendResult r = handle.send(bytes("\x05\x06\x07"));
    EXPECT_FALSE(r.is_sent());
    EXPECT_EQ(r.reason(), ConnectionNotSentReason::Dead);
    EXPECT_EQ(r.message(), bytes("\x05\x06\x07"));
    EXPECT_TRUE(handle.is_dead());
  };
  rt.block_on(body());
}

TEST(NetworkConnectionTest, DescribeShowsAgesCountsAndProtection) {
  ScopedManualClock clock;
  Runtime rt(2);
  auto body = [&]() -> Awaitable<std::tuple<std::string, std::string, std::string>> {
    Fixture f;
    const Timestamp now = monotonic_timestamp() + 1 * kSecond;
    std::string plain = f.connection->describe(now);
    const std::shared_ptr<NodeRef> relay = test_node("relay");
    f.connection->protect(relay);
    std::string protected_text = f.connection->describe(now);
    co_await f.end();
    co_return std::tuple(plain, protected_text, relay->to_string());
  };
  auto [plain, protected_text, relay_text] = rt.block_on(body());
  EXPECT_EQ(plain, "10.0.0.1:40000 -> TCP:192.0.2.7:5150 | 7 | est 1.000s sent --- rcvd --- refcount 0");
  EXPECT_EQ(protected_text, plain + " PROTECTED:" + relay_text);
}

TEST(NetworkConnectionTest, DestroyingAnUnclosedReferencedConnectionIsReported) {
  log::ScopedCapture logs;
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    {
      Fixture closed;
      closed.connection->add_ref();
      co_await closed.end();
      closed.connection.reset();  // closed: nothing to report
    }
    Fixture open;
    open.connection->add_ref();
    auto processor = open.connection->take_processor();
    open.connection.reset();  // never closed, still referenced
    co_await processor->join();
    open.peer->close();
  };
  rt.block_on(body());
  auto errors = logs->matching(log::Level::Error, "net");
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const log::Record& r) {
                            return r.message.starts_with("ref_count for network connection should be zero: ");
                          }),
            1);
}

TEST(NetworkConnectionTest, SlowEnvelopeProcessingIsReportedNotCut) {
  ScopedManualClock clock;
  log::ScopedCapture logs;
  Runtime rt(2);
  auto body = [&]() -> Awaitable<void> {
    Fixture f;
    f.host->processing_ms = 800;
    auto limit_logged = [&] {
      return any_starts_with(logs->matching(log::Level::Debug, "net"), "on_recv_envelope: Duration limit exceeded: ");
    };
    auto excess_logged = [&] {
      auto d = logs->matching(log::Level::Debug, "net");
      return std::any_of(d.begin(), d.end(), [](const log::Record& r) {
        return r.message.starts_with("on_recv_envelope: Excessive duration: 800.000ms") &&
               r.message.ends_with(" for 10.0.0.1:40000 -> TCP:192.0.2.7:5150 ");
      });
    };
    auto processed = [&] { return f.received(1) && f.host->touches == 1; };
    co_await write_frame(*f.peer, bytes("\x01"));
    co_await real_sleep(kQuietMs);
    clock->advance_us(500 * kMs);
    CO_EXPECT_TRUE(eventually(limit_logged));
    clock->advance_us(300 * kMs);
    CO_EXPECT_TRUE(eventually(processed));  // it still counts as received
    CO_EXPECT_TRUE(eventually(excess_logged));
    EXPECT_FALSE(f.finished());
    co_await f.end();
  };
  rt.block_on(body());
}

}  // namespace
}  // namespace lumerk::testing::network_connection_test
