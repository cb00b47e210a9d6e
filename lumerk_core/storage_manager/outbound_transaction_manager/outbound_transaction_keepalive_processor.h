// The keepalives of the node transactions of this node's outbound
// transactions: each one is due shortly before its node would expire the
// transaction, and is kept in the processor's deadline map until it is due
// or removed.
//
// So far this holds the deadline map with its lock and the processor's
// life (made and started by the manager's start-up, stopped by the future
// of its shut-down). Registering, scheduling and sending keepalives come
// with the processor's task; until then a registered keepalive is released
// at once and the deadline map stays empty.
//
// Locks, in the order they nest: the storage manager's `inner`, then the
// deadline map's mutex, then one keepalive's state mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/rpc_processor/destination.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/node_transaction.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// What one keepalive sends; never changed once made.
struct OutboundTransactionKeepaliveParams {
  LocalNodeTransactionId lnxid;
  OpaqueRecordKey opaque_record_key;
  RemoteNodeTransactionId rnxid;
  Destination dest;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};

// What one keepalive learnt; under its own mutex.
struct OutboundTransactionKeepaliveState {
  std::mutex mutex;
  std::optional<TimestampDuration> opt_last_rtt;       // under mutex
  std::optional<Timestamp> opt_last_expiration;         // under mutex
  bool dead = false;                                    // under mutex; never scheduled or sent again
};

struct OutboundTransactionKeepalive {
  std::shared_ptr<const OutboundTransactionKeepaliveParams> params;
  std::shared_ptr<OutboundTransactionKeepaliveState> state;
};

// Every scheduled keepalive, by when it is due (keepalives due at the same
// microsecond share a list).
struct OutboundTransactionKeepaliveDeadlines {
  TransactionRegistry registry;
  std::map<Timestamp, std::vector<OutboundTransactionKeepalive>> deadlines;
  // The scheduling horizon: twice the RPC time-out.
  TimestampDuration ttl = 0;
};

class OutboundTransactionKeepaliveProcessor {
 public:
  static std::shared_ptr<OutboundTransactionKeepaliveProcessor> create(const LumerkComponentRegistry& registry);
  explicit OutboundTransactionKeepaliveProcessor(TransactionRegistry registry);

  void start();
  // A keepalive for a new node transaction, due before `expiration`.
  void add_keepalive(OutboundTransactionKeepaliveParams params, Timestamp expiration);
  // Ends the processor's work; completes when it has ended.
  Awaitable<void> stop();

  // Runs `f` on the deadline map with its mutex held.
  template <class F>
  decltype(auto) with_deadlines(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(deadlines_);
  }

 private:
  std::mutex mutex_;
  OutboundTransactionKeepaliveDeadlines deadlines_;  // under mutex_
};

// With the deadline map locked: removes every keepalive of `lnxid`, marks
// each one dead, and drops the deadlines left with no keepalive. The other
// keepalives keep their order.
void remove_node_transaction_keepalives(OutboundTransactionKeepaliveDeadlines& deadlines, LocalNodeTransactionId lnxid);

}  // namespace lumerk
