#include "lumerk_core/crypto/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "lumerk_core/crypto/cached_signature_checks.h"
#include "lumerk_core/crypto/crypto_system/lmk0.h"
#include "lumerk_core/crypto/verified_signature_cache.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/tools.h"

namespace lumerk {

namespace detail {

namespace {
std::array<uint8_t, crypto_shorthash_KEYBYTES> random_hash_key() {
  std::array<uint8_t, crypto_shorthash_KEYBYTES> key;
  lumerk::random_bytes(key);
  return key;
}

// The kind, the length and the bytes of one key at `out`; returns the end.
uint8_t* put_part(uint8_t* out, CryptoKind kind, std::span<const uint8_t> bytes) {
  const auto& k = kind.bytes();
  std::memcpy(out, k.data(), k.size());
  out += k.size();
  const uint64_t length = bytes.size();
  std::memcpy(out, &length, sizeof length);
  out += sizeof length;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}
constexpr std::size_t kKeyPartHeader = 4 + sizeof(uint64_t);
}  // namespace

DhCache::DhCache(std::size_t capacity) : capacity_(capacity), index_(capacity + 2, Hasher{random_hash_key()}) {}

std::size_t DhCache::Hasher::operator()(const KeyView& key) const {
  // SipHash over the typed public key, under the cache's random key with
  // the secret key's first bytes folded in: pairs of one public key and
  // different secrets (a hop's key with many routes' keys) still spread,
  // and the input is half of both keys' (a route's assembly looks up one
  // pair a hop). The folded key is wiped after. Public keys of the usual
  // sizes fit on the stack, so a look-up allocates nothing.
  std::array<uint8_t, crypto_shorthash_KEYBYTES> hash_key = seed;
  const std::span<const uint8_t> secret = key.secret.bytes();
  for (std::size_t i = 0; i < std::min(hash_key.size(), secret.size()); ++i) hash_key[i] ^= secret[i];
  const std::size_t size = kKeyPartHeader + key.key.bytes().size();
  std::array<uint8_t, 64> local;
  std::vector<uint8_t> large;
  uint8_t* input = local.data();
  if (size > local.size()) {
    large.resize(size);
    input = large.data();
  }
  put_part(input, key.key.kind(), key.key.bytes());
  std::array<uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), input, size, hash_key.data());
  sodium_memzero(hash_key.data(), hash_key.size());
  uint64_t h;
  static_assert(sizeof h == crypto_shorthash_BYTES);
  std::memcpy(&h, out.data(), sizeof h);
  return static_cast<std::size_t>(h);
}

