// One live stream connection of the node (framed TCP or WebSocket) and the
// one task that runs it. The task owns the protocol connection and
// interleaves three units: a send unit that writes queued messages, a
// receive unit that reads one message at a time and hands it to the
// envelope receive routine, and an inactivity timer that ends an idle
// connection. When it ends it marks the connection dead, reports to its
// host (the connection manager) and closes the socket.
//
// Everything the task shares with the connection object lives in cells of
// its own (stats, the dead and protected flags, the queue), so the task
// never touches the NetworkConnection itself, which its owner may drop at
// any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumerk_core/network_manager/connections/connection_handle.h"
#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_core/network_manager/network/native/protocol/connection.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/address_filter/punishment.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// What a connection's processing task uses of its owner. The task holds it
// weakly: once the owner is gone the task ends.
class ConnectionProcessorHost {
 public:
  virtual ~ConnectionProcessorHost() = default;
  virtual uint32_t connection_inactivity_timeout_ms() const = 0;
  // Moves the connection to the most recently used end of the table.
  virtual void touch_connection(NetworkConnectionId id) = 0;
  // The task's loop has ended; called once, without waiting.
  virtual void report_connection_finished(NetworkConnectionId id) = 0;
  virtual bool is_ip_addr_punished(const Address& address) const = 0;
  virtual void punish_ip_addr(const Address& address, PunishmentReason reason) = 0;
  // The envelope receive routine of every received message.
  virtual Awaitable<Result<bool, std::string>> on_recv_envelope(Message data, Flow flow) = 0;
};

struct NetworkConnectionStats {
  // When the latest send that completed was started.
  std::optional<Timestamp> last_message_sent_time;
  // When the wait for the latest received message was started.
  std::optional<Timestamp> last_message_recv_time;

  std::string debug_text() const;
};

// What one unit of the processing task reports.
enum class ConnectionLoopOutcome : uint8_t { Finished = 0, TimedOut = 1 };

namespace detail {
struct ConnectionTaskCells;
}

class NetworkConnection {
 public:
  // Starts the processing task on the current runtime and returns the
  // running connection. `manager_stop` ends the task together with every
  // other connection of its manager.
  static std::unique_ptr<NetworkConnection> create(std::weak_ptr<ConnectionProcessorHost> host, StopToken manager_stop,
                                                   ProtocolNetworkConnection connection, NetworkConnectionId id,
                                                   std::optional<DialInfo> dial_info);
  // The same connection with its processing task not yet running. The
  // manager starts it only once the connection is in its table: a message
  // that arrives first must already find the connection to be answered on.
  static std::unique_ptr<NetworkConnection> create_unstarted(std::weak_ptr<ConnectionProcessorHost> host,
                                                             StopToken manager_stop,
                                                             ProtocolNetworkConnection connection,
                                                             NetworkConnectionId id, std::optional<DialInfo> dial_info);
  // Starts the processing task of a connection made unstarted (once; later
  // calls do nothing).
  void start();
  ~NetworkConnection();
  NetworkConnection(const NetworkConnection&) = delete;
  NetworkConnection& operator=(const NetworkConnection&) = delete;

  NetworkConnectionId connection_id() const { return connection_id_; }
  const Flow& flow() const { return flow_; }
  UniqueFlow unique_flow() const { return UniqueFlow{flow_, connection_id_}; }
  const std::optional<DialInfo>& dial_info() const { return opt_dial_info_; }
  Timestamp established_time() const { return established_time_; }
  const NetworkNodeRefPtr& protected_nr() const { return protected_nr_; }
  bool is_protected() const { return protected_nr_ != nullptr; }
  std::size_t ref_count() const { return ref_count_; }
  bool is_dead() const;
  NetworkConnectionStats stats() const;

  ConnectionHandle handle() const;

  // Protection for a node; while protected the inactivity timer never ends
  // the connection.
  void protect(NetworkNodeRefPtr node);
  void unprotect();

  // Only the connection table changes the count, under its lock.
  void add_ref() { ++ref_count_; }
  void remove_ref();

  // Marks the connection dead and stops its task. A second call only marks
  // it dead again.
  void close();
  // The processing task's handle, once; the taker awaits it.
  std::optional<MustJoinHandle<void>> take_processor();

  // "10.0.0.1:40000 -> TCP:192.0.2.7:5150 | 3 | est 1.000s sent --- rcvd --- refcount 0"
  std::string describe(Timestamp now) const;
  std::string debug_text() const;

  // Processing tasks of this process still running (a diagnostic).
  static std::size_t running_task_count();

 private:
  NetworkConnection() = default;

  NetworkConnectionId connection_id_ = 0;
  std::optional<DialInfo> opt_dial_info_;
  Flow flow_;
  std::optional<MustJoinHandle<void>> processor_;
  // The processing task and its strand until start().
  std::optional<Awaitable<void>> pending_processor_;
  std::optional<Executor> processor_strand_;
  Timestamp established_time_ = 0;
  std::shared_ptr<detail::ConnectionTaskCells> cells_;
  std::optional<SendQueueSender> sender_;
  std::optional<StopSource> stop_source_;
  NetworkNodeRefPtr protected_nr_;
  std::size_t ref_count_ = 0;
};

using NetworkConnectionPtr = std::unique_ptr<NetworkConnection>;

}  // namespace lumerk
