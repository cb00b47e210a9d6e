// The copyable handle by which any task queues a message on one stream
// connection. Queuing never waits: a queued message is only promised to the
// connection's processing task, not to the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lumerk_core/network_manager/connections/send_queue.h"
#include "lumerk_core/network_manager/network/native/protocol/connection.h"

namespace lumerk {

// Why a connection did not take a message.
enum class ConnectionNotSentReason : uint8_t {
  // The connection has ended (or is ending) or its task dropped the queue.
  Dead,
  // The connection's send queue holds its limit of bytes.
  QueueFull,
};

class ConnectionSendResult {
 public:
  static ConnectionSendResult sent() { return ConnectionSendResult(std::nullopt, ConnectionNotSentReason::Dead); }
  static ConnectionSendResult not_sent(Message message, ConnectionNotSentReason reason) {
    return ConnectionSendResult(std::move(message), reason);
  }

  bool is_sent() const { return !message_.has_value(); }
  // The message handed back, unchanged, when it was not sent.
  Message& message() { return *message_; }
  ConnectionNotSentReason reason() const { return reason_; }
  std::string debug_text() const;

 private:
  ConnectionSendResult(std::optional<Message> m, ConnectionNotSentReason r) : message_(std::move(m)), reason_(r) {}
  std::optional<Message> message_;
  ConnectionNotSentReason reason_;
};

class ConnectionHandle {
 public:
  ConnectionHandle(NetworkConnectionId id, Flow flow, SendQueueSender channel,
                   std::shared_ptr<const std::atomic<bool>> dead)
      : connection_id_(id), flow_(std::move(flow)), channel_(std::move(channel)), dead_(std::move(dead)) {}

  NetworkConnectionId connection_id() const { return connection_id_; }
  const Flow& flow() const { return flow_; }
  UniqueFlow unique_flow() const { return UniqueFlow{flow_, connection_id_}; }
  bool is_dead() const { return dead_->load(); }

  // Queues the message for the processing task, or hands it back: at once
  // when the connection is dead, when its task is gone, or when its queue is
  // full (see send_queue.h).
  ConnectionSendResult send(Message message) const;

  // "ConnectionHandle { connection_id: 3, flow: Flow { … }, channel: .., dead: false }"
  std::string debug_text() const;

 private:
  NetworkConnectionId connection_id_;
  Flow flow_;
  SendQueueSender channel_;
  std::shared_ptr<const std::atomic<bool>> dead_;
};

}  // namespace lumerk
