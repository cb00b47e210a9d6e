// A map that keeps its entries in order of use, least recently used first.
// It sets no capacity of its own: owners trim it with their own rule (before
// or after an insertion) through pop_lru and trim_to.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace lumerk {

template <class K, class V, class Hash = std::hash<K>>
class LruMap {
 public:
  using Entry = std::pair<const K, V>;
  using const_iterator = typename std::list<Entry>::const_iterator;

  LruMap() = default;
  // The index points into the list's nodes.
  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;
  LruMap(LruMap&&) noexcept = default;
  LruMap& operator=(LruMap&&) noexcept = default;

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

  // The value, made the most recently used; nullptr when absent.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, it->second);
    return &it->second->second;
  }
  // The value, its place unchanged; nullptr when absent.
  V* peek(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(const K& key) const { return index_.contains(key); }

  // The value, made the most recently used; a default value is added when
  // absent.
  V& get_or_insert(const K& key) {
    if (V* v = get(key)) return *v;
    return emplace_back(key, V{});
  }
  // Sets the value and makes it the most recently used.
  V& insert(const K& key, V value) {
    if (V* v = get(key)) {
      *v = std::move(value);
      return *v;
    }
    return emplace_back(key, std::move(value));
  }

  bool remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // The least recently used entry, or nullptr.
  const Entry* lru() const { return entries_.empty() ? nullptr : &entries_.front(); }
  std::optional<std::pair<K, V>> pop_lru() {
    if (entries_.empty()) return std::nullopt;
    std::pair<K, V> out{entries_.front().first, std::move(entries_.front().second)};
    index_.erase(out.first);
    entries_.pop_front();
    return out;
  }
  // Drops least recently used entries until at most `n` remain.
  void trim_to(std::size_t n) {
    while (size() > n) pop_lru();
  }
  void clear() {
    index_.clear();
    entries_.clear();
  }

  // From the least to the most recently used; iterating changes no order.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Values may be changed in place, keys and order may not.
  template <class F>
  void for_each_mut(F&& f) {
    for (auto& e : entries_) f(e.first, e.second);
  }

 private:
  V& emplace_back(const K& key, V value) {
    entries_.emplace_back(key, std::move(value));
    auto last = std::prev(entries_.end());
    index_.emplace(last->first, last);
    return last->second;
  }

  std::list<Entry> entries_;
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace lumerk
