// Forwarding envelopes addressed to other nodes. The receive path queues a
// request without waiting (a full queue drops the envelope) and a fixed pool
// of workers sends each one: outbound relaying through the recipient's
// contact method, inbound relaying only over a flow the recipient already
// has to this node. On stop, requests still queued are dropped: shut-down
// never waits for a backlog of dials.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumerk_core/lumerk_api/types/stats.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

struct RelayWorkerRequest {
  Timestamp enqueued_ts = 0;  // monotonic
  NetworkNodeRefPtr node_ref;
  Sequencing sequencing = Sequencing::PreferUnordered;
  SharedBytes data;  // the received envelope, never copied
  bool is_outbound = false;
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
  };
  struct Stats {
    mutable std::mutex mutex;
    RelayLatencyStats values;
  };

  static Awaitable<void> worker(std::shared_ptr<EnvelopeTransport> transport, std::shared_ptr<Queue> queue,
                                std::shared_ptr<Stats> stats);
  static Awaitable<void> join_all(std::vector<MustJoinHandle<void>> handles);
  static Awaitable<void> forward(EnvelopeTransport& transport, RelayWorkerRequest request);

  std::shared_ptr<EnvelopeTransport> transport_;
  uint32_t concurrency_;
  uint32_t queue_size_;
  std::shared_ptr<Stats> stats_;
  mutable std::mutex mutex_;
  std::shared_ptr<Queue> queue_;
  std::vector<MustJoinHandle<void>> handles_;
};

}  // namespace lumerk
