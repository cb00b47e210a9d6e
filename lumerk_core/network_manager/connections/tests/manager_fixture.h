// A started connection manager over real loopback listeners, with doubles
// of the routing table, the platform network and the network manager.
#pragma once

#include <boost/asio/as_tuple.hpp>

#include "lumerk_core/network_manager/connections/tests/connection_test_support.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::testing {

// A loopback TCP listener that keeps every accepted socket.
class TestListener {
 public:
  explicit TestListener(Executor ex, std::string_view ip = "127.0.0.1")
      : state_(std::make_shared<State>(ex, asio::ip::tcp::endpoint(asio::ip::make_address(ip), 0))) {
    task_ = spawn_on(state_->strand, "test listener", accept_loop(state_));
  }
  ~TestListener() = default;

  SocketAddress address() const { return SocketAddress::from_endpoint(state_->acceptor.local_endpoint()); }
  DialInfo dial_info() const { return DialInfo::tcp(address()); }
  std::size_t accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->sockets.size();
  }
  // Closes the accepted sockets (the remote end of those connections).
  void drop_accepted() {
    std::lock_guard lock(state_->mutex);
    for (auto& s : state_->sockets) {
      error_code ignored;
      s->close(ignored);
    }
  }
  Awaitable<void> stop() {
    // On the accept loop's strand: closing the acceptor while its accept
    // completes on another thread is a race.
    auto on_strand = asio::post(state_->strand, asio::use_awaitable);
    co_await std::move(on_strand);
    error_code ignored;
    state_->acceptor.close(ignored);
    drop_accepted();
    co_await task_.join();
  }

 private:
  struct State {
    State(Executor ex, asio::ip::tcp::endpoint ep) : strand(asio::make_strand(ex)), acceptor(ex, ep) {}
    Executor strand;
    asio::ip::tcp::acceptor acceptor;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;
  };
  static Awaitable<void> accept_loop(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, socket] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::lock_guard lock(s->mutex);
      s->sockets.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
    }
  }
  std::shared_ptr<State> state_;
  MustJoinHandle<void> task_;
};

std::shared_ptr<AddressFilter> make_test_address_filter();
// Connections the address filter counts for the address.
std::size_t filter_count(const AddressFilter& filter, const Address& address);

struct ManagerFixture {
  explicit ManagerFixture(uint32_t max_connections = 32, bool with_bus = false,
                          std::optional<uint32_t> connection_initial_timeout_ms = std::nullopt) {
    // Started by the test, on the runtime.
    if (with_bus) bus = std::make_shared<EventBus>();
    ConnectionManagerContext context;
    context.network_manager = nm;
    context.address_filter = filter;
    context.is_public_internet_offline = [this] { return offline.load(); };
    context.net = net;
    context.routing_table = routing->table;
    context.event_bus = bus;
    context.max_connections = max_connections;
    if (connection_initial_timeout_ms) context.connection_initial_timeout_ms = *connection_initial_timeout_ms;
    cm = ConnectionManager::create(std::move(context));
    nm->sink = cm;
  }

  Awaitable<Result<NetworkResult<ConnectionHandle>, ErrorReport>> connect(const DialInfo& d) {
    return cm->get_or_create_connection(d);
  }
  // The connection to `d`, which must come up.
  Awaitable<ConnectionHandle> connected(DialInfo d) {
    auto r = co_await cm->get_or_create_connection(std::move(d));
    EXPECT_TRUE(r && r->is_value()) << (r ? r->debug_text() : r.error().to_string());
    co_return std::move(*r).value();
  }
  Awaitable<void> stop() {
    co_await cm->shutdown();
    if (bus) co_await bus->shutdown();
  }

  std::shared_ptr<AddressFilter> filter = make_test_address_filter();
  std::shared_ptr<TestNetworkManager> nm = std::make_shared<TestNetworkManager>(filter);
  RegistryHandle registry = std::make_shared<TransportRegistry>(nm);
  std::shared_ptr<TestRouting> routing = std::make_shared<TestRouting>();
  std::shared_ptr<TestPlatformNetwork> net = std::make_shared<TestPlatformNetwork>(registry);
  std::shared_ptr<EventBus> bus;
  std::atomic<bool> offline{false};
  std::shared_ptr<ConnectionManager> cm;
};

inline std::string no_connection_text(const Result<NetworkResult<ConnectionHandle>, ErrorReport>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (!r->is_no_connection()) return r->debug_text();
  return r->io_error()->message();
}

}  // namespace lumerk::testing
