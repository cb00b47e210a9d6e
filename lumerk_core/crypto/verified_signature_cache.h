// A least-recently-used set of signature checks that passed, each kept as
// a keyed hash (under a random key drawn per cache) of the public key, the
// signature and the signed bytes. A signed record met again unchanged (a
// peer's node info in every operation it sends, the next node a route hop
// names) is then not checked a second time. Only passes are kept: a check
// that failed is made again each time. Not thread-safe: its owner locks
// around it; `digest` reads only the key, which never changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>

#include "lumerk_core/typed_keys/typed_key.h"

namespace lumerk::detail {

class VerifiedSignatureCache {
 public:
  using Digest = std::array<uint8_t, 32>;

  explicit VerifiedSignatureCache(std::size_t capacity);
  VerifiedSignatureCache(const VerifiedSignatureCache&) = delete;
  VerifiedSignatureCache& operator=(const VerifiedSignatureCache&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }

  Digest digest(const PublicKey& key, const Signature& signature, std::span<const uint8_t> data) const;
  // Whether the check passed before; a present entry moves to the
  // most-recently-used end.
  bool contains(const Digest& digest);
  // Keeps a passed check, dropping the least-recently-used one past the
  // capacity.
  void insert(const Digest& digest);

 private:
  struct Hasher {
    // The digest is already a keyed hash: its first bytes serve.
    std::size_t operator()(const Digest& digest) const;
  };

  std::size_t capacity_;
  std::array<uint8_t, 32> hash_key_;
  std::list<Digest> entries_;  // front: most recently used
  std::unordered_map<Digest, std::list<Digest>::iterator, Hasher> index_;
};

}  // namespace lumerk::detail
