// One stream connection of the network core, framed TCP or WebSocket,
// inbound or outbound: send one message, receive one message, close, and its
// flow and direction. Copies of a connection share it; one send at a time,
// and a receive may run beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_core/network_manager/network/native/protocol/endpoints.h"
#include "lumerk_core/network_manager/network/native/protocol/transport_errors.h"
#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_tools/async_peek_stream.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

enum class ConnectionDirection : uint8_t { In, Out };
std::string_view to_string(ConnectionDirection direction);

using Message = std::vector<uint8_t>;

// Bytes a framed TCP connection read from its socket past the frame that
// asked for them, kept for the next: one read often brings a frame's header
// and payload, or several frames. Only the one receive at a time touches it.
struct TcpReceiveBuffer {
  std::vector<uint8_t> bytes;  // allocated by the first receive
  std::size_t begin = 0;
  std::size_t end = 0;
};

class RawTcpNetworkConnection {
 public:
  RawTcpNetworkConnection(RegistryHandle registry, Flow flow, ConnectionDirection direction, AsyncPeekStream stream);

  const Flow& flow() const { return flow_; }
  ConnectionDirection direction() const { return direction_; }
  // "RawTcpNetworkConnection { flow: …, direction: … }"
  std::string debug_text() const;

  Awaitable<IoResult<NetworkResult<>>> send(Message message) const;
  Awaitable<IoResult<NetworkResult<Message>>> recv() const;
  // Lets go of the stream: the socket closes (and resets) once a running
  // send or receive has let go of its own copy. Never fails.
  IoResult<NetworkResult<>> close() const;
  // Lets go of the stream after what was sent, without a reset: the peer
  // reads every frame written and then the end of the stream; waits up to
  // `timeout_ms` for the peer to end its side. Never fails.
  Awaitable<IoResult<NetworkResult<>>> close_after_sending(uint32_t timeout_ms) const;

 private:
  struct StreamSlot {
    std::mutex mutex;
    std::optional<AsyncPeekStream> stream;
    TcpReceiveBuffer received;
  };
  std::optional<AsyncPeekStream> current_stream() const;

  RegistryHandle registry_;
  Flow flow_;
  ConnectionDirection direction_;
  std::shared_ptr<StreamSlot> slot_;
};

// The WebSocket stream and everything that runs on it (defined with the
// WebSocket layer).
struct WsStreamState;

class WebsocketNetworkConnection {
 public:
  WebsocketNetworkConnection(RegistryHandle registry, Flow flow, std::shared_ptr<WsStreamState> stream);

  const Flow& flow() const { return flow_; }
  // "WebsocketNetworkConnection { flow: … }"
  std::string debug_text() const;

  Awaitable<IoResult<NetworkResult<>>> send(Message message) const;
  Awaitable<IoResult<NetworkResult<Message>>> recv() const;
  // Sends the close message, bounded by connection_initial_timeout_ms.
  Awaitable<IoResult<NetworkResult<>>> close() const;

 private:
  RegistryHandle registry_;
  Flow flow_;
  std::shared_ptr<WsStreamState> stream_;
};

// A stream connection that no socket of this machine carries: the
// simulated network of the many-node tests implements it, whole messages in
// order, with its own flow, direction and close.
class SimulatedStreamConnection {
 public:
  virtual ~SimulatedStreamConnection() = default;
  virtual Flow flow() const = 0;
  virtual ConnectionDirection direction() const = 0;
  virtual std::string debug_text() const = 0;
  virtual Awaitable<IoResult<NetworkResult<>>> send(Message message) const = 0;
  virtual Awaitable<IoResult<NetworkResult<Message>>> recv() const = 0;
  virtual IoResult<NetworkResult<>> close() const = 0;
};

class ProtocolNetworkConnection {
 public:
  enum class Kind : uint8_t { RawTcp, WsAccepted, Ws, Simulated };

  static ProtocolNetworkConnection raw_tcp(RawTcpNetworkConnection c) {
    return ProtocolNetworkConnection(std::move(c));
  }
  static ProtocolNetworkConnection ws_accepted(WebsocketNetworkConnection c) {
    return ProtocolNetworkConnection(std::move(c), Kind::WsAccepted);
  }
  static ProtocolNetworkConnection ws(WebsocketNetworkConnection c) {
    return ProtocolNetworkConnection(std::move(c), Kind::Ws);
  }
  static ProtocolNetworkConnection simulated(std::shared_ptr<const SimulatedStreamConnection> c) {
    return ProtocolNetworkConnection(std::move(c));
  }

  // A new outbound connection to `dial_info` (TCP or WS); only the TCP
  // connect and the WebSocket handshake are bounded by `timeout_ms`.
  static Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> connect(
      RegistryHandle registry, std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms);

  Kind kind() const { return kind_; }
  // "RawTcp(…)", "WsAccepted(…)", "Ws(…)" or "Simulated(…)".
  std::string debug_text() const;
  Flow flow() const;
  ConnectionDirection direction() const;
  Awaitable<IoResult<NetworkResult<>>> close() const;
  // A close that lets the peer read everything sent first (a framed TCP
  // connection is otherwise reset by its close); the others close as
  // close() does.
  Awaitable<IoResult<NetworkResult<>>> close_after_sending(uint32_t timeout_ms) const;
  Awaitable<IoResult<NetworkResult<>>> send(Message message) const;
  Awaitable<IoResult<NetworkResult<Message>>> recv() const;

 private:
  explicit ProtocolNetworkConnection(RawTcpNetworkConnection c) : kind_(Kind::RawTcp), inner_(std::move(c)) {}
  ProtocolNetworkConnection(WebsocketNetworkConnection c, Kind kind) : kind_(kind), inner_(std::move(c)) {}
  explicit ProtocolNetworkConnection(std::shared_ptr<const SimulatedStreamConnection> c)
      : kind_(Kind::Simulated), inner_(std::move(c)) {}

  Kind kind_;
  std::variant<RawTcpNetworkConnection, WebsocketNetworkConnection, std::shared_ptr<const SimulatedStreamConnection>>
      inner_;
};

// A listener protocol's test of a new inbound connection: a connection when
// the peeked bytes are its protocol's, nothing when they are not.
class ProtocolAcceptHandler {
 public:
  virtual ~ProtocolAcceptHandler() = default;
  virtual std::unique_ptr<ProtocolAcceptHandler> duplicate() const = 0;
  virtual Awaitable<IoResult<std::optional<ProtocolNetworkConnection>>> on_accept(AsyncPeekStream stream,
                                                                                  SocketAddress peer_addr,
                                                                                  SocketAddress local_addr) const = 0;
};

}  // namespace lumerk
