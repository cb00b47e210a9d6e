#include "lumerk_core/network_manager/envelopes/relay_worker.h"

#include <string>
#include <utility>

#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/tools.h"

namespace lumerk {

namespace {
constexpr std::string_view kRelayWorkerLog = "net";

TimestampDuration since(Timestamp start, Timestamp end) { return end > start ? end - start : 0; }
}  // namespace

uint32_t relay_worker_count(uint32_t configured) {
  if (configured != 0) return configured;
  const uint32_t cpus = available_concurrency();
  return 16 * (cpus == 0 ? 1 : cpus);
}

RelayWorkers::RelayWorkers(std::shared_ptr<EnvelopeTransport> transport, uint32_t concurrency, uint32_t queue_size)
    : transport_(std::move(transport)),
      concurrency_(relay_worker_count(concurrency)),
      queue_size_(queue_size),
      stats_(std::make_shared<Stats>()) {}

RelayWorkers::~RelayWorkers() {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(mutex_);
    q = queue_;
  }
  if (q) {
    std::lock_guard lock(q->mutex);
    q->stopped = true;
    q->items.clear();
    q->stop.fire();
    q->waiters.notify_all();
  }
}

void RelayWorkers::startup() {
  auto queue = std::make_shared<Queue>();
  queue->capacity = queue_size_;
  std::shared_ptr<Queue> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(queue_, queue);
  }
  if (previous) {
    // The workers of an earlier start end; their handles stay for stop().
    std::lock_guard lock(previous->mutex);
    previous->stopped = true;
    previous->items.clear();
    previous->stop.fire();
    previous->waiters.notify_all();
  }
  std::vector<MustJoinHandle<void>> spawned;
  for (uint32_t i = 0; i < concurrency_; ++i)
    spawned.push_back(spawn("relay worker " + std::to_string(i), worker(transport_, queue, stats_)));
  std::lock_guard lock(mutex_);
  for (auto& h : spawned) handles_.push_back(std::move(h));
}

Result<void, ErrorReport> RelayWorkers::enqueue(NetworkNodeRefPtr node_ref, Sequencing sequencing, SharedBytes data,
                                                bool is_outbound) const {
  return push({monotonic_timestamp(), std::move(node_ref), sequencing, std::move(data), is_outbound});
}

Result<void, ErrorReport> RelayWorkers::enqueue_outbound_to_id(std::shared_ptr<RelayRecipientResolver> resolver,
                                                               NodeId recipient, Sequencing sequencing,
                                                               SharedBytes data) const {
  return push(
      {monotonic_timestamp(), nullptr, sequencing, std::move(data), true, std::move(recipient), std::move(resolver)});
}

Result<void, ErrorReport> RelayWorkers::push(RelayWorkerRequest request) const {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(mutex_);
    q = queue_;
  }
  if (!q) return err(ErrorReport("send channel is closed"));
  std::lock_guard lock(q->mutex);
  if (q->stopped) return err(ErrorReport("failed to enqueue relay: sending on a closed channel"));
  if (q->items.size() >= q->capacity) return err(ErrorReport("failed to enqueue relay: sending on a full channel"));
  q->items.push_back(std::move(request));
  q->waiters.notify_one();
  return {};
}

Awaitable<void> RelayWorkers::stop() {
  std::vector<MustJoinHandle<void>> handles;
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(mutex_);
    handles = std::exchange(handles_, {});
    q = queue_;
  }
  std::deque<RelayWorkerRequest> dropped;
  if (q) {
    std::lock_guard lock(q->mutex);
    q->stopped = true;
    dropped.swap(q->items);
    q->stop.fire();
    q->waiters.notify_all();
  }
  if (!dropped.empty()) log::debug(kRelayWorkerLog, "dropping " + std::to_string(dropped.size()) + " queued relays");
  dropped.clear();
  return join_all(std::move(handles));
}

Awaitable<void> RelayWorkers::join_all(std::vector<MustJoinHandle<void>> handles) {
  for (auto& h : handles) co_await h.join();
}

Awaitable<void> RelayWorkers::worker(std::shared_ptr<EnvelopeTransport> transport, std::shared_ptr<Queue> queue,
                                     std::shared_ptr<Stats> stats) {
  for (;;) {
    std::optional<RelayWorkerRequest> request;
    StopToken stop;
    {
      std::unique_lock lock(queue->mutex);
      // Another worker may take the item this one was woken for while it
      // takes the lock again: it waits again rather than end.
      while (queue->items.empty() && !queue->stopped) {
        lock.unlock();
        auto ready = [&queue] { return !queue->items.empty() || queue->stopped; };
        co_await queue->waiters.wait(ready);
        lock.lock();
      }
      if (queue->stopped) co_return;
      request.emplace(std::move(queue->items.front()));
      queue->items.pop_front();
      stop = queue->stop.token();
    }
    const Timestamp dequeued = monotonic_timestamp();
    const TimestampDuration dequeue_latency = since(request->enqueued_ts, dequeued);
    auto task = forward(*transport, *std::move(request), std::move(stop));
    co_await std::move(task);
    const TimestampDuration process_latency = since(dequeued, monotonic_timestamp());
    std::lock_guard lock(stats->mutex);
    stats->values.dequeue = stats->values.dequeue_accounting.record_latency(dequeue_latency);
    stats->values.process = stats->values.process_accounting.record_latency(process_latency);
  }
}

Awaitable<void> RelayWorkers::forward(EnvelopeTransport& transport, RelayWorkerRequest request, StopToken stop) {
  const std::size_t length = request.data ? request.data->size() : 0;
  if (request.resolver && request.recipient) {
    auto resolve = request.resolver->resolve_node(*request.recipient, Sequencing::PreferUnordered);
    auto resolved = co_await until_stopped(std::move(resolve), std::move(stop));
    if (!resolved) co_return;  // stopping
    if (!*resolved) {
      log::debug(kRelayWorkerLog,
                 "failed to resolve recipient node for relay, dropping relayed envelope: " + resolved->error());
      co_return;
    }
    if (!**resolved) co_return;
    request.node_ref = ***resolved;
  }
  if (request.is_outbound) {
    FilteredNetworkNodeRef target{request.node_ref, std::nullopt, std::nullopt, std::nullopt, request.sequencing};
    log::trace(kRelayWorkerLog, "outbound relaying " + std::to_string(length) + " bytes to " + target.to_string());
    auto send = transport.send_data(target, std::nullopt, request.data);
    auto sent = co_await std::move(send);
    if (!sent) log::debug(kRelayWorkerLog, "failed to outbound relay envelope: " + sent.error().to_string());
  } else {
    log::trace(kRelayWorkerLog,
               "inbound relaying " + std::to_string(length) + " bytes to " + request.node_ref->to_string());
    auto send = transport.send_data_to_existing_flow(request.node_ref, request.sequencing, request.data);
    auto sent = co_await std::move(send);
    if (!sent) log::debug(kRelayWorkerLog, "failed to inbound relay envelope: " + sent.error().to_string());
  }
}

RelayLatencyStats RelayWorkers::latency_stats() const {
  std::lock_guard lock(stats_->mutex);
  return stats_->values;
}

std::size_t RelayWorkers::queued() const {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(mutex_);
    q = queue_;
  }
  if (!q) return 0;
  std::lock_guard lock(q->mutex);
  return q->items.size();
}

}  // namespace lumerk
