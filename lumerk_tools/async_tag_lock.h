// One asynchronous exclusive lock per tag value, created when the first task
// asks for a tag and removed when its last holder or waiter is gone. Locks of
// different tags never wait for each other. A lock_tag wait that is cancelled
// (or times out) takes its registration back, so abandoned waits cannot make
// the table grow.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "lumerk_tools/async_mutex.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

template <class T, class Hash = std::hash<T>>
class AsyncTagLockTable;

namespace detail {
template <class T, class Hash>
struct TagLockTableState {
  struct Entry {
    std::shared_ptr<AsyncMutex<>> mutex;
    std::size_t waiters = 0;  // registered lock_tag calls whose guard is not released
  };
  std::mutex mutex;
  std::unordered_map<T, Entry, Hash> table;

  // Takes back one registration of `tag`; runs under `mutex`.
  void deregister(const T& tag) {
    auto it = table.find(tag);
    std::optional<typename std::unordered_map<T, Entry, Hash>::iterator> found;
    if (it != table.end()) found = it;
    auto entry = unwrap_or_log(std::move(found));
    if (--entry->second.waiters == 0) table.erase(entry);
  }
};

template <class T, class Hash>
struct TagLockGuardState {
  TagLockGuardState(T t, std::shared_ptr<TagLockTableState<T, Hash>> tbl, AsyncMutexOwnedGuard<std::monostate> g)
      : tag(std::move(t)), table(std::move(tbl)), guard(std::move(g)) {}
  ~TagLockGuardState() {
    std::lock_guard lock(table->mutex);
    table->deregister(tag);
    // Released under the table's lock, after the entry's count went down:
    // a lock_tag arriving meanwhile either waits on this same mutex or finds
    // no entry and makes a fresh one.
    guard.reset();
  }
  T tag;
  std::shared_ptr<TagLockTableState<T, Hash>> table;
  std::optional<AsyncMutexOwnedGuard<std::monostate>> guard;
};
}  // namespace detail

// The hold on one tag. Copies share the hold; the tag is released when the
// last copy is dropped.
template <class T, class Hash = std::hash<T>>
class AsyncTagLockGuard {
 public:
  const T& tag() const { return state_->tag; }

 private:
  friend class AsyncTagLockTable<T, Hash>;
  explicit AsyncTagLockGuard(std::shared_ptr<detail::TagLockGuardState<T, Hash>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TagLockGuardState<T, Hash>> state_;
};

template <class T, class Hash>
class AsyncTagLockTable {
  using State = detail::TagLockTableState<T, Hash>;

 public:
  AsyncTagLockTable() : inner_(std::make_shared<State>()) {}

  // Waits until no other holder of `tag` exists.
  Awaitable<AsyncTagLockGuard<T, Hash>> lock_tag(T tag) const { return lock_tag_impl(inner_, std::move(tag)); }

  // The number of tags that have a holder or a waiter.
  std::size_t len() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->table.size();
  }
  bool is_empty() const { return len() == 0; }

 private:
  static Awaitable<AsyncTagLockGuard<T, Hash>> lock_tag_impl(std::shared_ptr<State> table, T tag) {
    std::shared_ptr<AsyncMutex<>> mutex;
    {
      std::lock_guard lock(table->mutex);
      auto& entry = table->table[tag];
      if (!entry.mutex) entry.mutex = std::make_shared<AsyncMutex<>>();
      ++entry.waiters;
      mutex = entry.mutex;
    }
    std::optional<AsyncMutexOwnedGuard<std::monostate>> guard;
    std::exception_ptr abandoned;
    try {
      guard.emplace(co_await mutex->lock_owned());
    } catch (...) {
      abandoned = std::current_exception();
    }
    mutex.reset();
    if (abandoned) {
      {
        std::lock_guard lock(table->mutex);
        table->deregister(tag);
      }
      std::rethrow_exception(abandoned);
    }
    auto state =
        std::make_shared<detail::TagLockGuardState<T, Hash>>(std::move(tag), std::move(table), std::move(*guard));
    co_return AsyncTagLockGuard<T, Hash>(std::move(state));
  }

  std::shared_ptr<State> inner_;
};

}  // namespace lumerk
