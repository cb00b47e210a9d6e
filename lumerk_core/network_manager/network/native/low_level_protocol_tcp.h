// Accepting on a listening TCP socket: one accept procedure per accepted
// socket (accept errors and the restart request, the punished-address
// check, the inbound address lock, socket options, the wait for the first
// bytes) and the search through the listener's accept handlers.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumerk_core/network_manager/network/native/native_network.h"

namespace lumerk {

// Accept procedures one listener runs at once; sockets beyond are closed at
// once, so a flood of silent connections holds no more than this.
inline constexpr std::size_t kMaxConcurrentAccepts = 256;
inline constexpr uint64_t kAcceptErrorsBeforeRestart = 16;
inline constexpr std::size_t kFirstPeekLen = 64;

struct TcpListenerContext {
  asio::ip::tcp::acceptor acceptor;
  SocketAddress listen_address;
  std::shared_ptr<NativeNetwork::Shared> network;
  RegistryHandle registry;
  std::shared_ptr<ListenerState> listener_state;
  std::shared_ptr<InboundConnectionSink> connection_manager;
  std::shared_ptr<std::atomic<uint64_t>> consecutive_accept_errors = std::make_shared<std::atomic<uint64_t>>(0);
  StopToken stop_token;
  uint32_t connection_initial_timeout_ms = 2000;
  // Accept procedures running now.
  std::shared_ptr<std::atomic<std::size_t>> running_accepts = std::make_shared<std::atomic<std::size_t>>(0);
};

class LowLevelTcp {
 public:
  // Runs until the stop token fires; then removes the listener's state from
  // the network's map.
  static Awaitable<void> listener_task(std::shared_ptr<TcpListenerContext> context);
  static Awaitable<void> on_accept(std::shared_ptr<TcpListenerContext> context,
                                   IoResult<asio::ip::tcp::socket> accepted);
};

// Asks the handlers in order; the first connection, nothing when all
// decline, or the first handler's I/O error.
Awaitable<Result<std::optional<ProtocolNetworkConnection>, ErrorReport>> offer_to_handlers(
    const std::vector<std::unique_ptr<ProtocolAcceptHandler>>& handlers, AsyncPeekStream stream,
    SocketAddress peer_addr, SocketAddress local_addr);

}  // namespace lumerk
