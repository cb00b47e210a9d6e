// The keys of the routing table's own table "routing_table" beside the
// saved documents (saved_routing_table.h), and the cache validity key that
// decides whether a saved table still belongs to this configuration.
#pragma once

#include <cstdint>
#include <string_view>

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/crypto/guard.h"

namespace lumerk {

inline constexpr std::string_view kCacheValidityKeyKey = "cache_validity_key";
inline constexpr uint32_t kRoutingTableColumn = 0;

// A BLAKE3-256 digest over what a saved table depends on: the configured
// LMK0 public key (empty without one), the bootstrap entries with their
// count, and the network key password (unset counts as empty). Each is
// prefixed by its 32-bit little-endian length, so that no two
// configurations share a digest by concatenating alike, and the password
// itself is never stored.
ByteBuffer routing_table_cache_validity_key(const LumerkConfig& config);

}  // namespace lumerk
