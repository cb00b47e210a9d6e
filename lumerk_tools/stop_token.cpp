#include "lumerk_tools/stop_token.h"

namespace lumerk {

namespace detail {
WaitQueue<>& never_stopping_queue() {
  // Made once and never destroyed. A waiter still parked here when the
  // process exits belongs to a runtime that has already gone: dropping it
  // among the static destructors destroyed its coroutine against that
  // runtime's freed executors (a crash at exit, about one stop in five).
  static std::mutex never_mutex;
  static WaitQueue<>* const never = new WaitQueue<>(never_mutex);
  return *never;
}
}  // namespace detail

bool StopHook::attach(const StopToken& token) {
  detach();
  const std::shared_ptr<detail::StopState>& state = token.state_;
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  if (state->stopped.load()) return false;
  next_ = state->hooks;
  if (next_ != nullptr) next_->prev_ = this;
  state->hooks = this;
  state_ = state;
  return true;
}

void StopHook::detach() {
  if (!state_) return;
  {
    // Fired meanwhile: already unlinked (after its run, which held the lock).
    std::lock_guard lock(state_->mutex);
    if (prev_ != nullptr || next_ != nullptr || state_->hooks == this) state_->unlink(*this);
  }
  state_.reset();
}

Awaitable<void> StopToken::wait_on(std::shared_ptr<detail::StopState> state) {
  if (!state) {
    // Never fires: wait until the operation is cancelled.
    co_await detail::never_stopping_queue().wait([] { return false; });
    co_return;
  }
  co_await state->waiters.wait([&] { return state->stopped.load(); });
}

}  // namespace lumerk
