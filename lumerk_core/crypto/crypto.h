// The network core's cryptography component: it owns the crypto system of
// every supported kind (LMK0 only), hands out guards on them, keeps the
// process-wide key-agreement cache and offers the checks over sets of
// typed keys.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/crypto_system/crypto_system.h"
#include "lumerk_core/crypto/guard.h"
#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/core_types/typed_key_text.h"  // check_crypto_kind
#include "lumerk_core/core_types/api_error.h"

namespace lumerk {

namespace detail {

// A least-recently-used map from (public key, secret key) to the shared
// secret they agree on. Keys are hashed with a keyed hash under a random key
// drawn per cache. Not thread-safe: its owner locks around it.
class DhCache {
 public:
  struct Key {
    PublicKey key;
    SecretKey secret;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // A pair to look up, its keys not copied.
  struct KeyView {
    const PublicKey& key;
    const SecretKey& secret;
  };

  explicit DhCache(std::size_t capacity);
  // The index points into the list's nodes.
  DhCache(const DhCache&) = delete;
  DhCache& operator=(const DhCache&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }

  // The stored secret, the entry moved to the most-recently-used end.
  std::optional<SharedSecret> find(const KeyView& key);
  // Drops the least-recently-used entry when the cache holds more than its
  // capacity; true when one was dropped.
  bool evict_if_over_capacity();
  // Adds the pair at the most-recently-used end unless it is present (then
  // the stored entry stays as it was); true when added.
  bool insert_if_absent(Key key, SharedSecret value);

 private:
  struct Hasher {
    using is_transparent = void;
    std::array<uint8_t, 16> seed;  // the SipHash key
    std::size_t operator()(const KeyView& key) const;
    std::size_t operator()(const Key* key) const { return (*this)(KeyView{key->key, key->secret}); }
  };
  struct KeyPtrEqual {
    using is_transparent = void;
    bool operator()(const Key* a, const Key* b) const { return *a == *b; }
    bool operator()(const KeyView& a, const Key* b) const { return a.key == b->key && a.secret == b->secret; }
    bool operator()(const Key* a, const KeyView& b) const { return (*this)(b, a); }
  };
  using Entry = std::pair<Key, SharedSecret>;

  std::size_t capacity_;
  std::list<Entry> entries_;  // front: most recently used
  std::unordered_map<const Key*, std::list<Entry>::iterator, Hasher, KeyPtrEqual> index_;
};

}  // namespace detail

inline constexpr std::size_t kDhCacheCapacity = 4096;

struct CryptoInner {
  detail::DhCache dh_cache{kDhCacheCapacity};
  uint64_t dh_cache_misses = 0;  // pairs computed and inserted
  uint64_t dh_cache_hits = 0;    // lookups answered from the cache
  uint64_t dh_cache_lru = 0;     // entries evicted to make room

  std::string debug_text() const;
};

class Crypto final : public KeyAgreementCache {
 public:
  // An empty cache and a new LMK0 crypto system holding the registry.
  explicit Crypto(ComponentDirectoryHandle registry);

  // Builds the component and registers it in the registry, both as the
  // component and as the key-agreement cache that crypto systems reach.
  static std::shared_ptr<Crypto> create_registered(const ComponentDirectoryHandle& registry);

  // Component interface.
  std::string name() const { return "Crypto"; }
  std::vector<LogFacilityDecl> log_facilities() const;
  Awaitable<Result<void, LumerkAPIError>> init() const;
  Awaitable<Result<void, LumerkAPIError>> post_init() const;
  Awaitable<void> pre_terminate() const;
  Awaitable<void> terminate() const;

  // A guard on the crypto system of `kind`; nothing for an unsupported kind.
  std::optional<CryptoSystemGuard> get(CryptoKind kind) const;

  // The shared secret of the pair, from the cache or computed by `system`.
  // Key-check and agreement errors come back unchanged and touch nothing.
  // A memo: const, the cache behind the mutex changes all the same.
  APIResult<SharedSecret> cached_dh(const CryptoSystem& system, const PublicKey& key, const SecretKey& secret) const;
  // Through the LMK0 system, the only one.
  APIResult<SharedSecret> cached_dh(const PublicKey& key, const SecretKey& secret) override;

  // The keys whose signature verified, each signature checked against the
  // keys of its own kind (the first of them that verifies it is taken).
  // Nothing when a signature of a supported kind verifies with none of them.
  // Keys and signatures of unsupported kinds are skipped, so the group can
  // be empty: callers that need kinds use verify_signatures_of_kinds.
  APIResult<std::optional<PublicKeyGroup>> verify_signatures(std::span<const PublicKey> keys,
                                                             std::span<const uint8_t> data,
                                                             std::span<const Signature> signatures) const;
  // As verify_signatures, but also nothing when the group is empty or lacks
  // a key of one of `required_kinds`.
  APIResult<std::optional<PublicKeyGroup>> verify_signatures_of_kinds(std::span<const PublicKey> keys,
                                                                      std::span<const uint8_t> data,
                                                                      std::span<const Signature> signatures,
                                                                      std::span<const CryptoKind> required_kinds) const;

  // One signature per key pair of a supported kind, in key-pair order.
  APIResult<std::vector<Signature>> generate_signatures(std::span<const uint8_t> data,
                                                        std::span<const KeyPair> pairs) const;

  // Runs `op` on the crypto system of the value's kind; Generic
  // "unsupported crypto kind" when there is none.
  template <class T, class Op>
  auto with_crypto_system(const T& value, Op&& op) const -> std::invoke_result_t<Op, const CryptoSystem&> {
    const CryptoSystem* system = system_of(value.kind());
    if (system == nullptr) return err(LumerkAPIError::generic("unsupported crypto kind"));
    return std::forward<Op>(op)(*system);
  }

  // Generic "unsupported crypto kind" for a pair of another kind, else the
  // crypto system's key-pair check.
  APIResult<void> validate_keypair(const KeyPair& pair) const;

  // "Crypto { inner: CryptoInner { ... counters ... } }"; never the cache.
  std::string debug_text() const;

 private:
  const CryptoSystem* system_of(CryptoKind kind) const;

  ComponentDirectoryHandle registry_;
  std::shared_ptr<const CryptoSystem> lmk0_;
  mutable std::mutex inner_mutex_;
  mutable CryptoInner inner_;  // under inner_mutex_
};

}  // namespace lumerk
