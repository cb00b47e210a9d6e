// Forwarding envelopes addressed to other nodes. The receive path queues a
// request without waiting (a full queue drops the envelope) and a fixed pool
// of workers sends each one: outbound relaying through the recipient's
// contact method, inbound relaying only over a flow the recipient already
// has to this node. An outbound request may name its recipient by id only:
// the worker then finds the node first (a node search may take seconds, and
// the receive routine that queued it reads nothing else meanwhile). On stop,
// requests still queued are dropped and a search under way ends: shut-down
// never waits for a backlog of dials or searches.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumerk_core/core_types/values/stats.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

// Finds the node an outbound relay goes to: the routing table first, then a
// node search. None when nobody knows it.
class RelayRecipientResolver {
 public:
  virtual ~RelayRecipientResolver() = default;
  virtual Awaitable<Result<std::optional<NetworkNodeRefPtr>, std::string>> resolve_node(NodeId id,
                                                                                        Sequencing sequencing) = 0;
};

struct RelayWorkerRequest {
  Timestamp enqueued_ts = 0;   // monotonic
  NetworkNodeRefPtr node_ref;  // none: `recipient` is resolved first
  Sequencing sequencing = Sequencing::PreferUnordered;
  SharedBytes data;  // the received envelope, never copied
  bool is_outbound = false;
  std::optional<NodeId> recipient;
  std::shared_ptr<RelayRecipientResolver> resolver;
};

struct RelayLatencyStats {
  LatencyStatsAccounting dequeue_accounting;
  LatencyStats dequeue;
  LatencyStatsAccounting process_accounting;
  LatencyStats process;
};

// 16 per logical processor when the configured count is 0.
uint32_t relay_worker_count(uint32_t configured);

class RelayWorkers {
 public:
  RelayWorkers(std::shared_ptr<EnvelopeTransport> transport, uint32_t concurrency, uint32_t queue_size);
  ~RelayWorkers();
  RelayWorkers(const RelayWorkers&) = delete;
  RelayWorkers& operator=(const RelayWorkers&) = delete;

  // A new queue and `concurrency` workers, "relay worker 0" onwards.
  // Called on the runtime.
  void startup();
  // Never waits, never logs. Callers hold the network manager's start-up
  // lock already. Failures: "send channel is closed" (not started),
  // "failed to enqueue relay: sending on a full channel".
  Result<void, ErrorReport> enqueue(NetworkNodeRefPtr node_ref, Sequencing sequencing, SharedBytes data,
                                    bool is_outbound) const;
  // An outbound relay to the node `resolver` finds for `recipient` (looked
  // for with PreferUnordered), the same way.
  Result<void, ErrorReport> enqueue_outbound_to_id(std::shared_ptr<RelayRecipientResolver> resolver, NodeId recipient,
                                                   Sequencing sequencing, SharedBytes data) const;
  // Drops the queued requests and signals the workers at once; the result
  // waits for every worker to end after its current send.
  Awaitable<void> stop();

  RelayLatencyStats latency_stats() const;
  std::size_t queued() const;
  uint32_t concurrency() const { return concurrency_; }

 private:
  struct Queue {
    std::mutex mutex;
    WaitQueue<> waiters{mutex};
    std::deque<RelayWorkerRequest> items;
    std::size_t capacity = 0;
    bool stopped = false;
    StopSource stop;  // ends the searches under way
  };
  struct Stats {
    mutable std::mutex mutex;
    RelayLatencyStats values;
  };

  static Awaitable<void> worker(std::shared_ptr<EnvelopeTransport> transport, std::shared_ptr<Queue> queue,
                                std::shared_ptr<Stats> stats);
  static Awaitable<void> join_all(std::vector<MustJoinHandle<void>> handles);
  Result<void, ErrorReport> push(RelayWorkerRequest request) const;
  static Awaitable<void> forward(EnvelopeTransport& transport, RelayWorkerRequest request, StopToken stop);

  std::shared_ptr<EnvelopeTransport> transport_;
  uint32_t concurrency_;
  uint32_t queue_size_;
  std::shared_ptr<Stats> stats_;
  mutable std::mutex mutex_;
  std::shared_ptr<Queue> queue_;
  std::vector<MustJoinHandle<void>> handles_;
};

}  // namespace lumerk
