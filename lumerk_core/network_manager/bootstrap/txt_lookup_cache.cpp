#include "lumerk_core/network_manager/bootstrap/txt_lookup_cache.h"

#include <limits>
#include <utility>

namespace lumerk {

std::optional<std::vector<std::string>> TxtLookupCache::lookup(const std::string& host, Timestamp now) {
  const TxtLookupEntry* entry = entries_.get(host);
  if (entry == nullptr || now >= entry->expiry) return std::nullopt;
  return entry->records;
}

void TxtLookupCache::store(const std::string& host, std::vector<std::string> records, Timestamp now) {
  if (records.empty()) return;
  constexpr Timestamp kLast = std::numeric_limits<Timestamp>::max();
  const Timestamp expiry = now > kLast - kTxtLookupCacheLifetime ? kLast : now + kTxtLookupCacheLifetime;
  entries_.insert(host, TxtLookupEntry{expiry, std::move(records)});
  entries_.trim_to(kTxtLookupCacheCapacity);
}

}  // namespace lumerk
