// The connection manager over real loopback connections.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "lumerk_core/network_manager/connections/tests/manager_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::testing::connection_manager_test {
namespace {

bool logged(const log::CaptureSink& sink, log::Level level, std::string_view prefix) {
  auto records = sink.matching(level, "net");
  return std::any_of(records.begin(), records.end(),
                     [&](const log::Record& r) { return r.message.starts_with(prefix); });
}

std::string unavailable_text(const Result<NetworkResult<ConnectionHandle>, ErrorReport>& r) {
  if (!r || !r->service_unavailable_text()) return "";
  return *r->service_unavailable_text();
}

// Two calls at once for one dial info share one connect, on four threads
// and on one. On one thread the order is fixed: the first call holds the
// address lock through its connect, so the second has passed the table
// before the connection was there and must find it after the lock (on
// four threads it may instead find it before the lock, when the first
// call has ended by then).
TEST(ConnectionManagerTest, ConcurrentCallsForOneDialInfoMakeExactlyOneConnect) {
  for (const std::size_t threads : {std::size_t{4}, std::size_t{1}}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    log::ScopedCapture logs;
    Runtime rt(threads);
    ManagerFixture f;
    auto body = [&]() -> Awaitable<void> {
      EXPECT_TRUE(f.cm->startup());
      TestListener listener(current_executor());
      const DialInfo d = listener.dial_info();
      auto a = spawn("first", f.cm->get_or_create_connection(d));
      auto b = spawn("second", f.cm->get_or_create_connection(d));
      auto ra = co_await a.join();
      auto rb = co_await b.join();
      EXPECT_TRUE(ra && ra->is_value());
      EXPECT_TRUE(rb && rb->is_value());
      if (ra && ra->is_value() && rb && rb->is_value())
        EXPECT_EQ(ra->value().connection_id(), rb->value().connection_id());
      EXPECT_EQ(f.net->connects, 1);
      EXPECT_EQ(f.cm->connection_table().connection_count(), 1u);
      auto one_accepted = [&] { return listener.accepted() == 1; };
      CO_EXPECT_TRUE(eventually(one_accepted));
      co_await f.stop();
      co_await listener.stop();
    };
    rt.block_on(body());
    if (threads == 1)
      EXPECT_TRUE(logged(logs.sink(), log::Level::Trace, "== Returning best existing connection ConnectionHandle"));
  }
}

TEST(ConnectionManagerTest, OwnAddressIsRefusedEvenWithALiveConnection) {
  Runtime rt(2);
  ManagerFixture f;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    TestListener listener(current_executor());
    (void)co_await f.connected(listener.dial_info());
    f.routing->add_own(listener.address());
    auto r = co_await f.connect(listener.dial_info());
    EXPECT_EQ(no_connection_text(r), "refusing to connect to our own address");
    EXPECT_EQ(f.net->connects, 1);
    co_await f.stop();
    co_await listener.stop();
  };
  rt.block_on(body());
}

TEST(ConnectionManagerTest, StoppedManagerRefusesAndRestartsIdsFromZero) {
  log::ScopedCapture logs;
  Runtime rt(2);
  ManagerFixture f;
  auto body = [&]() -> Awaitable<void> {
    TestListener one(current_executor());
    TestListener two(current_executor());
    auto before = co_await f.connect(one.dial_info());
    EXPECT_EQ(unavailable_text(before), "connection manager is not started");

    EXPECT_TRUE(f.cm->startup().has_value());
    EXPECT_FALSE(f.cm->startup().has_value());  // already started
    ConnectionHandle first = co_await f.connected(one.dial_info());
    ConnectionHandle second = co_await f.connected(two.dial_info());
    EXPECT_EQ(first.connection_id(), 0u);
    EXPECT_EQ(second.connection_id(), 1u);
    co_await f.cm->shutdown();

    auto after = co_await f.connect(one.dial_info());
    EXPECT_EQ(unavailable_text(after), "connection manager is not started");
    EXPECT_EQ(f.cm->connection_table().connection_count(), 0u);

    EXPECT_TRUE(f.cm->startup().has_value());
    ConnectionHandle again = co_await f.connected(two.dial_info());
    EXPECT_EQ(again.connection_id(), 0u);
    co_await f.cm->shutdown();
    co_await f.cm->shutdown();  // a second stop only logs
    co_await one.stop();
    co_await two.stop();
  };
  rt.block_on(body());
  EXPECT_TRUE(logged(logs.sink(), log::Level::Error, "connection manager is already shut down"));
}

