// A FIFO of suspended waiters that honours per-operation cancellation. It is
// the building block of every awaitable primitive of the toolkit (stop tokens,
// join handles, locks, semaphores): the owner keeps its state under one mutex,
// checks and registers under it, and completes waiters under it. A cancelled
// wait removes its waiter and completes with operation_aborted, so an
// abandoned wait leaves nothing behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/typed_post.h"

namespace lumerk {

namespace detail {
// A suspended waiter: one allocation holds its links in the queue, its
// handler (in the typed part), the handler's executor and the owner's data.
// It is shared by the queue (or the completion on its way) and by the
// cancellation hook in the waiter's slot, which the waiter's next operation
// may replace long after the completion.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  std::atomic<int> refs{1};
  // Set under the owner's mutex when the waiter leaves the queue.
  std::atomic<bool> done{false};
  Executor executor;
  // Takes the handler out, lets go of one reference and, when `call`,
  // calls the handler with `ec`.
  void (*resume)(WaitNode*, error_code ec, bool call) = nullptr;
  void (*destroy)(WaitNode*) = nullptr;

  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(this);
  }
};

// The posted completion: owns the queue's reference to its node, and
// drops the handler uncalled when it is destroyed without running (as an
// executor shutting down does).
class WaitResume {
 public:
  WaitResume(WaitNode* node, error_code ec) : node_(node), ec_(ec) {}
  WaitResume(WaitResume&& other) noexcept : node_(std::exchange(other.node_, nullptr)), ec_(other.ec_) {}
  WaitResume(const WaitResume&) = delete;
  WaitResume& operator=(const WaitResume&) = delete;
  WaitResume& operator=(WaitResume&&) = delete;
  ~WaitResume() {
    if (node_) node_->resume(node_, ec_, false);
  }
  void operator()() {
    WaitNode* node = std::exchange(node_, nullptr);
    node->resume(node, ec_, true);
  }

 private:
  WaitNode* node_;
  error_code ec_;
};

// The completion of a wait that is ready at once. One type a handler type,
// not a lambda a wait: every wait of a file with the same handler (the
// coroutines' own) shares one instantiation of the executor chain it is
// posted through.
template <class Handler>
struct ReadyCompletion {
  Handler handler;
  void operator()() { std::move(handler)(error_code{}); }
};

// Posts or defers a waiter's completion to its executor. Out of line: the
// executor chain a post instantiates (each kind of executor, the strands)
// is compiled once instead of in every file that waits or notifies.
void post_resume(const Executor& ex, WaitResume resume);
void defer_resume(const Executor& ex, WaitResume resume);
}  // namespace detail

template <class Data = std::monostate>
class WaitQueue {
 public:
  // `mutex` guards the owner's state and this queue; it must outlive the queue.
  explicit WaitQueue(std::mutex& mutex) : mutex_(mutex) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Waiters still queued are dropped uncalled.
  ~WaitQueue() {
    while (Node* n = head_) {
      unlink(n);
      n->done.store(true, std::memory_order_release);
      n->resume(n, error_code{}, false);
    }
  }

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
          if (ready()) {
            lock.unlock();
            Executor ex = asio::get_associated_executor(handler);
            post_to(ex, detail::ReadyCompletion<decltype(handler)>{std::move(handler)});
            return;
          }
          Node* n = make_node(std::move(handler));
          n->data = std::move(data);
          link(n);
          if (slot.is_connected()) {
            n->refs.store(2, std::memory_order_relaxed);
            slot.template emplace<CancelHook<OnCancel>>(this, n, std::move(on_cancel));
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
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  Data* front_data() { return head_ ? &head_->data : nullptr; }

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
    std::size_t count = 0;
    for (Node* n = head_; n != nullptr;) {
      Node* next = static_cast<Node*>(n->next);
      if (pick(n->data)) {
        unlink(n);
        finish(n, Resume::Posted);
        ++count;
      }
      n = next;
    }
    return count;
  }

 private:
  enum class Resume { Posted, AfterCaller };

  struct Node : detail::WaitNode {
    Data data{};
  };

