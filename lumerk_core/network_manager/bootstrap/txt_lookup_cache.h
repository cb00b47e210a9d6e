// The bootstrap's memory of DNS TXT answers: for each host name, exactly as
// asked (no case folding, no trailing-dot handling), the texts of its last
// non-empty answer and when they stop being used. At most 256 names; the
// least recently used leaves first. A plain object: the network manager's
// inner lock guards it, and the caller passes the time (monotonic
// microseconds).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/net_base/support/lru_map.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

inline constexpr std::size_t kTxtLookupCacheCapacity = 256;
inline constexpr TimestampDuration kTxtLookupCacheLifetime = 300'000'000;  // 300 s

struct TxtLookupEntry {
  Timestamp expiry = 0;
  std::vector<std::string> records;

  friend bool operator==(const TxtLookupEntry&, const TxtLookupEntry&) = default;
};

class TxtLookupCache {
 public:
  // A copy of the texts of `host` while `now` is before their expiry.
  // Finding the entry makes it the most recently used, expired or not; an
  // expired entry stays.
  std::optional<std::vector<std::string>> lookup(const std::string& host, Timestamp now);
  // Keeps `records` for `host` until `now` plus the lifetime (saturating),
  // as the most recently used entry; a new name beyond the capacity pushes
  // out the least recently used one. An empty list is not kept, and leaves
  // any entry of the name as it was.
  void store(const std::string& host, std::vector<std::string> records, Timestamp now);

  // The entry of `host`, its place unchanged.
  const TxtLookupEntry* peek(const std::string& host) const { return entries_.peek(host); }
  std::size_t size() const { return entries_.size(); }

 private:
  LruMap<std::string, TxtLookupEntry> entries_;
};

}  // namespace lumerk
