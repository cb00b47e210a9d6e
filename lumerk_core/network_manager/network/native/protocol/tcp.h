// Framed TCP: the accept handler that recognises the frame magic in peeked
// bytes, and the outbound connect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"

namespace lumerk {

class RawTcpProtocolHandler final : public ProtocolAcceptHandler {
 public:
  explicit RawTcpProtocolHandler(RegistryHandle registry);

  std::unique_ptr<ProtocolAcceptHandler> duplicate() const override;
  // A connection as soon as the first two bytes are "LM"; a client whose
  // first message is shorter than the peek is taken when the peek's time
  // runs out with the magic in what arrived.
  Awaitable<IoResult<std::optional<ProtocolNetworkConnection>>> on_accept(AsyncPeekStream stream,
                                                                          SocketAddress peer_addr,
                                                                          SocketAddress local_addr) const override;

  static Awaitable<IoResult<NetworkResult<ProtocolNetworkConnection>>> connect(
      RegistryHandle registry, std::optional<SocketAddress> local_address, SocketAddress remote_address,
      uint32_t timeout_ms);

 private:
  RegistryHandle registry_;
  uint32_t connection_initial_timeout_ms_;
};

std::unique_ptr<ProtocolAcceptHandler> make_raw_tcp_accept_handler(RegistryHandle registry);

}  // namespace lumerk
