// The lifetime guard of a component: operations enter it shared for as long
// as they run, start-up and shut-down take it exclusively. Nothing but
// shutdown ever waits. Shut-down fires the lock's stop source before it
// waits, so operations that race their long waits against a token of it end
// instead of holding the shut-down up.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumerk_tools/async_rw_lock.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

struct StartupLockAlreadyStartedError {
  std::string to_string() const { return "Already started"; }
  std::string debug_text() const { return "StartupLockAlreadyStartedError"; }
  bool operator==(const StartupLockAlreadyStartedError&) const = default;
};

struct StartupLockNotStartedError {
  std::string to_string() const { return "Not started"; }
  std::string debug_text() const { return "StartupLockNotStartedError"; }
  bool operator==(const StartupLockNotStartedError&) const = default;
};

struct StartupLockAlreadyShutDownError {
  std::string to_string() const { return "Already shut down"; }
  std::string debug_text() const { return "StartupLockAlreadyShutDownError"; }
  bool operator==(const StartupLockAlreadyShutDownError&) const = default;
};

namespace detail {
struct StartupLockState {
  AsyncRwLock<> startup_state;
  // Written only under the exclusive hold.
  std::atomic<bool> started{false};
  std::mutex stop_mutex;
  std::optional<StopSource> stop_source;
};
}  // namespace detail

// The exclusive hold of a start-up or shut-down.
class StartupLockGuard {
 public:
  StartupLockGuard(StartupLockGuard&&) noexcept = default;
  StartupLockGuard& operator=(StartupLockGuard&&) noexcept = default;

  // Stores the guard's outcome (started for a start-up, stopped for a
  // shut-down) and releases the hold. A guard dropped without it only
  // releases the hold.
  void success() && {
    state_->started.store(success_value_);
    hold_.reset();
  }

 private:
  friend class StartupLock;
  StartupLockGuard(std::shared_ptr<detail::StartupLockState> s, AsyncRwLockOwnedWriteGuard<std::monostate> hold,
                   bool success_value)
      : state_(std::move(s)), hold_(std::move(hold)), success_value_(success_value) {}
  std::shared_ptr<detail::StartupLockState> state_;
  std::optional<AsyncRwLockOwnedWriteGuard<std::monostate>> hold_;
  bool success_value_;
};

// A shared hold: the component counts as started while one exists.
class StartupLockEnterGuard {
 public:
  StartupLockEnterGuard(StartupLockEnterGuard&&) noexcept = default;
  StartupLockEnterGuard& operator=(StartupLockEnterGuard&&) noexcept = default;

 private:
  friend class StartupLock;
  explicit StartupLockEnterGuard(AsyncRwLockOwnedReadGuard<std::monostate> hold) : hold_(std::move(hold)) {}
  AsyncRwLockOwnedReadGuard<std::monostate> hold_;
};

class StartupLock {
 public:
  StartupLock() : state_(std::make_shared<detail::StartupLockState>()) {}
  StartupLock(const StartupLock&) = delete;
  StartupLock& operator=(const StartupLock&) = delete;

  // Never waits.
  Result<StartupLockGuard, StartupLockAlreadyStartedError> startup() const;
  // Fires the stop source, then waits for the exclusive hold.
  Awaitable<Result<StartupLockGuard, StartupLockAlreadyShutDownError>> shutdown() const;
  // Never waits.
  Result<StartupLockEnterGuard, StartupLockNotStartedError> enter() const;

  // Hints only: both are false while a start-up or shut-down holds or awaits
  // the exclusive hold.
  bool is_started() const;
  bool is_shut_down() const;

  // A token of the current start-up's stop source, or nothing while stopped
  // or once a shut-down has begun.
  std::optional<StopToken> stop_token() const;

  std::string debug_text() const { return "StartupLock { startup_state: .., stop_source: .. }"; }

 private:
  std::shared_ptr<detail::StartupLockState> state_;
};

}  // namespace lumerk
