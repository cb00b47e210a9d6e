// Content of the insecure keyring file: one CBOR map (RFC 8949) whose keys
// are arrays of three texts (application, service, key) and whose values are
// the escaped stored texts. Written with every head in its shortest form and
// the entries sorted; read back in any valid encoding of that shape.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumerk_tools/result.h"

namespace lumerk {

struct EntryIdentity {
  std::string application;
  std::string service;
  std::string key;

  friend bool operator==(const EntryIdentity&, const EntryIdentity&) = default;
  friend auto operator<=>(const EntryIdentity&, const EntryIdentity&) = default;
};

struct EntryIdentityHash {
  std::size_t operator()(const EntryIdentity& id) const;
};

// Entry identity to stored (escaped) text.
using SecretMap = std::unordered_map<EntryIdentity, std::string, EntryIdentityHash>;

// Every text in `map` must be UTF-8 (the key-ring checks its inputs).
std::vector<uint8_t> encode_secrets_file(const SecretMap& map);

// The map of a file, or a message naming the first fault and its offset.
// An empty input is the empty map.
Result<SecretMap, std::string> decode_secrets_file(std::span<const uint8_t> bytes);

}  // namespace lumerk
