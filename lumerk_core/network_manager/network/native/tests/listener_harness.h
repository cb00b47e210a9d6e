// A TCP listener on 127.0.0.1 (a free port) running the accept procedure
// with the given accept handlers, for the transport tests.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "lumerk_core/network_manager/network/native/low_level_protocol_tcp.h"
#include "lumerk_core/network_manager/network/native/protocol/tcp.h"
#include "lumerk_core/network_manager/network/native/protocol/tests/transport_doubles.h"
#include "lumerk_core/network_manager/network/native/protocol/ws.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::testing {

// Runs a plain function on a runtime thread.
inline Awaitable<void> call_in_runtime(std::function<void()> f) {
  f();
  co_return;
}

class TestListener {
 public:
  // Handlers in the order they are asked; WebSocket then framed TCP by
  // default, as on a shared port.
  TestListener(Runtime& rt, TransportHarness& harness, uint32_t initial_timeout_ms = 2000, std::string ws_path = "ws")
      : rt_(rt), network_(std::make_shared<NativeNetwork::Shared>()) {
    auto acceptor = unwrap_or_log(unwrap_or_log(
        new_tcp_listener_socket(rt.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))));
    address = SocketAddress::from_endpoint(acceptor.local_endpoint());
    state = std::make_shared<ListenerState>(address);
    state->protocol_accept_handlers.push_back(make_ws_accept_handler(harness.registry, ws_path));
    state->protocol_accept_handlers.push_back(make_raw_tcp_accept_handler(harness.registry));
    network_->listener_states.emplace(address, state);
    auto context = std::make_shared<TcpListenerContext>(TcpListenerContext{
        std::move(acceptor), address, network_, harness.registry, state, harness.network_manager->connections,
        std::make_shared<std::atomic<uint64_t>>(0), stop_.token(), initial_timeout_ms});
    context_ = context;
    task_.emplace(spawn_on(asio::make_strand(rt.executor()), "test listener", LowLevelTcp::listener_task(context)));
  }
  ~TestListener() { stop(); }

  void stop() {
    if (!task_) return;
    stop_.fire();
    rt_.block_on(task_->join());
    task_.reset();
  }
  bool listed() const {
    std::lock_guard lock(network_->mutex);
    return network_->listener_states.contains(address);
  }

  std::size_t running_accepts() const { return context_->running_accepts->load(); }

  SocketAddress address;
  std::shared_ptr<ListenerState> state;

 private:
  Runtime& rt_;
  std::shared_ptr<NativeNetwork::Shared> network_;
  std::shared_ptr<TcpListenerContext> context_;
  StopSource stop_;
  std::optional<MustJoinHandle<void>> task_;
};

}  // namespace lumerk::testing
