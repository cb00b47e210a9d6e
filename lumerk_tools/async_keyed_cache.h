// A bounded least-recently-used cache of values that are expensive to
// compute: a task locks the key (one async lock per key), then reads, stores
// or drops the key's entry through the guard, computing the value itself in
// between if needed. Tasks with equal keys take turns; tasks with different
// keys only meet in the short map operations. A task that can check a value
// itself may read the entry first without the key's lock, and lock the key
// only to compute.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "lumerk_tools/async_tag_lock.h"

namespace lumerk {

namespace detail {
template <class K, class V, class Hash>
struct LruMap {
  explicit LruMap(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::size_t capacity;
  // Least recently used first.
  std::list<std::pair<K, V>> order;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index;

  std::optional<V> get(const K& key) {
    std::lock_guard lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    order.splice(order.end(), order, it->second);
    return it->second->second;
  }

  std::optional<V> insert(const K& key, V value) {
    std::lock_guard lock(mutex);
    std::optional<V> previous;
    auto it = index.find(key);
    if (it != index.end()) {
      previous = std::exchange(it->second->second, std::move(value));
      order.splice(order.end(), order, it->second);
    } else {
      order.emplace_back(key, std::move(value));
      index.emplace(key, std::prev(order.end()));
    }
    if (index.size() > capacity) {
      index.erase(order.front().first);
      order.pop_front();
    }
    return previous;
  }

  std::optional<V> remove(const K& key) {
    std::lock_guard lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second->second));
    order.erase(it->second);
    index.erase(it);
    return value;
  }

  std::size_t len() {
    std::lock_guard lock(mutex);
    return index.size();
  }
};
}  // namespace detail

// The hold on one key. Dropping it lets the next task with an equal key in;
// nothing in the map changes.
template <class K, class V, class Hash = std::hash<K>>
class AsyncKeyedCacheGuard {
 public:
  std::optional<V> get() const { return lru_->get(key_); }
  std::optional<V> insert(V value) const { return lru_->insert(key_, std::move(value)); }
  std::optional<V> remove() const { return lru_->remove(key_); }
  const K& key() const { return key_; }

  AsyncKeyedCacheGuard(AsyncTagLockGuard<K, Hash> tag, std::shared_ptr<detail::LruMap<K, V, Hash>> lru, K key)
      : tag_(std::move(tag)), lru_(std::move(lru)), key_(std::move(key)) {}

 private:
  AsyncTagLockGuard<K, Hash> tag_;
  std::shared_ptr<detail::LruMap<K, V, Hash>> lru_;
  K key_;
};

template <class K, class V, class Hash = std::hash<K>>
class AsyncKeyedCache {
 public:
  explicit AsyncKeyedCache(std::size_t capacity) : lru_(std::make_shared<detail::LruMap<K, V, Hash>>(capacity)) {}

  // Waits as long as another guard of an equal key exists.
  Awaitable<AsyncKeyedCacheGuard<K, V, Hash>> lock_key(K key) const {
    return lock_key_impl(tag_table_, lru_, std::move(key));
  }

  // The key's entry, made the most recently used, read without locking the
  // key and without waiting: a holder of the key may replace or drop it
  // right after. For callers that can tell a value still good from a stale
  // one; a miss or a stale value goes through lock_key, where the entry is
  // read again.
  std::optional<V> get_unlocked(const K& key) const { return lru_->get(key); }

  std::size_t len() const { return lru_->len(); }

 private:
  static Awaitable<AsyncKeyedCacheGuard<K, V, Hash>> lock_key_impl(AsyncTagLockTable<K, Hash> table,
                                                                   std::shared_ptr<detail::LruMap<K, V, Hash>> lru,
                                                                   K key) {
    auto tag = co_await table.lock_tag(key);
    co_return AsyncKeyedCacheGuard<K, V, Hash>(std::move(tag), std::move(lru), std::move(key));
  }

  AsyncTagLockTable<K, Hash> tag_table_;
  std::shared_ptr<detail::LruMap<K, V, Hash>> lru_;
};

}  // namespace lumerk