std::optional<SharedSecret> DhCache::find(const KeyView& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

bool DhCache::evict_if_over_capacity() {
  if (entries_.size() <= capacity_) return false;
  index_.erase(&entries_.back().first);
  entries_.pop_back();
  return true;
}

bool DhCache::insert_if_absent(Key key, SharedSecret value) {
  if (index_.find(&key) != index_.end()) return false;
  entries_.emplace_front(std::move(key), std::move(value));
  index_.emplace(&entries_.front().first, entries_.begin());
  return true;
}

VerifiedSignatureCache::VerifiedSignatureCache(std::size_t capacity) : capacity_(capacity), index_(capacity + 2) {
  lumerk::random_bytes(hash_key_);
}

VerifiedSignatureCache::Digest VerifiedSignatureCache::digest(const PublicKey& key, const Signature& signature,
                                                              std::span<const uint8_t> data) const {
  // Each part with its kind and length, so no two checks hash alike.
  const std::size_t size = 2 * kKeyPartHeader + key.bytes().size() + signature.bytes().size();
  std::array<uint8_t, 160> local;
  std::vector<uint8_t> large;
  uint8_t* parts = local.data();
  if (size > local.size()) {
    large.resize(size);
    parts = large.data();
  }
  put_part(put_part(parts, key.kind(), key.bytes()), signature.kind(), signature.bytes());
  crypto_generichash_state state;
  crypto_generichash_init(&state, hash_key_.data(), hash_key_.size(), sizeof(Digest));
  crypto_generichash_update(&state, parts, size);
  crypto_generichash_update(&state, data.data(), data.size());
  Digest out;
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

std::size_t VerifiedSignatureCache::Hasher::operator()(const Digest& digest) const {
  std::size_t h;
  std::memcpy(&h, digest.data(), sizeof h);
  return h;
}

bool VerifiedSignatureCache::contains(const Digest& digest) {
  auto it = index_.find(digest);
  if (it == index_.end()) return false;
  entries_.splice(entries_.begin(), entries_, it->second);
  return true;
}

void VerifiedSignatureCache::insert(const Digest& digest) {
  if (contains(digest)) return;
  entries_.push_front(digest);
  index_.emplace(digest, entries_.begin());
  if (entries_.size() <= capacity_) return;
  index_.erase(entries_.back());
  entries_.pop_back();
}

}  // namespace detail

namespace {

// The checks that passed, for every Crypto component of the process: a
// pass depends on the key, the signature and the bytes alone. Never
// destroyed: CPU-pool threads, which verify, may outlive main.
constexpr std::size_t kPassedChecksCapacity = 1024;
struct PassedChecks {
  std::mutex mutex;
  detail::VerifiedSignatureCache cache{kPassedChecksCapacity};  // under mutex, but for its digests
};
PassedChecks& passed_checks() {
  static PassedChecks* const checks = new PassedChecks();
  return *checks;
}

// The section of this thread in which only the cache answers, if any.
thread_local CachedSignatureChecksOnly* t_cached_checks_only = nullptr;

}  // namespace

CachedSignatureChecksOnly::CachedSignatureChecksOnly() { t_cached_checks_only = this; }

CachedSignatureChecksOnly::~CachedSignatureChecksOnly() { t_cached_checks_only = nullptr; }

std::string CryptoInner::debug_text() const {
  return "CryptoInner { dh_cache_misses: " + std::to_string(dh_cache_misses) +
         ", dh_cache_hits: " + std::to_string(dh_cache_hits) + ", dh_cache_lru: " + std::to_string(dh_cache_lru) + " }";
}

Crypto::Crypto(ComponentDirectoryHandle registry)
    : registry_(std::move(registry)), lmk0_(std::make_shared<CryptoSystemLMK0>(registry_)) {}

std::shared_ptr<Crypto> Crypto::create_registered(const ComponentDirectoryHandle& registry) {
  auto crypto = std::make_shared<Crypto>(registry);
  registry->register_component<Crypto>(crypto);
  registry->register_component<KeyAgreementCache>(crypto);
  return crypto;
}

std::vector<LogFacilityDecl> Crypto::log_facilities() const { return {{"crypto", {"#common"}}}; }

Awaitable<Result<void, LumerkAPIError>> Crypto::init() const { co_return Result<void, LumerkAPIError>{}; }
Awaitable<Result<void, LumerkAPIError>> Crypto::post_init() const { co_return Result<void, LumerkAPIError>{}; }
Awaitable<void> Crypto::pre_terminate() const { co_return; }
Awaitable<void> Crypto::terminate() const { co_return; }

const CryptoSystem* Crypto::system_of(CryptoKind kind) const { return kind == kCryptoKindLMK0 ? lmk0_.get() : nullptr; }

std::optional<CryptoSystemGuard> Crypto::get(CryptoKind kind) const {
  if (kind != kCryptoKindLMK0) return std::nullopt;
  return CryptoSystemGuard(lmk0_);
}

APIResult<SharedSecret> Crypto::cached_dh(const PublicKey& key, const SecretKey& secret) {
  return cached_dh(*lmk0_, key, secret);
}

APIResult<SharedSecret> Crypto::cached_dh(const CryptoSystem& system, const PublicKey& key,
                                          const SecretKey& secret) const {
  if (auto r = system.check_public_key(key); !r) return err(std::move(r.error()));
  if (auto r = system.check_secret_key(secret); !r) return err(std::move(r.error()));
  {
    std::lock_guard lock(inner_mutex_);
    if (auto hit = inner_.dh_cache.find({key, secret})) {
      ++inner_.dh_cache_hits;
      return std::move(*hit);
    }
  }
  // The agreement runs outside the lock; two callers missing on one pair
  // both compute it, and the second insertion counts as a hit.
  auto computed = system.compute_dh(key, secret);
  if (!computed) return computed;
  std::lock_guard lock(inner_mutex_);
  if (inner_.dh_cache.evict_if_over_capacity()) ++inner_.dh_cache_lru;
  if (inner_.dh_cache.insert_if_absent(detail::DhCache::Key{key, secret}, *computed))
    ++inner_.dh_cache_misses;
  else
    ++inner_.dh_cache_hits;
  return computed;
}

APIResult<bool> verify_once(const CryptoSystem& system, const PublicKey& key, std::span<const uint8_t> data,
                            const Signature& signature) {
  PassedChecks& passed = passed_checks();
  const detail::VerifiedSignatureCache::Digest digest = passed.cache.digest(key, signature, data);
  {
    std::lock_guard lock(passed.mutex);
    if (passed.cache.contains(digest)) return true;
  }
  if (t_cached_checks_only != nullptr) {
    t_cached_checks_only->missed_ = true;
    return err(LumerkAPIError::generic("signature not checked here"));
  }
  // The check runs outside the lock.
  APIResult<bool> valid = system.verify(key, data, signature);
  if (valid && *valid) {
    std::lock_guard lock(passed.mutex);
    passed.cache.insert(digest);
  }
  return valid;
}

APIResult<std::optional<PublicKeyGroup>> Crypto::verify_signatures(std::span<const PublicKey> keys,
                                                                   std::span<const uint8_t> data,
                                                                   std::span<const Signature> signatures) const {
  PublicKeyGroup verified;
  verified.items.reserve(keys.size());
  for (const auto& signature : signatures) {
    const CryptoSystem* system = system_of(signature.kind());
    if (system == nullptr) continue;
    bool signer_found = false;
    for (const auto& key : keys) {
      if (key.kind() != signature.kind()) continue;
      const APIResult<bool> valid = verify_once(*system, key, data, signature);
      if (!valid) return err(valid.error());
      if (*valid) {
        verified.typed_group_add(key);
        signer_found = true;
        break;
      }
    }
    if (!signer_found) return std::optional<PublicKeyGroup>();
  }
  return std::optional<PublicKeyGroup>(std::move(verified));
}

APIResult<std::optional<PublicKeyGroup>> Crypto::verify_signatures_of_kinds(
    std::span<const PublicKey> keys, std::span<const uint8_t> data, std::span<const Signature> signatures,
    std::span<const CryptoKind> required_kinds) const {
  auto verified = verify_signatures(keys, data, signatures);
  if (!verified || !*verified) return verified;
  const PublicKeyGroup& group = **verified;
  const bool complete = std::all_of(required_kinds.begin(), required_kinds.end(),
                                    [&](CryptoKind kind) { return group.typed_group_contains_kind(kind); });
  if (group.empty() || !complete) return std::optional<PublicKeyGroup>();
  return verified;
}

APIResult<std::vector<Signature>> Crypto::generate_signatures(std::span<const uint8_t> data,
                                                              std::span<const KeyPair> pairs) const {
  std::vector<Signature> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) {
    const CryptoSystem* system = system_of(pair.kind());
    if (system == nullptr) continue;
    auto signature = system->sign(key_pair_public(pair), key_pair_secret(pair), data);
    if (!signature) return err(std::move(signature.error()));
    out.push_back(std::move(*signature));
  }
  return out;
}

APIResult<void> Crypto::validate_keypair(const KeyPair& pair) const {
  return with_crypto_system(pair, [&](const CryptoSystem& system) { return system.check_keypair(pair); });
}

std::string Crypto::debug_text() const {
  std::lock_guard lock(inner_mutex_);
  return "Crypto { inner: " + inner_.debug_text() + " }";
}

}  // namespace lumerk
