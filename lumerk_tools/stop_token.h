// Cooperative cancellation: the owner holds a StopSource and hands StopTokens
// to its tasks; destroying (or firing) the source wakes every token.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

class StopToken;
namespace detail {
struct StopState;
}  // namespace detail

// A hook run once when a token's source fires, for a waiter on a hot path
// that needs no queue entry, allocation or completion of its own (a send
// raced against its network's stop). Attached, it sits in the source's
// list; it runs on the firing thread under the source's lock, so it must
// be short and must not touch the token. Detached (or destroyed) it never
// runs again: detach waits for a run in progress.
class StopHook {
 public:
  using Fn = void (*)(StopHook&);
  explicit StopHook(Fn fn) : fn_(fn) {}
  ~StopHook() { detach(); }
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;

  // False, with nothing attached, when the source has fired already or
  // the token never fires. At most one token at a time.
  bool attach(const StopToken& token);
  void detach();

 private:
  friend struct detail::StopState;
  Fn fn_;
  std::shared_ptr<detail::StopState> state_;  // while attached
  StopHook* prev_ = nullptr;
  StopHook* next_ = nullptr;
};

namespace detail {
struct StopState {
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  // The attached hooks, under `mutex`.
  StopHook* hooks = nullptr;

  void fire() {
    if (stopped.exchange(true)) return;
    std::lock_guard lock(mutex);
    waiters.notify_all();
    while (StopHook* hook = hooks) {
      unlink(*hook);
      hook->fn_(*hook);
    }
  }

  // Under `mutex`.
  void unlink(StopHook& hook) {
    if (hook.prev_ != nullptr)
      hook.prev_->next_ = hook.next_;
    else
      hooks = hook.next_;
    if (hook.next_ != nullptr) hook.next_->prev_ = hook.prev_;
    hook.prev_ = hook.next_ = nullptr;
  }
};

// The queue of the token that never fires: its waits end by cancellation only.
WaitQueue<>& never_stopping_queue();
}  // namespace detail

class StopToken {
 public:
  StopToken() = default;  // a token that never fires
  bool is_stopped() const { return state_ && state_->stopped.load(); }
  // Completes once the source has fired (at once if it already has). Honours
  // cancellation of the awaiting operation. The wait holds the shared state,
  // not the token, so `source.token().wait()` may outlive its temporary.
  Awaitable<void> wait() const { return wait_on(state_); }
  // The same wait as an asynchronous operation completing with an error
  // code (operation_aborted when cancelled), so that a race against the
  // token, given `async_wait(asio::deferred)`, needs no coroutine of its own
  // and throws nothing when the other side wins.
  template <class Token>
  auto async_wait(Token&& token) const {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<detail::StopState> state) {
          start_wait(std::move(handler), std::move(state));
        },
        token, state_);
  }

 private:
  template <class Handler>
  static void start_wait(Handler handler, std::shared_ptr<detail::StopState> state) {
    if (!state) {
      detail::never_stopping_queue().async_wait(
          {}, [] { return false; }, [] {}, std::move(handler));
      return;
    }
    detail::StopState* s = state.get();
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    // The waiter holds the state, as the coroutine form does.
    s->waiters.async_wait(
        {}, [s] { return s->stopped.load(); }, [] {},
        asio::bind_cancellation_slot(slot, asio::bind_executor(ex, [state = std::move(state), h = std::move(handler)](
                                                                       error_code ec) mutable { std::move(h)(ec); })));
  }

  friend class StopSource;
  friend class StopHook;
  static Awaitable<void> wait_on(std::shared_ptr<detail::StopState> state);
  explicit StopToken(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<detail::StopState>()) {}
  ~StopSource() { fire(); }
  StopSource(StopSource&&) noexcept = default;
  StopSource& operator=(StopSource&& other) noexcept {
    if (this != &other) {
      fire();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  StopToken token() const { return StopToken(state_); }
  bool is_stopped() const { return state_ && state_->stopped.load(); }
  // Fires now, as destruction would.
  void fire() {
    if (state_) state_->fire();
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

inline StopSource new_stop_source() { return StopSource(); }

}  // namespace lumerk
