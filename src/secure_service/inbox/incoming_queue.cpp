#include "src/secure_service/inbox/incoming_queue.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

#include "lumerk_tools/wait_forbidden.h"
#include "src/program_log/program_log.h"

namespace messenger {

std::shared_ptr<IncomingQueue> IncomingQueue::make(lumerk::Executor pool, IncomingQueueLimits limits) {
  if (limits.parallel == 0) limits.parallel = 1;
  return std::make_shared<IncomingQueue>(std::move(pool), limits);
}

bool IncomingQueue::submit(Job job) {
  Entry entry{std::move(job), std::make_shared<lumerk::OffRuntimeJob>()};
  uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (running_ < limits_.parallel) {
      ++running_;
    } else if (waiting_.size() < limits_.capacity) {
      waiting_.push_back(std::move(entry));
      return true;
    } else {
      dropped = ++dropped_;
    }
  }
  if (dropped != 0) {
    write_error_line(fmt::format("[Secure] incoming queue full: received message dropped ({} so far)", dropped));
    return false;
  }
  start(std::move(entry));
  return true;
}

void IncomingQueue::start(Entry entry) {
  lumerk::asio::post(pool_,
                     [self = shared_from_this(), entry = std::move(entry)]() mutable { self->run(std::move(entry)); });
}

void IncomingQueue::run(Entry entry) {
  // One pool thread takes the waiting jobs in turn until none is left, so a
  // burst holds at most `parallel` of the pool's threads.
  std::optional<Entry> next(std::move(entry));
  while (next) {
    {
      const lumerk::NoForeignWaitScope no_waits;
      try {
        next->job();
      } catch (const std::exception& e) {
        write_error_line(fmt::format("[Secure] incoming message handling failed: {}", e.what()));
      }
    }
    // The job's captures go before it counts as finished.
    next.reset();
    std::lock_guard lock(mutex_);
    ++finished_;
    if (waiting_.empty()) {
      --running_;
    } else {
      next.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
}

uint64_t IncomingQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

uint64_t IncomingQueue::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::size_t IncomingQueue::backlog() const {
  std::lock_guard lock(mutex_);
  return running_ + waiting_.size();
}

}  // namespace messenger
