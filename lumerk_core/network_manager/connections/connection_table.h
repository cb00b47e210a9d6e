// Every stream connection of the node, in least-recently-used order, bounded
// by "network.max_connections", with indexes by flow and by remote key
// (low-level protocol plus remote socket address; TCP and WS to one address
// share a key). Full, it makes room by evicting the least recently used
// connection that is neither referenced, nor on a priority flow, nor
// protected. Every connection in the table holds one admission in the
// address filter for its remote IP address.
//
// Locking: one plain mutex over everything, held only for the table's own
// bookkeeping. Nothing is called with it held: the address filter is asked
// before (admission) or after (release) the table's critical section, so
// the table's mutex is the innermost lock of connection management and the
// routing-table entry code may look a flow up while holding its own lock.
// The full order is documented in connection_manager.h.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/network_manager/connections/network_connection.h"
#include "lumerk_core/net_base/address_filter/address_filter.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// The refusal of add_connection; every variant hands the connection back.
struct ConnectionTableAddError {
  enum class Kind : uint8_t { AlreadyExists, AddressFiltered, TableFull };
  Kind kind;
  NetworkConnectionPtr connection;
  // The address filter's refusal, for AddressFiltered.
  std::optional<AddressFilterError> filter_error;
};

enum class ConnectionRefKind : uint8_t { AddRef, RemoveRef };

class ConnectionTable {
 public:
  ConnectionTable(uint32_t max_connections, std::shared_ptr<AddressFilter> address_filter);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  uint32_t max_connections() const { return max_connections_; }

  // Adds the connection at the most recently used end; answers the
  // connection evicted to make room, if one was.
  Result<std::optional<NetworkConnectionPtr>, ConnectionTableAddError> add_connection(NetworkConnectionPtr c);
  // Removes the connection and gives back its admission; the caller closes it.
  std::optional<NetworkConnectionPtr> remove_connection_by_id(NetworkConnectionId id);

  // The live connection on the flow; nothing for a UDP flow. Recency is not
  // changed.
  std::optional<ConnectionHandle> get_connection_by_flow(const Flow& flow) const;
  // The best live connection to the remote: the only one, else the oldest
  // on the preferred local port, else the newest. It becomes the most
  // recently used.
  std::optional<ConnectionHandle> get_best_connection_by_remote(LowLevelProtocolType protocol,
                                                                const SocketAddress& remote,
                                                                std::optional<uint16_t> preferred_local_port);

  void touch_connection_by_id(NetworkConnectionId id);
  bool ref_connection_by_id(NetworkConnectionId id, ConnectionRefKind kind);
  void add_priority_flow(const Flow& flow);
  bool is_priority_flow(const Flow& flow) const;
  std::size_t priority_flow_count() const;

  // Connections whose local address is known, neither unspecified nor
  // loopback, and not in `addresses`; oldest first.
  std::vector<NetworkConnectionId> connection_ids_not_on_local_addresses(const std::set<Address>& addresses) const;
  std::size_t connection_count() const;

  // Runs `step` on every connection, least recently used first, under the
  // lock. The step must not call the table or take any other lock.
  void for_each_connection(const std::function<void(NetworkConnection&)>& step);

  // Closes every connection, empties the indexes (priority flows stay, the
  // address filter is not touched) and waits until every connection's task
  // has ended.
  Awaitable<void> join();

 private:
  using RemoteKey = std::pair<LowLevelProtocolType, SocketAddress>;
  using Order = std::list<NetworkConnectionPtr>;

  static RemoteKey remote_key(const Flow& flow);
  // Caller holds the lock. Answers why the connection cannot be added.
  std::optional<ConnectionTableAddError::Kind> check_duplicate(const NetworkConnection& c) const;
  // Caller holds the lock; the id is in the table. The admission is not
  // given back here: the caller does that after unlocking.
  NetworkConnectionPtr remove_connection_records(NetworkConnectionId id);
  void release_admission(const NetworkConnection& c) const;

  const uint32_t max_connections_;
  const std::size_t max_priority_flows_;
  const std::shared_ptr<AddressFilter> address_filter_;

  mutable std::mutex mutex_;
  Order order_;  // least recently used first
  std::unordered_map<NetworkConnectionId, Order::iterator> conn_by_id_;
  std::list<Flow> priority_order_;  // least recently used first
  std::unordered_map<Flow, std::list<Flow>::iterator> priority_flows_;
  std::map<Flow, NetworkConnectionId> id_by_flow_;
  std::map<RemoteKey, std::vector<NetworkConnectionId>> ids_by_remote_;
};

}  // namespace lumerk
