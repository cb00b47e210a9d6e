// Timing of long or lock-bound operations on the never-decreasing
// microsecond clock: a recorder that checks every started measurement is
// completed, and two wrappers around asynchronous sections that report a
// passed limit or a slow run through the caller's own log callback.
#pragma once

#include <boost/asio/error.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/timer.h"

namespace lumerk {

// Whole milliseconds (truncated); fails from 2^32 ms on.
Result<uint32_t, std::string> duration_to_millis(TimestampDuration duration);

// Monotonic time now minus `ts`; 0 when `ts` lies in the future.
TimestampDuration elapsed_since_timestamp(Timestamp ts);

class DurationRecorder {
 public:
  // `name` is the qualified operation name and must live for the process
  // (a literal).
  explicit DurationRecorder(std::string_view name);
  DurationRecorder(DurationRecorder&& other) noexcept
      : name_(other.name_), start_ts_(other.start_ts_), finished_(std::exchange(other.finished_, true)) {}
  DurationRecorder& operator=(DurationRecorder&&) = delete;
  DurationRecorder(const DurationRecorder&) = delete;
  DurationRecorder& operator=(const DurationRecorder&) = delete;
  // A recorder dropped before record() logs an error line with its debug form.
  ~DurationRecorder();

  // The time elapsed since the start (0 if the clock went back); marks the
  // measurement finished.
  TimestampDuration record();

  std::string_view name() const { return name_; }
  Timestamp start_ts() const { return start_ts_; }
  bool finished() const { return finished_; }
  std::string debug_text() const;

 private:
  std::string_view name_;
  Timestamp start_ts_;
  bool finished_ = false;
};

using DurationLimitLog = std::function<void(std::string)>;

namespace detail {

// The limit timer's side: it may report once, until the section is over.
struct DurationLimitWatch {
  std::mutex mutex;
  bool section_done = false;
  DurationLimitLog log;
};

void start_duration_limit_timer(Timer& timer, uint32_t limit_ms, TimestampDuration limit,
                                std::shared_ptr<DurationLimitWatch> watch);
// Marks the section over; once this returns the timer never calls the log.
void end_duration_limit_watch(DurationLimitWatch& watch);

}  // namespace detail

// Awaits `section` and returns its result. When the limit passes while it
// runs, `log` gets "Duration limit exceeded: " and the limit; when it ends
// later than the limit, "Excessive duration: " and the elapsed time. The
// section is never cut short; a section that ends in a fault or is
// cancelled reports nothing more.
template <class T>
Awaitable<T> with_duration_limit(Awaitable<T> section, TimestampDuration limit, DurationLimitLog log) {
  const Timestamp start = monotonic_timestamp();
  const uint32_t limit_ms = unwrap_or_log(duration_to_millis(limit));
  auto watch = std::make_shared<detail::DurationLimitWatch>();
  watch->log = std::move(log);
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor);
  detail::start_duration_limit_timer(timer, limit_ms, limit, watch);

  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr fault;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(section);
      value.emplace();
    } else {
      value.emplace(co_await std::move(section));
    }
  } catch (...) {
    fault = std::current_exception();
  }
  detail::end_duration_limit_watch(*watch);
  timer.cancel();
  if (fault) std::rethrow_exception(fault);

  const TimestampDuration elapsed = elapsed_since_timestamp(start);
  if (elapsed > limit) watch->log("Excessive duration: " + format_duration_us(elapsed));
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// Awaits `section`; when it took longer than `threshold`, `log` gets the
// elapsed time once.
template <class T>
Awaitable<T> with_slow_threshold(Awaitable<T> section, TimestampDuration threshold,
                                 std::function<void(TimestampDuration)> log) {
  const Timestamp start = monotonic_timestamp();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(section);
    const TimestampDuration elapsed = elapsed_since_timestamp(start);
    if (elapsed > threshold) log(elapsed);
  } else {
    T value = co_await std::move(section);
    const TimestampDuration elapsed = elapsed_since_timestamp(start);
    if (elapsed > threshold) log(elapsed);
    co_return value;
  }
}

}  // namespace lumerk