  // The node with its handler, allocated as the handler allocates (asio's
  // per-thread recycling when it says nothing).
  template <class H, class Alloc>
  struct Typed final : Node {
    Typed(H&& h, const Alloc& a) : handler(std::move(h)), alloc(a) {}
    H handler;
    [[no_unique_address]] Alloc alloc;

    using Own = typename std::allocator_traits<Alloc>::template rebind_alloc<Typed>;
    static void resume_with(detail::WaitNode* base, error_code ec, bool call) {
      auto* self = static_cast<Typed*>(base);
      H h = std::move(self->handler);
      self->release();
      if (call) std::move(h)(ec);
    }
    static void destroy_own(detail::WaitNode* base) {
      auto* self = static_cast<Typed*>(base);
      Own own(self->alloc);
      std::allocator_traits<Own>::destroy(own, self);
      std::allocator_traits<Own>::deallocate(own, self, 1);
    }
  };

  template <class H>
  static Node* make_node(H&& handler) {
    using Handler = std::decay_t<H>;
    auto alloc = asio::get_associated_allocator(handler, asio::recycling_allocator<void>());
    using Node_ = Typed<Handler, decltype(alloc)>;
    typename Node_::Own own(alloc);
    Node_* n = std::allocator_traits<typename Node_::Own>::allocate(own, 1);
    try {
      std::allocator_traits<typename Node_::Own>::construct(own, n, std::move(handler), alloc);
    } catch (...) {
      std::allocator_traits<typename Node_::Own>::deallocate(own, n, 1);
      throw;
    }
    n->executor = asio::get_associated_executor(n->handler);
    n->resume = &Node_::resume_with;
    n->destroy = &Node_::destroy_own;
    return n;
  }

  // The waiter's cancellation: holds a reference to its node for as long
  // as the slot keeps it.
  template <class OnCancel>
  class CancelHook {
   public:
    CancelHook(WaitQueue* queue, Node* node, OnCancel on_cancel)
        : queue_(queue), node_(node), on_cancel_(std::move(on_cancel)) {}
    CancelHook(CancelHook&& other) noexcept
        : queue_(other.queue_), node_(std::exchange(other.node_, nullptr)), on_cancel_(std::move(other.on_cancel_)) {}
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;
    CancelHook& operator=(CancelHook&&) = delete;
    ~CancelHook() {
      if (node_) node_->release();
    }

    void operator()(asio::cancellation_type) {
      // A waiter already completed is left as it is, its queue untouched
      // (its owner may be gone by now).
      if (node_->done.load(std::memory_order_acquire)) return;
      std::unique_lock lock(queue_->mutex_);
      if (node_->done.load(std::memory_order_relaxed)) return;
      node_->done.store(true, std::memory_order_relaxed);
      queue_->unlink(node_);
      on_cancel_();
      lock.unlock();
      // The queue's reference goes with the completion; the hook keeps its own.
      detail::post_resume(node_->executor, detail::WaitResume(node_, asio::error::operation_aborted));
    }

   private:
    WaitQueue* queue_;
    Node* node_;
    OnCancel on_cancel_;
  };

  void link(Node* n) {
    n->prev = tail_;
    n->next = nullptr;
    if (tail_) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
    ++size_;
  }

  void unlink(Node* n) {
    if (n->prev) {
      n->prev->next = n->next;
    } else {
      head_ = static_cast<Node*>(n->next);
    }
    if (n->next) {
      n->next->prev = n->prev;
    } else {
      tail_ = static_cast<Node*>(n->prev);
    }
    n->prev = n->next = nullptr;
    --size_;
  }

  bool finish_oldest(Resume resume) {
    if (!head_) return false;
    Node* n = head_;
    unlink(n);
    finish(n, resume);
    return true;
  }

  // Posted, never run inline: completions happen under the owner's mutex.
  static void finish(Node* n, Resume resume) {
    n->done.store(true, std::memory_order_release);
    if (resume == Resume::AfterCaller) {
      detail::defer_resume(n->executor, detail::WaitResume(n, error_code{}));
    } else {
      detail::post_resume(n->executor, detail::WaitResume(n, error_code{}));
    }
  }

  std::mutex& mutex_;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace lumerk
