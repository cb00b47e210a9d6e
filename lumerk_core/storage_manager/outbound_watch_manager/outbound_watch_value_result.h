// What one watch operation achieved on the nodes it asked: the nodes that
// took the watch (with the id, the local end and the reply route of each),
// those that refused it and those that gave no usable answer. A WatchValue
// fanout's calls fill one shared `OutboundWatchValueContext`; the watch
// manager records the result (OutboundWatchManager::set_watch_result).
//
// Lock order: `OutboundWatchValueContext::mutex` is a leaf, taken for one
// append or one copy and never across a co_await.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

struct AcceptedWatch {
  NodeRef node_ref;
  // The answering node's id for the watch.
  uint64_t watch_id = 0;
  // Until when the node keeps the watch, on this node's clock; 0: the node
  // holds no active watch for this request.
  Timestamp expiration = 0;
  // The reply private route the node sends its value changes over; its
  // `route_key` is the route's public key.
  std::optional<AllocatedRouteRef> opt_value_changed_route;
};

struct OutboundWatchValueResult {
  std::vector<AcceptedWatch> accepted;
  std::vector<NodeRef> rejected;
  // Failed calls and answers that were not usable.
  std::vector<NodeRef> ignored;

  // Appends `other`'s entries after this result's own, list by list, each
  // in its order.
  void merge(OutboundWatchValueResult other) {
    for (AcceptedWatch& a : other.accepted) accepted.push_back(std::move(a));
    for (NodeRef& n : other.rejected) rejected.push_back(std::move(n));
    for (NodeRef& n : other.ignored) ignored.push_back(std::move(n));
  }
};

// The three lists of one WatchValue fanout, shared by its calls.
class OutboundWatchValueContext {
 public:
  void add_accepted(AcceptedWatch accepted) {
    std::lock_guard lock(mutex_);
    lists_.accepted.push_back(std::move(accepted));
  }
  void add_rejected(NodeRef node) {
    std::lock_guard lock(mutex_);
    lists_.rejected.push_back(std::move(node));
  }
  void add_ignored(NodeRef node) {
    std::lock_guard lock(mutex_);
    lists_.ignored.push_back(std::move(node));
  }
  // A copy of the lists as they are now.
  OutboundWatchValueResult result() const {
    std::lock_guard lock(mutex_);
    return lists_;
  }

 private:
  mutable std::mutex mutex_;
  OutboundWatchValueResult lists_;  // under mutex_
};

}  // namespace lumerk
