// Received app messages wait here for the blocking pool, where their
// dispatch runs (its SQLite steps; for a pairing transfer, a whole identity
// restore): the network callback hands each one over and returns at once,
// so the node goes on answering whatever the dispatch costs.
//
// At most `parallel` jobs run at a time; up to `capacity` more wait, in
// arrival order. A message that finds the queue full is dropped with one
// line on standard error and counted: nothing was acknowledged, so an
// honest sender's retry cycle sends it again later, and the core is never
// held by a flood.
//
// Each job runs in a NoForeignWaitScope (it stands in for the runtime
// thread that received the message), and counts as work handed off the
// runtime from its hand-over until it ends, so a simulated clock holds
// still meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/off_runtime_jobs.h"

namespace messenger {

struct IncomingQueueLimits {
  std::size_t parallel = 4;
  std::size_t capacity = 512;
};

class IncomingQueue : public std::enable_shared_from_this<IncomingQueue> {
 public:
  using Job = std::function<void()>;

  // Jobs run on `pool` (the runtime's blocking pool in the program).
  static std::shared_ptr<IncomingQueue> make(lumerk::Executor pool, IncomingQueueLimits limits = {});

  // Queues `job`, or drops it when `capacity` jobs already wait (false).
  bool submit(Job job);

  // Jobs dropped so far, jobs that have ended, and jobs running or waiting.
  uint64_t dropped() const;
  uint64_t finished() const;
  std::size_t backlog() const;

  IncomingQueue(lumerk::Executor pool, IncomingQueueLimits limits) : pool_(std::move(pool)), limits_(limits) {}

 private:
  struct Entry {
    Job job;
    std::shared_ptr<lumerk::OffRuntimeJob> in_flight;
  };
  void start(Entry entry);
  void run(Entry entry);

  lumerk::Executor pool_;
  IncomingQueueLimits limits_;
  mutable std::mutex mutex_;
  std::deque<Entry> waiting_;
  std::size_t running_ = 0;
  uint64_t dropped_ = 0;
  uint64_t finished_ = 0;
};

}  // namespace messenger
