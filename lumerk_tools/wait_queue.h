// A FIFO of suspended waiters that honours per-operation cancellation. It is
// the building block of every awaitable primitive of the toolkit (stop tokens,
// join handles, locks, semaphores): the owner keeps its state under one mutex,
// checks and registers under it, and completes waiters under it. A cancelled
// wait removes its waiter and completes with operation_aborted, so an
// abandoned wait leaves nothing behind.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/defer.hpp>

#include "lumerk_tools/asio.h"

namespace lumerk {

template <class Data = std::monostate>
class WaitQueue {
 public:
  // A type-erased, move-only completion handler.
  class Handler {
   public:
    Handler() = default;
    template <class H>
    explicit Handler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
    void operator()(error_code ec) && {
      auto impl = std::move(impl_);
      impl->call(ec);
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void call(error_code ec) = 0;
    };
    template <class H>
    struct Impl final : Base {
      explicit Impl(H&& h) : h(std::move(h)) {}
      void call(error_code ec) override { std::move(h)(ec); }
      H h;
    };
    std::unique_ptr<Base> impl_;
  };

  struct Waiter {
    Handler handler;
    Executor executor;
    Data data;
    bool done = false;
    WaitQueue* queue = nullptr;
    typename std::list<std::shared_ptr<Waiter>>::iterator pos;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  // `mutex` guards the owner's state and this queue; it must outlive the queue.
  explicit WaitQueue(std::mutex& mutex) : mutex_(mutex) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Suspends until a notify completes this waiter. `ready` runs under the
  // mutex first: when it returns true the wait completes at once (it may also
  // take the resource it checked). `on_cancel` runs under the mutex when the
  // wait is abandoned, after the waiter has left the queue.
  template <class Ready, class OnCancel, class Token = const asio::use_awaitable_t<>&>
  auto async_wait(Data data, Ready ready, OnCancel on_cancel, Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, data = std::move(data), ready = std::move(ready),
         on_cancel = std::move(on_cancel)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(mutex_);
          Executor ex = asio::get_associated_executor(handler);
          if (ready()) {
            lock.unlock();
            complete(ex, Handler(std::move(handler)), error_code{});
            return;
          }
          auto w = std::make_shared<Waiter>();
          w->executor = ex;
          w->handler = Handler(std::move(handler));
          w->data = std::move(data);
          w->queue = this;
          waiters_.push_back(w);
          w->pos = std::prev(waiters_.end());
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Waiter>(w), on_cancel](asio::cancellation_type) mutable {
              auto self = weak.lock();
              if (!self) return;
              WaitQueue* q = self->queue;
              std::unique_lock l(q->mutex_);
              if (self->done) return;
              self->done = true;
              q->waiters_.erase(self->pos);
              on_cancel();
              Handler h = std::move(self->handler);
              l.unlock();
              complete(self->executor, std::move(h), asio::error::operation_aborted);
            });
          }
        },
        token);
  }

  // Plain wait: completes when notified, or at once when `ready` holds.
  template <class Ready>
  auto wait(Ready ready) {
    return async_wait(Data{}, std::move(ready), [] {});
  }

  // All of the following require the mutex to be held.
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }
  Data* front_data() { return waiters_.empty() ? nullptr : &waiters_.front()->data; }

  // Completes the oldest waiter with success; false when there is none.
  bool notify_one() { return finish_oldest(Resume::Posted); }

  // The same, with the waiter's resumption handed to the calling thread: on
  // a thread that runs the waiter's executor it runs right after the
  // calling handler, on that thread, and no other thread is woken for it
  // (on a virtual machine a thread parked on an idle processor takes
  // hundreds of microseconds to wake). For a hand-off whose caller is about
  // to suspend anyway, as a lock's releaser usually is. Elsewhere it is
  // posted as notify_one posts it.
  bool hand_over_one() { return finish_oldest(Resume::AfterCaller); }

  void notify_all() {
    while (notify_one()) {
    }
  }

  // Completes, in queue order, every waiter for which `pick(data)` is true.
  // `pick` may update the owner's state as it grants. Returns the number
  // completed.
  template <class Pick>
  std::size_t notify_if(Pick pick) {
    std::size_t n = 0;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (pick((*it)->data)) {
        WaiterPtr w = std::move(*it);
        it = waiters_.erase(it);
        finish(*w);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

 private:
  enum class Resume { Posted, AfterCaller };

  bool finish_oldest(Resume resume) {
    if (waiters_.empty()) return false;
    WaiterPtr w = std::move(waiters_.front());
    waiters_.pop_front();
    finish(*w, resume);
    return true;
  }

  void finish(Waiter& w, Resume resume = Resume::Posted) {
    w.done = true;
    if (resume == Resume::AfterCaller) {
      asio::defer(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(error_code{}); });
      return;
    }
    complete(w.executor, std::move(w.handler), error_code{});
  }

  // Posted, never run inline: completions happen under the owner's mutex.
  static void complete(const Executor& ex, Handler h, error_code ec) {
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  std::mutex& mutex_;
  std::list<WaiterPtr> waiters_;
};

}  // namespace lumerk
