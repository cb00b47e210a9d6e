// A hash map whose entries also form one list in order of use: the front is
// the least recently used entry, the back the most recently used. Every
// operation takes constant time on average; the list is threaded through
// the map's own nodes, whose addresses stay put when the map rehashes.
//
// The capacity bounds only insert_with_limit and move_to_front, which
// discard the least recently used entry when the map is over it; the
// largest 64-bit value means unbounded. Not thread-safe: its owner's lock
// guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace lumerk {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class RecordLruMap {
 public:
  static constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

  explicit RecordLruMap(uint64_t capacity = kUnbounded) : capacity_(capacity) {}
  RecordLruMap(RecordLruMap&& other) noexcept
      : map_(std::move(other.map_)), front_(other.front_), back_(other.back_), capacity_(other.capacity_) {
    other.map_.clear();
    other.front_ = other.back_ = nullptr;
  }
  RecordLruMap& operator=(RecordLruMap&& other) noexcept {
    if (this != &other) {
      map_ = std::move(other.map_);
      front_ = other.front_;
      back_ = other.back_;
      capacity_ = other.capacity_;
      other.map_.clear();
      other.front_ = other.back_ = nullptr;
    }
    return *this;
  }
  RecordLruMap(const RecordLruMap&) = delete;
  RecordLruMap& operator=(const RecordLruMap&) = delete;

  // Replaces a present key's value (the stored key stays), moves it to the
  // back and returns the previous value; appends a new key at the back.
  // Never evicts.
  std::optional<V> insert(K key, V value) {
    // try_emplace leaves key and value untouched when the key is present.
    auto [it, added] = map_.try_emplace(std::move(key), std::move(value));
    Entry& e = it->second;
    if (added) {
      e.key = &it->first;
      link_back(&e);
      return std::nullopt;
    }
    std::optional<V> previous(std::exchange(e.value, std::move(value)));
    touch(&e);
    return previous;
  }

  // Puts an absent key back at the front, as the least recently used entry;
  // false (and nothing changed) when the key is present. Never evicts.
  bool insert_least_recent(K key, V value) {
    auto [it, added] = map_.try_emplace(std::move(key), std::move(value));
    if (!added) return false;
    Entry& e = it->second;
    e.key = &it->first;
    link_front(&e);
    return true;
  }

  // insert, then discards the least recently used entry when the map is
  // over its capacity.
  std::optional<V> insert_with_limit(K key, V value) {
    std::optional<V> previous = insert(std::move(key), std::move(value));
    if (length() > capacity_) (void)pop_least_recent();
    return previous;
  }

  std::optional<std::pair<K, V>> pop_least_recent() {
    if (!front_) return std::nullopt;
    Entry* e = front_;
    unlink(e);
    auto node = map_.extract(*e->key);
    return std::pair<K, V>(std::move(node.key()), std::move(node.mapped().value));
  }

  // The value, now the most recently used; null when absent.
  V* get_and_touch(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    touch(&it->second);
    return &it->second.value;
  }

  // Whether the key is present; the order stays.
  bool contains(const K& key) const { return map_.find(key) != map_.end(); }

  // The value wherever it stands, without touching it; null when absent.
  const V* peek(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }

  // Takes the entry out wherever it stands; the others keep their order.
  std::optional<V> remove(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    unlink(&it->second);
    std::optional<V> value(std::move(it->second.value));
    map_.erase(it);
    return value;
  }

  // Discards the least recently used entry when over the capacity, then
  // moves the key's entry to the front; false when it is absent.
  bool move_to_front(const K& key) {
    if (length() > capacity_) (void)pop_least_recent();
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    Entry* e = &it->second;
    if (e != front_) {
      unlink(e);
      link_front(e);
    }
    return true;
  }

  void clear() {
    map_.clear();
    front_ = back_ = nullptr;
  }

  uint64_t length() const { return map_.size(); }
  uint64_t capacity() const { return capacity_; }
  bool empty() const { return map_.empty(); }

  // Calls f(key, value) from the least to the most recently used entry; an
  // f that returns bool stops the walk by returning false.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry* e = front_; e; e = e->next) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, const K&, const V&>, bool>) {
        if (!f(*e->key, e->value)) return;
      } else {
        f(*e->key, e->value);
      }
    }
  }

 private:
  struct Entry {
    explicit Entry(V&& v) : value(std::move(v)) {}
    V value;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    const K* key = nullptr;
  };

  void unlink(Entry* e) {
    (e->prev ? e->prev->next : front_) = e->next;
    (e->next ? e->next->prev : back_) = e->prev;
    e->prev = e->next = nullptr;
  }
  void link_back(Entry* e) {
    e->prev = back_;
    e->next = nullptr;
    (back_ ? back_->next : front_) = e;
    back_ = e;
  }
  void link_front(Entry* e) {
    e->next = front_;
    e->prev = nullptr;
    (front_ ? front_->prev : back_) = e;
    front_ = e;
  }
  void touch(Entry* e) {
    if (e == back_) return;
    unlink(e);
    link_back(e);
  }

  std::unordered_map<K, Entry, Hash, Eq> map_;
  Entry* front_ = nullptr;  // least recently used
  Entry* back_ = nullptr;   // most recently used
  uint64_t capacity_;
};

}  // namespace lumerk
