// Bounding an operation by a deadline.
#pragma once

#include <cstdint>
#include <string>

#include "lumerk_tools/race.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/timer.h"

namespace lumerk {

struct TimeoutError {
  std::string to_string() const { return "Timeout"; }
  std::string debug_text() const { return "TimeoutError"; }
  bool operator==(const TimeoutError&) const = default;
};

// The operation's result, or TimeoutError once `ms` milliseconds have passed
// without it. The operation is cancelled (and has unwound) before
// TimeoutError is returned; a result it produced wins over the deadline.
template <class T>
Awaitable<Result<T, TimeoutError>> timeout(uint32_t ms, Awaitable<T> op) {
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  auto r = co_await race_first(std::move(op), timer.async_wait(asio::deferred));
  if (!r) co_return err(TimeoutError{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<T, TimeoutError>{};
  } else {
    co_return std::move(*r);
  }
}

}  // namespace lumerk
