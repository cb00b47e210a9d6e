// Timing a wait against a limit without cutting it short: once the limit has
// passed, the log function is told "Duration limit exceeded: " and the
// limit; when the operation ends after more than the limit, it is told
// "Excessive duration: " and the time taken (both in the toolkit's duration
// text). The operation itself is awaited directly, so cancelling the caller
// cancels it as usual.
//
// Kept beside the table store until the core's shared duration recorder
// lands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/timer.h"

namespace lumerk::table_store_detail {

using DurationLog = std::function<void(const std::string&)>;

// The limit-exceeded report, made by a timer beside the operation. finish()
// stops it; a report already made stays made.
class LimitWatch : public std::enable_shared_from_this<LimitWatch> {
 public:
  LimitWatch(Executor ex, uint64_t limit_us, DurationLog log) : timer_(ex), limit_us_(limit_us), log_(std::move(log)) {}

  void start() {
    const uint64_t ms = limit_us_ / 1000;
    if (ms > UINT32_MAX) {
      Result<void, std::string> r = err("could not convert to milliseconds: " + std::to_string(limit_us_));
      unwrap_or_log(std::move(r));
    }
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(self->mutex_);
      if (!self->finished_) self->log_("Duration limit exceeded: " + format_duration_us(self->limit_us_));
    });
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    timer_.cancel();
  }

 private:
  Timer timer_;
  uint64_t limit_us_;
  DurationLog log_;
  std::mutex mutex_;
  bool finished_ = false;
};

template <class T>
Awaitable<T> record_duration(Awaitable<T> op, uint64_t limit_us, DurationLog log) {
  const Timestamp start = monotonic_timestamp();
  auto watch = std::make_shared<LimitWatch>(co_await asio::this_coro::executor, limit_us, log);
  watch->start();
  struct Finish {
    std::shared_ptr<LimitWatch> watch;
    ~Finish() { watch->finish(); }
  } finish{watch};
  T value = co_await std::move(op);
  watch->finish();
  const Timestamp end = monotonic_timestamp();
  const uint64_t elapsed = end > start ? end - start : 0;
  if (elapsed > limit_us) log("Excessive duration: " + format_duration_us(elapsed));
  co_return value;
}

}  // namespace lumerk::table_store_detail