// A stop begun while a connect dials, and another call waits for the same
// address's lock behind it, ends at once: neither wait holds the manager's
// start-up lock until a dial's time-out.
TEST(ConnectionManagerTest, AStopBegunWhileAConnectDialsEndsPromptly) {
  log::ScopedCapture logs;
  Runtime rt(2);
  ManagerFixture f;
  f.net->hold_connects = true;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    TestListener listener(current_executor());
    auto dialling = spawn("dialling", f.connect(listener.dial_info()));
    CO_EXPECT_TRUE(eventually([&] { return f.net->connects == 1; }));
    auto waiting = spawn("waiting for the address", f.connect(listener.dial_info()));
    CO_EXPECT_TRUE(eventually([&] { return f.net->local_address_asks == 2; }));
    const auto began = std::chrono::steady_clock::now();
    co_await f.stop();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(took, 3.0) << "the stop waited for the connect: it took " << took << " s";
    auto dialled = co_await dialling.join();
    auto waited = co_await waiting.join();
    EXPECT_EQ(unavailable_text(dialled), "connection manager is stopping");
    EXPECT_EQ(unavailable_text(waited), "connection manager is stopping");
    EXPECT_EQ(f.net->connects, 1);
    EXPECT_EQ(f.cm->connection_table().connection_count(), 0u);
    co_await listener.stop();
  };
  rt.block_on(body());
}

// A dial from the listening port refused because the remote dialled us at
// the same moment waits for the remote's stream to register; a stop begun
// during that wait ends it at once, not after the dial's time-out (20 s
// here).
TEST(ConnectionManagerTest, AStopBegunWhileACrossedDialWaitsForTheRemotesStreamEndsPromptly) {
  log::ScopedCapture logs;
  Runtime rt(2);
  ManagerFixture f(32, false, 20'000);
  f.net->preferred_local = SocketAddress::parse("127.0.0.1:5150");
  f.net->crossed_dials = true;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    TestListener listener(current_executor());
    auto crossed = spawn("crossed dial", f.connect(listener.dial_info()));
    // Its refusal is logged on the way into the wait.
    const auto refused = [&] {
      for (const log::Record& r : logs->records())
        if (r.message.find("== get_or_create_connection failed") != std::string::npos) return true;
      return false;
    };
    CO_EXPECT_TRUE(eventually(refused));
    const auto began = std::chrono::steady_clock::now();
    co_await f.stop();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(took, 3.0) << "the stop waited for the crossed dial's wait: it took " << took << " s";
    auto answered = co_await crossed.join();
    EXPECT_EQ(unavailable_text(answered), "connection manager is stopping");
    EXPECT_EQ(f.net->connects, 1);
    co_await listener.stop();
  };
  rt.block_on(body());
}

TEST(ConnectionManagerTest, FullTableEvictsTheLeastRecentlyUsedEvictableConnectionAndClosesIt) {
  Runtime rt(4);
  ManagerFixture f;  // 32 connections at most
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    ConnectionTable& table = f.cm->connection_table();
    std::vector<std::unique_ptr<TestListener>> listeners;
    std::vector<ConnectionHandle> handles;
    // One remote IP each, so the per-address limit stays out of the way.
    for (int i = 0; i < 33; ++i)
      listeners.push_back(std::make_unique<TestListener>(current_executor(), fmt::format("127.0.1.{}", i + 1)));
    for (int i = 0; i < 32; ++i) handles.push_back(co_await f.connected(listeners[i]->dial_info()));
    // All but the oldest stay in use.
    for (int i = 1; i < 32; ++i) table.ref_connection_by_id(handles[i].connection_id(), ConnectionRefKind::AddRef);

    ConnectionHandle added = co_await f.connected(listeners[32]->dial_info());
    EXPECT_EQ(added.connection_id(), 32u);
    EXPECT_EQ(table.connection_count(), 32u);
    auto evicted_closed = [&] { return handles[0].is_dead(); };
    CO_EXPECT_TRUE(eventually(evicted_closed));
    const Address first_ip = listeners[0]->address().address;
    EXPECT_EQ(filter_count(*f.filter, first_ip), 0u);

    // Everything in use now: the next one is refused and closed, and the
    // filter's count for its address is what it was.
    table.ref_connection_by_id(added.connection_id(), ConnectionRefKind::AddRef);
    auto refused = co_await f.connect(listeners[0]->dial_info());
    EXPECT_EQ(no_connection_text(refused), "connection table is full");
    EXPECT_EQ(filter_count(*f.filter, first_ip), 0u);
    EXPECT_EQ(table.connection_count(), 32u);

    for (int i = 1; i < 32; ++i) table.ref_connection_by_id(handles[i].connection_id(), ConnectionRefKind::RemoveRef);
    table.ref_connection_by_id(added.connection_id(), ConnectionRefKind::RemoveRef);
    co_await f.stop();
    for (auto& l : listeners) co_await l->stop();
  };
  rt.block_on(body());
}

// The accept path's hand-over: lock the remote address, then pass the
// connection and the guard on.
Awaitable<void> accept(ManagerFixture& f, Flow flow, asio::ip::tcp::socket s) {
  auto lock_op = f.cm->address_lock_table().lock_tag(flow.remote.socket_address);
  AddressLockGuard guard = co_await std::move(lock_op);
  auto conn = framed_connection(f.registry, flow, ConnectionDirection::In, std::move(s));
  co_await f.cm->accept_inbound_connection(std::move(conn), std::move(guard));
}

