// A hold on one stream connection: while the scope lives, the connection
// counts as in use in the connection table (the table evicts only
// connections nobody holds). A question that left over a connection keeps
// one until its reply wait ends.
#pragma once

#include <memory>
#include <optional>

#include "lumerk_core/net_base/types/protocol_type.h"

namespace lumerk {

class ConnectionManager;

class ConnectionRefScope {
 public:
  ConnectionRefScope(ConnectionRefScope&& other) noexcept;
  ConnectionRefScope& operator=(ConnectionRefScope&& other) noexcept;
  ConnectionRefScope(const ConnectionRefScope&) = delete;
  ConnectionRefScope& operator=(const ConnectionRefScope&) = delete;
  // Gives the count back, if the table still holds the connection.
  ~ConnectionRefScope();

  NetworkConnectionId connection_id() const { return id_; }

 private:
  friend class ConnectionManager;
  // Only for a connection whose count was just raised.
  ConnectionRefScope(std::shared_ptr<ConnectionManager> manager, NetworkConnectionId id)
      : manager_(std::move(manager)), id_(id) {}
  void release();

  std::shared_ptr<ConnectionManager> manager_;  // null once moved from
  NetworkConnectionId id_ = 0;
};

}  // namespace lumerk
