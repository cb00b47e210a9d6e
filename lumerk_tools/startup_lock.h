// The lifetime guard of a component: operations enter it shared for as long
// as they run, start-up and shut-down take it exclusively. Nothing but
// shutdown ever waits. Shut-down fires the lock's stop source before it
// waits, so operations that race their long waits against a token of it end
// instead of holding the shut-down up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/async_rw_lock.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/source_location.h"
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
// One live enter, linked into its lock's ring while its guard exists.
struct StartupLockEnterLink {
  StartupLockEnterLink* prev = nullptr;
  StartupLockEnterLink* next = nullptr;
  SourceLocation where;
  int64_t entered_ns = 0;  // on the clock source's steady clock
};

struct StartupLockState {
  StartupLockState(std::string_view owner_name, std::string_view log_target) : owner(owner_name), target(log_target) {
    enters.prev = enters.next = &enters;
  }
  AsyncRwLock<> startup_state;
  // Written only under the exclusive hold.
  std::atomic<bool> started{false};
  std::mutex stop_mutex;
  std::optional<StopSource> stop_source;
  // The live enters (a ring around `enters`), and whether a shut-down has
  // fired the stop source and when: from then on no enter is let in.
  std::mutex enters_mutex;
  StartupLockEnterLink enters;
  bool stopping = false;
  int64_t stop_fired_ns = 0;
  const std::string owner;
  const std::string target;
};
}  // namespace detail

// The exclusive hold of a start-up or shut-down.
class StartupLockGuard {
 public:
  StartupLockGuard(StartupLockGuard&&) noexcept = default;
  StartupLockGuard& operator=(StartupLockGuard&& o) noexcept {
    if (this != &o) {
      abandon();
      state_ = std::move(o.state_);
      hold_ = std::move(o.hold_);
      success_value_ = o.success_value_;
    }
    return *this;
  }
  ~StartupLockGuard() { abandon(); }

  // Stores the guard's outcome (started for a start-up, stopped for a
  // shut-down) and releases the hold. A guard dropped without it only
  // releases the hold (a shut-down's lets operations in again).
  void success() && {
    state_->started.store(success_value_);
    hold_.reset();
  }

 private:
  friend class StartupLock;
  StartupLockGuard(std::shared_ptr<detail::StartupLockState> s, AsyncRwLockOwnedWriteGuard<std::monostate> hold,
                   bool success_value)
      : state_(std::move(s)), hold_(std::move(hold)), success_value_(success_value) {}
  void abandon() noexcept;
  std::shared_ptr<detail::StartupLockState> state_;
  std::optional<AsyncRwLockOwnedWriteGuard<std::monostate>> hold_;
  bool success_value_;
};

// A shared hold: the component counts as started while one exists. It is
// known to its lock, with the place it was entered at, for as long as it
// lives.
class StartupLockEnterGuard {
  struct Key {};

 public:
  StartupLockEnterGuard(Key, std::shared_ptr<detail::StartupLockState> s, AsyncRwLockReadGuard<std::monostate> hold,
                        SourceLocation where, int64_t entered_ns) noexcept
      : state_(std::move(s)), hold_(std::move(hold)) {
    link_.where = where;
    link_.entered_ns = entered_ns;
  }
  StartupLockEnterGuard(StartupLockEnterGuard&& o) noexcept;
  StartupLockEnterGuard& operator=(StartupLockEnterGuard&& o) noexcept;
  ~StartupLockEnterGuard() { leave(); }

 private:
  friend class StartupLock;
  // Both under the state's enters_mutex.
  void link_after(detail::StartupLockEnterLink* at) noexcept;
  void take_place_of(detail::StartupLockEnterLink& other) noexcept;
  void leave() noexcept;
  std::shared_ptr<detail::StartupLockState> state_;
  std::optional<AsyncRwLockReadGuard<std::monostate>> hold_;
  detail::StartupLockEnterLink link_;
};

class StartupLock {
 public:
  // How long after its stop source fired a shut-down waits for the
  // operations in the lock before it names them, and how long an operation
  // may stay in after it before its leaving is logged. Operations race
  // their long waits against the stop and leave within milliseconds; a
  // second is far beyond that even on a loaded machine, and well within
  // the bounds a detach waits for a stop.
  static constexpr int64_t kOutlivedStopNs = 1'000'000'000;

  // A lock whose lines name nobody, under the "startup_lock" target.
  StartupLock() : StartupLock("", "startup_lock") {}
  // The owner's name ("network manager") and its log target name the
  // lock's lines.
  StartupLock(std::string_view owner, std::string_view log_target)
      : state_(std::make_shared<detail::StartupLockState>(owner, log_target)) {}
  StartupLock(const StartupLock&) = delete;
  StartupLock& operator=(const StartupLock&) = delete;

  // Never waits.
  Result<StartupLockGuard, StartupLockAlreadyStartedError> startup() const;
  // Fires the stop source, then waits for the exclusive hold. Once the
  // stop has fired, enter() refuses. When the wait lasts beyond
  // kOutlivedStopNs, each operation still in is logged (warn) with the
  // place it entered at and how long ago.
  Awaitable<Result<StartupLockGuard, StartupLockAlreadyShutDownError>> shutdown() const;
  // Never waits. The guard remembers `where`; one released more than
  // kOutlivedStopNs after a shut-down fired the stop is logged (warn) with
  // its place and how long it outlived the stop.
  Result<StartupLockEnterGuard, StartupLockNotStartedError> enter(
      SourceLocation where = SourceLocation::current()) const;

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