TEST(ConnectionManagerTest, InboundConnectionKeepsItsAddressLockUntilRegistered) {
  Runtime rt(2);
  ManagerFixture f;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    const Flow flow = tcp_flow("192.0.2.9:6000", "127.0.0.1:5150");
    auto one_connection = [&] { return f.cm->connection_table().connection_count() == 1; };
    auto unlocked = [&] { return f.cm->address_lock_table().is_empty(); };

    auto first = loopback_pair(current_executor());
    co_await accept(f, flow, std::move(first.ours));
    CO_EXPECT_TRUE(eventually(one_connection));
    CO_EXPECT_TRUE(eventually(unlocked));
    auto handle = f.cm->get_connection_by_flow(flow);
    EXPECT_TRUE(handle && handle->connection_id() == 0);

    // The same flow again: refused (and closed), the first one untouched.
    auto second = loopback_pair(current_executor());
    co_await accept(f, flow, std::move(second.ours));
    CO_EXPECT_TRUE(eventually(unlocked));
    EXPECT_EQ(f.cm->connection_table().connection_count(), 1u);
    EXPECT_TRUE(handle && !handle->is_dead());

    // Ids count registration attempts, the refused one included.
    const Flow other = tcp_flow("192.0.2.10:6000", "127.0.0.1:5150");
    auto two_connections = [&] { return f.cm->connection_table().connection_count() == 2; };
    auto third_pair = loopback_pair(current_executor());
    co_await accept(f, other, std::move(third_pair.ours));
    CO_EXPECT_TRUE(eventually(two_connections));
    auto other_handle = f.cm->get_connection_by_flow(other);
    EXPECT_TRUE(other_handle && other_handle->connection_id() == 2);

    co_await f.stop();
    // Stopped: an accepted connection is dropped and its lock let go.
    auto late = loopback_pair(current_executor());
    co_await accept(f, flow, std::move(late.ours));
    EXPECT_TRUE(f.cm->address_lock_table().is_empty());
    EXPECT_EQ(f.cm->connection_table().connection_count(), 0u);
  };
  rt.block_on(body());
}

TEST(ConnectionManagerTest, ConnectFailureIsPassedOnAfterOneAttempt) {
  Runtime rt(2);
  ManagerFixture f;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    SocketAddress closed_port;  // a port nobody listens on any more
    {
      TestListener gone(current_executor());
      closed_port = gone.address();
      co_await gone.stop();
    }
    auto r = co_await f.connect(DialInfo::tcp(closed_port));
    EXPECT_TRUE(r && r->is_no_connection()) << (r ? r->debug_text() : r.error().to_string());
    EXPECT_EQ(f.net->connects, 1);
    EXPECT_EQ(f.cm->connection_table().connection_count(), 0u);
    co_await f.stop();
  };
  rt.block_on(body());
}

}  // namespace
}  // namespace lumerk::testing::connection_manager_test

namespace lumerk::testing::connection_manager_test {
namespace {

std::string stream_send_text(const Result<NetworkResult<UniqueFlow>, ErrorReport>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (r->is_no_connection()) return r->io_error()->message();
  return r->to_string();
}

TEST(ConnectionManagerStreamSends, SendsReuseTheConnectionAndHandUntakenBytesBack) {
  Runtime rt(2);
  ManagerFixture f;
  auto body = [&]() -> Awaitable<void> {
    const SharedBytes bytes = make_shared_bytes({1, 2, 3});
    TestListener listener(current_executor());
    const Flow unknown{PeerAddress{ProtocolType::TCP, listener.address()}, std::nullopt};
    EXPECT_EQ(f.cm->send_on_flow_connection(unknown, bytes).not_sent, bytes) << "not started";

    EXPECT_TRUE(f.cm->startup());
    auto first = co_await f.cm->send_on_dial_info_connection(listener.dial_info(), bytes);
    auto second = co_await f.cm->send_on_dial_info_connection(listener.dial_info(), bytes);
    EXPECT_EQ(stream_send_text(first), "Value");
    EXPECT_EQ(stream_send_text(second), "Value");
    if (first && first->is_value() && second && second->is_value()) {
      EXPECT_EQ(second->value().connection_id, first->value().connection_id);
      EXPECT_TRUE(first->value().connection_id.has_value());
      auto on_flow = f.cm->send_on_flow_connection(first->value().flow, bytes);
      EXPECT_TRUE(on_flow.is_sent());
      EXPECT_EQ(on_flow.sent->connection_id, first->value().connection_id);
    }
    EXPECT_EQ(f.net->connects, 1);
    EXPECT_EQ(f.cm->send_on_flow_connection(unknown, bytes).not_sent, bytes) << "no connection on that flow";

    f.routing->add_own(listener.address());
    auto own = co_await f.cm->send_on_dial_info_connection(DialInfo::tcp(listener.address()), bytes);
    EXPECT_EQ(stream_send_text(own), "refusing to connect to our own address");
    co_await f.stop();
    co_await listener.stop();
  };
  rt.block_on(body());
}

}  // namespace
}  // namespace lumerk::testing::connection_manager_test
