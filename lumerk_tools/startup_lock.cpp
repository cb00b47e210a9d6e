#include "lumerk_tools/startup_lock.h"

#include <thread>

namespace lumerk {

Result<StartupLockGuard, StartupLockAlreadyStartedError> StartupLock::startup() const {
  for (;;) {
    auto hold = state_->startup_state.try_write_owned();
    if (hold) {
      if (state_->started.load()) return err(StartupLockAlreadyStartedError{});
      StopSource fresh;
      {
        std::lock_guard lock(state_->stop_mutex);
        // Assigning fires the old source.
        state_->stop_source = std::move(fresh);
      }
      return StartupLockGuard(state_, std::move(*hold), true);
    }
    if (state_->started.load()) return err(StartupLockAlreadyStartedError{});
    // Stopped, and the exclusive hold was not free. Either a start-up or
    // shut-down holds or awaits it (then a shared hold cannot be taken
    // either), or a probe or a refused enter holds a shared hold for a few
    // instructions; those never suspend while holding, so try again rather
    // than report a start-up that is not there.
    if (!state_->startup_state.try_read_owned()) return err(StartupLockAlreadyStartedError{});
    std::this_thread::yield();
  }
}

Awaitable<Result<StartupLockGuard, StartupLockAlreadyShutDownError>> StartupLock::shutdown() const {
  auto state = state_;
  {
    std::optional<StopSource> old;
    {
      std::lock_guard lock(state->stop_mutex);
      old.swap(state->stop_source);
    }
  }  // fired here, before any wait
  auto hold = co_await state->startup_state.write_owned();
  if (!state->started.load()) co_return err(StartupLockAlreadyShutDownError{});
  co_return StartupLockGuard(state, std::move(hold), false);
}

Result<StartupLockEnterGuard, StartupLockNotStartedError> StartupLock::enter() const {
  // A stopped component is refused without touching the lock, so refusals do
  // not get in the way of a start-up.
  if (!state_->started.load()) return err(StartupLockNotStartedError{});
  auto hold = state_->startup_state.try_read_owned();
  if (!hold || !state_->started.load()) return err(StartupLockNotStartedError{});
  return StartupLockEnterGuard(std::move(*hold));
}

bool StartupLock::is_started() const {
  auto hold = state_->startup_state.try_read_owned();
  return hold && state_->started.load();
}

bool StartupLock::is_shut_down() const {
  auto hold = state_->startup_state.try_read_owned();
  return hold && !state_->started.load();
}

std::optional<StopToken> StartupLock::stop_token() const {
  std::lock_guard lock(state_->stop_mutex);
  if (!state_->stop_source) return std::nullopt;
  return state_->stop_source->token();
}

}  // namespace lumerk
