// Runs one background operation at a time and keeps its task's handle until
// somebody collects the result. A run is never waited for in order to start
// one and never cancelled: asking while a run is going starts nothing, asking
// after it has ended collects its result and starts the next run in the same
// step. The runner's claim makes concurrent callers fail fast with busy
// instead of queueing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lumerk_tools/result.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {

// Another operation of the runner holds its claim.
struct SingleFutureBusy {
  std::string debug_text() const { return "Busy"; }
  bool operator==(const SingleFutureBusy&) const = default;
};

template <class T>
struct SingleSpawnOutcome {
  std::optional<T> previous;  // the result of an ended run, collected now
  bool started = false;       // whether this call started a new run
};

template <class T>
class MustJoinSingleFuture {
  static_assert(!std::is_void_v<T>, "runs yield a value");

  struct State {
    std::mutex mutex;
    bool locked = false;
    std::optional<MustJoinHandle<T>> join_handle;
  };

  // The claim, taken when the runner was free. Giving it up stores the handle
  // it holds back (unless that run has been collected), so a join that is
  // abandoned leaves the run to be collected later instead of the runner
  // busy for good.
  class Claim {
   public:
    explicit Claim(std::shared_ptr<State> s) : state_(std::move(s)) {
      std::lock_guard lock(state_->mutex);
      if (state_->locked) {
        state_.reset();
        return;
      }
      state_->locked = true;
      handle_ = std::exchange(state_->join_handle, std::nullopt);
    }
    Claim(Claim&& o) noexcept : state_(std::move(o.state_)), handle_(std::move(o.handle_)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim() { release(std::nullopt); }

    bool held() const { return state_ != nullptr; }
    std::optional<MustJoinHandle<T>>& handle() { return handle_; }

    // replace_handle: clears the claim and stores `next` as the handle.
    void release(std::optional<MustJoinHandle<T>> next) {
      if (!state_) return;
      if (!next && handle_ && handle_->valid() && !handle_->completed()) next = std::move(handle_);
      handle_.reset();
      std::optional<MustJoinHandle<T>> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->locked = false;
        dropped = std::exchange(state_->join_handle, std::move(next));
      }
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
    std::optional<MustJoinHandle<T>> handle_;
  };

 public:
  MustJoinSingleFuture() : state_(std::make_shared<State>()) {}

  // Never waits. `maker` is called, at most once, only when a new run starts.
  template <class Maker>
  Result<SingleSpawnOutcome<T>, SingleFutureBusy> single_spawn(std::string_view name, Maker&& maker) const {
    Claim claim(state_);
    if (!claim.held()) return err(SingleFutureBusy{});
    SingleSpawnOutcome<T> out;
    if (auto& h = claim.handle()) {
      auto ended = h->poll();
      if (!ended) {
        claim.release(std::move(h));  // still going: leave it alone
        return out;
      }
      out.previous = std::move(*ended);
    }
    out.started = true;
    claim.release(spawn(name, std::forward<Maker>(maker)()));
    return out;
  }

  // The result of the last run, waiting for it if it is still going; nothing
  // when no run is uncollected. The claim is taken when join is called, not
  // when it is first awaited.
  Awaitable<Result<std::optional<T>, SingleFutureBusy>> join() const { return join_impl(Claim(state_)); }

 private:
  static Awaitable<Result<std::optional<T>, SingleFutureBusy>> join_impl(Claim claim) {
    if (!claim.held()) co_return err(SingleFutureBusy{});
    std::optional<T> result;
    if (claim.handle()) result.emplace(co_await claim.handle()->join());
    claim.release(std::nullopt);
    co_return result;
  }

  std::shared_ptr<State> state_;
};

}  // namespace lumerk
