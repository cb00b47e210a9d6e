// The row keys of a record store's table: a record row is keyed by the
// record's opaque key, a subkey row by that key and the subkey number. Never
// the record key with its encryption key: that secret stays out of the
// table.
//
// Byte forms: a record row key is the key's four kind bytes followed by its
// bytes (36 bytes for a 32-byte key); a subkey row key adds the subkey
// number as a 32-bit little-endian integer (40 bytes).
//
// Order: the typed keys' (LMK0 before every other kind, other kinds by their
// bytes, then the key bytes, a prefix first), then the subkey number.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"

namespace lumerk {

struct RecordTableKey {
  OpaqueRecordKey record_key;

  // Generic "invalid cryptotyped format" under 4 bytes; any kind and any
  // key length (none included) otherwise.
  static APIResult<RecordTableKey> from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> bytes() const;

  // The record key's text form, "LMK0:" and its base64url.
  std::string to_string() const { return record_key.to_string(); }
  std::size_t hash() const { return record_key.hash(); }

  friend bool operator==(const RecordTableKey&, const RecordTableKey&) = default;
  friend std::strong_ordering operator<=>(const RecordTableKey& a, const RecordTableKey& b) {
    return a.record_key <=> b.record_key;
  }
};

struct SubkeyTableKey {
  OpaqueRecordKey record_key;
  uint32_t subkey = 0;

  std::vector<uint8_t> bytes() const;

  // The record key's text form, ":" and the subkey number in decimal.
  std::string to_string() const { return record_key.to_string() + ":" + std::to_string(subkey); }
  std::size_t hash() const { return record_key.hash() * 31 + std::hash<uint32_t>{}(subkey); }

  friend bool operator==(const SubkeyTableKey&, const SubkeyTableKey&) = default;
  friend std::strong_ordering operator<=>(const SubkeyTableKey& a, const SubkeyTableKey& b) {
    if (auto c = a.record_key <=> b.record_key; c != 0) return c;
    return a.subkey <=> b.subkey;
  }
};

}  // namespace lumerk

template <>
struct std::hash<lumerk::RecordTableKey> {
  std::size_t operator()(const lumerk::RecordTableKey& k) const noexcept { return k.hash(); }
};
template <>
struct std::hash<lumerk::SubkeyTableKey> {
  std::size_t operator()(const lumerk::SubkeyTableKey& k) const noexcept { return k.hash(); }
};
