// WebSocket: the accept handler that recognises an upgrade request for the
// configured path in peeked bytes and completes the server handshake, and
// the outbound connect with the client handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"

namespace lumerk {

class WebsocketProtocolHandler final : public ProtocolAcceptHandler {
 public:
  // `path` is the configured request path (network.protocol.ws.path).
  WebsocketProtocolHandler(RegistryHandle registry, std::string_view path);

  std::unique_ptr<ProtocolAcceptHandler> duplicate() const override;
  Awaitable<IoResult<std::optional<ProtocolNetworkConnection>>> on_accept(AsyncPeekStream stream,
                                                                          SocketAddress peer_addr,
                                                                          SocketAddress local_addr) const override;

  static Awaitable<IoResult<NetworkResult<ProtocolNetworkConnection>>> connect(
      RegistryHandle registry, std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms);

 private:
  struct Shared {
    std::string request_line_prefix;
    uint32_t connection_initial_timeout_ms;
  };
  RegistryHandle registry_;
  std::shared_ptr<const Shared> shared_;
};

std::unique_ptr<ProtocolAcceptHandler> make_ws_accept_handler(RegistryHandle registry, std::string_view path);

}  // namespace lumerk
