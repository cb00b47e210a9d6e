// CryptoSystemLMK0: kind, checks, random values, key pairs, signatures, key
// agreement and sealing. Hashing, ciphers and passwords are in lmk0_data.cpp.
#include "lumerk_core/crypto/crypto_system/lmk0.h"

#include <blake3.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "lumerk_core/crypto/crypto_system/ed25519ph.h"
#include "lumerk_core/crypto/crypto_system/field25519.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/tools.h"

namespace lumerk {
namespace {

constexpr std::string_view kSignContext = "LMK0_SIGN";
constexpr std::string_view kDhDomain = "LMK0_CRYPT";
constexpr std::string_view kSecretDomain = "LUMERK_API";
constexpr std::string_view kHpkeInfo = "lumerk-hpke/1";

LumerkAPIError length_error(std::string_view what, std::size_t actual, std::size_t expected) {
  return LumerkAPIError::generic(fmt::format("invalid {} length: {} != {}", what, actual, expected));
}

template <class T>
APIResult<void> check_typed(const T& v, std::string_view name, std::size_t expected) {
  if (v.kind() != kCryptoKindLMK0) return err(LumerkAPIError::generic(fmt::format("incorrect {} kind", name)));
  if (v.bytes().size() != expected) return err(length_error(name, v.bytes().size(), expected));
  return {};
}

// Rule P: a signing public key to its X25519 form.
APIResult<std::array<uint8_t, 32>> rule_p(std::span<const uint8_t> key) {
  if (key.size() != 32) return err(LumerkAPIError::internal("could not convert slice to array"));
  const std::span<const uint8_t, 32> k(key.data(), 32);
  if (!field25519::edwards_point_decodes(k)) return err(LumerkAPIError::internal("invalid compressed Edwards point"));
  return field25519::edwards_y_to_montgomery_u(k);
}

// Rule S: the first 32 bytes of SHA-512 over the whole secret.
void rule_s(uint8_t out[32], std::span<const uint8_t> secret) {
  uint8_t h[64];
  crypto_hash_sha512(h, secret.data(), secret.size());
  std::memcpy(out, h, 32);
  sodium_memzero(h, sizeof(h));
}

std::array<uint8_t, 17> hpke_info(CryptoKind kind) {
  std::array<uint8_t, 17> info;
  std::memcpy(info.data(), kHpkeInfo.data(), kHpkeInfo.size());
  std::memcpy(info.data() + 13, kind.bytes().data(), 4);
  return info;
}

void fill_random(std::span<uint8_t> out) { lumerk::random_bytes(out); }

}  // namespace

// The last few key pairs whose public key was found to belong to the secret,
// so signing checks a pair with one multiply the first time and with a hash
// afterwards. A pair is kept as a BLAKE3 hash of both keys under a key drawn
// at random for this cache, never as the keys themselves.
class CheckedSigningPairs {
 public:
  using Digest = std::array<uint8_t, BLAKE3_OUT_LEN>;

  CheckedSigningPairs() { lumerk::random_bytes(hash_key_); }
  ~CheckedSigningPairs() { secure_wipe(hash_key_); }
  CheckedSigningPairs(const CheckedSigningPairs&) = delete;
  CheckedSigningPairs& operator=(const CheckedSigningPairs&) = delete;

  // The loaded pair: 32 bytes of secret, then 32 of public key.
  Digest digest(std::span<const uint8_t, 64> pair) const {
    blake3_hasher h;
    blake3_hasher_init_keyed(&h, hash_key_.data());
    blake3_hasher_update(&h, pair.data(), pair.size());
    Digest out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    secure_wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&h), sizeof h));
    return out;
  }

  bool contains(const Digest& d) const {
    std::lock_guard lock(mutex_);
    return std::find(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count_), d) !=
           entries_.begin() + static_cast<std::ptrdiff_t>(count_);
  }

  // Adds a checked pair, replacing the oldest when full.
  void insert(const Digest& d) {
    std::lock_guard lock(mutex_);
    entries_[next_] = d;
    next_ = (next_ + 1) % kCapacity;
    count_ = std::min(count_ + 1, kCapacity);
  }

 private:
  static constexpr std::size_t kCapacity = 64;
  std::array<uint8_t, BLAKE3_KEY_LEN> hash_key_;
  mutable std::mutex mutex_;
  std::array<Digest, kCapacity> entries_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

CryptoSystemLMK0::CryptoSystemLMK0(ComponentDirectoryHandle registry)
    : registry_(std::move(registry)), checked_pairs_(std::make_shared<CheckedSigningPairs>()) {}

std::shared_ptr<Crypto> CryptoSystemLMK0::crypto() const {
  auto c = registry_->lookup<Crypto>();
  return unwrap_or_log(c ? std::optional(std::move(c)) : std::nullopt);
}

APIResult<SharedSecret> CryptoSystemLMK0::cached_dh(const PublicKey& key, const SecretKey& secret) const {
  (void)crypto();
  auto cache = registry_->lookup<KeyAgreementCache>();
  auto c = unwrap_or_log(cache ? std::optional(std::move(cache)) : std::nullopt);
  return c->cached_dh(key, secret);
}

std::vector<uint8_t> CryptoSystemLMK0::random_bytes(uint32_t len) const {
  std::vector<uint8_t> out(len);
  lumerk::random_bytes(out);
  return out;
}

Nonce CryptoSystemLMK0::random_nonce() const {
  std::array<uint8_t, 24> n;
  lumerk::random_bytes(n);
  return Nonce(n);
}

SharedSecret CryptoSystemLMK0::random_shared_secret() const {
  std::array<uint8_t, 32> s;
  lumerk::random_bytes(s);
  SharedSecret out(kCryptoKindLMK0, BareSharedSecret(s));
  secure_wipe(s);
  return out;
}

// Checks: the kind first, then the exact length.
APIResult<void> CryptoSystemLMK0::check_shared_secret(const SharedSecret& s) const {
  return check_typed(s, "shared secret", 32);
}
APIResult<void> CryptoSystemLMK0::check_nonce(const Nonce& n) const {
  if (n.size() != 24) return err(length_error("nonce", n.size(), 24));
  return {};
}
APIResult<void> CryptoSystemLMK0::check_hash_digest(const HashDigest& d) const {
  return check_typed(d, "hash digest", 32);
}
APIResult<void> CryptoSystemLMK0::check_public_key(const PublicKey& k) const {
  return check_typed(k, "public key", 32);
}
APIResult<void> CryptoSystemLMK0::check_secret_key(const SecretKey& k) const {
  return check_typed(k, "secret key", 32);
}
APIResult<void> CryptoSystemLMK0::check_signature(const Signature& s) const { return check_typed(s, "signature", 64); }
APIResult<void> CryptoSystemLMK0::check_keypair(const KeyPair& pair) const {
  if (pair.kind() != kCryptoKindLMK0) return err(LumerkAPIError::generic("incorrect keypair kind"));
  if (auto r = check_public_key(key_pair_public(pair)); !r) return r;
  return check_secret_key(key_pair_secret(pair));
}

KeyPair CryptoSystemLMK0::generate_keypair() const {
  std::array<uint8_t, 32> seed;
  lumerk::random_bytes(seed);
  const auto pk = ed25519ph::public_key_from_seed(seed);
  KeyPair pair = make_key_pair(kCryptoKindLMK0, BarePublicKey(pk), BareSecretKey(seed));
  secure_wipe(seed);
  return pair;
}

KeyPair CryptoSystemLMK0::generate_hpke_keypair() const {
  std::array<uint8_t, 32> ikm;
  lumerk::random_bytes(ikm);
  const hpke::X25519KeyPair kp = hpke::derive_key_pair(ikm);
  secure_wipe(ikm);
  return make_key_pair(kCryptoKindLMK0, BarePublicKey(kp.public_key), BareSecretKey(kp.secret_key));
}

// Checks both keys and loads them as one Ed25519 key pair (secret, then
// public), refusing a public key that is not the seed's; a pair already
// found sound is not derived again.
APIResult<std::array<uint8_t, 64>> CryptoSystemLMK0::load_signing_pair(const PublicKey& key,
                                                                       const SecretKey& secret) const {
  if (auto r = check_public_key(key); !r) return err(std::move(r).error());
  if (auto r = check_secret_key(secret); !r) return err(std::move(r).error());
  std::array<uint8_t, 64> pair;
  std::memcpy(pair.data(), secret.bytes().data(), 32);
  std::memcpy(pair.data() + 32, key.bytes().data(), 32);
  const auto checked = checked_pairs_->digest(pair);
  if (checked_pairs_->contains(checked)) return pair;
  const auto derived = ed25519ph::public_key_from_seed(std::span<const uint8_t, 32>(pair.data(), 32));
  if (sodium_memcmp(derived.data(), pair.data() + 32, 32) != 0) {
    secure_wipe(pair);
    return err(LumerkAPIError::parse_error("Keypair is invalid", "public key does not belong to the secret key"));
  }
  checked_pairs_->insert(checked);
  return pair;
}

APIResult<Signature> CryptoSystemLMK0::sign(const PublicKey& key, const SecretKey& secret, Bytes data) const {
  auto pair = load_signing_pair(key, secret);
  if (!pair) return err(std::move(pair).error());
  const auto ph = ed25519ph::prehash(data);
  const auto sig = ed25519ph::sign(ph, std::span<const uint8_t, 32>(pair->data(), 32),
                                   std::span<const uint8_t, 32>(pair->data() + 32, 32), kSignContext);
  secure_wipe(*pair);
  return Signature(kCryptoKindLMK0, BareSignature(sig));
}

APIResult<void> CryptoSystemLMK0::sign_in_place(const PublicKey& key, const SecretKey& secret,
                                                std::span<uint8_t> buffer, std::size_t start, std::size_t end,
                                                std::size_t position) const {
  auto pair = load_signing_pair(key, secret);
  if (!pair) return err(std::move(pair).error());
  if (end > buffer.size() || end < start) {
    secure_wipe(*pair);
    return err(LumerkAPIError::invalid_argument("range is out of bounds", "range", IndexRange{start, end}));
  }
  const auto ph = ed25519ph::prehash(buffer.subspan(start, end - start));
  const auto sig = ed25519ph::sign(ph, std::span<const uint8_t, 32>(pair->data(), 32),
                                   std::span<const uint8_t, 32>(pair->data() + 32, 32), kSignContext);
  secure_wipe(*pair);
  if (position > SIZE_MAX - 64 || position + 64 > buffer.size())
    return err(LumerkAPIError::parse_error("signature index is out of bounds", uint64_t{position}));
  std::memcpy(buffer.data() + position, sig.data(), 64);
  return {};
}

namespace {
APIResult<void> check_key_decodes(const PublicKey& key) {
  if (!field25519::edwards_point_decodes(std::span<const uint8_t, 32>(key.bytes().data(), 32)))
    return err(LumerkAPIError::parse_error("Public key is invalid", key));
  return {};
}
}  // namespace

// A key that verifies a signature is a point, so the decoding check that
// tells an invalid key from a bad signature runs only on the refusal path.
APIResult<bool> CryptoSystemLMK0::verify_prehashed(const PublicKey& key, std::span<const uint8_t, 64> signature,
                                                   std::span<const uint8_t, 64> prehashed) const {
  if (ed25519ph::verify_strict(signature, prehashed, std::span<const uint8_t, 32>(key.bytes().data(), 32),
                               kSignContext))
    return true;
  if (auto r = check_key_decodes(key); !r) return err(std::move(r).error());
  return false;
}

APIResult<bool> CryptoSystemLMK0::verify(const PublicKey& key, Bytes data, const Signature& signature) const {
  if (auto r = check_public_key(key); !r) return err(std::move(r).error());
  if (auto r = check_signature(signature); !r) return err(std::move(r).error());
  const auto ph = ed25519ph::prehash(data);
  return verify_prehashed(key, std::span<const uint8_t, 64>(signature.bytes().data(), 64), ph);
}

APIResult<bool> CryptoSystemLMK0::verify_in_place(const PublicKey& key, Bytes buffer, std::size_t start,
                                                  std::size_t end, std::size_t position) const {
  if (auto r = check_public_key(key); !r) return err(std::move(r).error());
  const bool range_ok = end <= buffer.size() && start <= end;
  const bool position_ok = position <= SIZE_MAX - 64 && position + 64 <= buffer.size();
  if (!range_ok || !position_ok) {
    if (auto r = check_key_decodes(key); !r) return err(std::move(r).error());
    if (!range_ok) return err(LumerkAPIError::internal("range is out of bounds"));
    return err(LumerkAPIError::internal("signature index is out of bounds"));
  }
  const auto ph = ed25519ph::prehash(buffer.subspan(start, end - start));
  return verify_prehashed(key, std::span<const uint8_t, 64>(buffer.data() + position, 64), ph);
}

APIResult<bool> CryptoSystemLMK0::validate_keypair(const PublicKey& key, const SecretKey& secret) const {
  if (auto r = check_public_key(key); !r) return err(std::move(r).error());
  if (auto r = check_secret_key(secret); !r) return err(std::move(r).error());
  static const std::array<uint8_t, 512> kZeros{};
  auto sig = sign(key, secret, kZeros);
  if (!sig) return false;
  auto ok = verify(key, kZeros, *sig);
  return ok && *ok;
}

APIResult<PublicKey> CryptoSystemLMK0::encapsulation_key_from_signing_key(const PublicKey& key) const {
  auto u = rule_p(key.bytes());
  if (!u) return err(LumerkAPIError::invalid_argument("encapsulation_key_from_signing_key", "key", u.error()));
  return PublicKey(kCryptoKindLMK0, BarePublicKey(*u));
}

APIResult<SecretKey> CryptoSystemLMK0::decapsulation_key_from_signing_secret(const SecretKey& secret) const {
  if (secret.bytes().size() != 32)
    return err(LumerkAPIError::invalid_argument("decapsulation_key_from_signing_secret", "secret",
                                                uint64_t{secret.bytes().size()}));
  std::array<uint8_t, 32> s;
  rule_s(s.data(), secret.bytes());
  SecretKey out(kCryptoKindLMK0, BareSecretKey(s));
  secure_wipe(s);
  return out;
}

APIResult<SharedSecret> CryptoSystemLMK0::compute_dh(const PublicKey& key, const SecretKey& secret) const {
  auto u = rule_p(key.bytes());
  if (!u) return err(std::move(u).error());
  uint8_t s[32];
  uint8_t raw[32] = {0};
  rule_s(s, secret.bytes());
  const int rc = crypto_scalarmult(raw, s, u->data());
  sodium_memzero(s, sizeof(s));
  if (rc != 0 || sodium_is_zero(raw, 32)) {
    sodium_memzero(raw, sizeof(raw));
    return err(LumerkAPIError::generic("dh was not contributory"));
  }
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, kDhDomain.data(), kDhDomain.size());
  blake3_hasher_update(&h, raw, 32);
  uint8_t out[32];
  blake3_hasher_finalize(&h, out, 32);
  sodium_memzero(raw, sizeof(raw));
  sodium_memzero(&h, sizeof(h));
  SharedSecret result(kCryptoKindLMK0, BareSharedSecret(std::span<const uint8_t>(out, 32)));
  sodium_memzero(out, sizeof(out));
  return result;
}

APIResult<SharedSecret> CryptoSystemLMK0::generate_shared_secret(const PublicKey& key, const SecretKey& secret,
                                                                 Bytes domain) const {
  auto s = compute_dh(key, secret);
  if (!s) return s;
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, s->bytes().data(), s->bytes().size());
  blake3_hasher_update(&h, domain.data(), domain.size());
  blake3_hasher_update(&h, kSecretDomain.data(), kSecretDomain.size());
  uint8_t out[32];
  blake3_hasher_finalize(&h, out, 32);
  sodium_memzero(&h, sizeof(h));
  SharedSecret result(kCryptoKindLMK0, BareSharedSecret(std::span<const uint8_t>(out, 32)));
  sodium_memzero(out, sizeof(out));
  return result;
}

APIResult<std::vector<uint8_t>> CryptoSystemLMK0::seal(const PublicKey& recipient, Bytes associated_data,
                                                       Bytes plaintext) const {
  return seal_with_random(recipient, associated_data, plaintext, fill_random);
}

APIResult<std::vector<uint8_t>> CryptoSystemLMK0::seal_with_random(const PublicKey& recipient, Bytes associated_data,
                                                                   Bytes plaintext,
                                                                   const hpke::RandomFill& random) const {
  const auto info = hpke_info(kind());
  auto sealed = hpke::hpke_seal(recipient.bytes(), info, associated_data, plaintext, random);
  if (!sealed) {
    if (sealed.error().kind == hpke::ErrorKind::InvalidRecipientKey)
      return err(LumerkAPIError::invalid_argument("hpke_seal", "recipient", sealed.error().text));
    return err(LumerkAPIError::generic(sealed.error().text));
  }
  // version, kind, encapsulated key, ciphertext
  std::vector<uint8_t> blob;
  blob.reserve(5 + 32 + sealed->ciphertext.size());
  blob.push_back(1);
  const auto kind_bytes = kind().bytes();
  blob.insert(blob.end(), kind_bytes.begin(), kind_bytes.end());
  blob.insert(blob.end(), sealed->encapsulated_key.begin(), sealed->encapsulated_key.end());
  blob.insert(blob.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return blob;
}

APIResult<std::vector<uint8_t>> CryptoSystemLMK0::open(const SecretKey& secret, Bytes associated_data,
                                                       Bytes sealed) const {
  // The reader: truncation below the header, version, kind, then the full
  // header with the encapsulated key.
  if (sealed.size() <= 4) return err(LumerkAPIError::parse_error("sealed blob is truncated", uint64_t{sealed.size()}));
  if (sealed[0] != 1) return err(LumerkAPIError::parse_error("unsupported hpke version", sealed[0]));
  const CryptoKind blob_kind({sealed[1], sealed[2], sealed[3], sealed[4]});
  if (blob_kind != kind())
    return err(LumerkAPIError::invalid_argument("sealed blob crypto kind does not match", "sealed", blob_kind));
  if (sealed.size() < 37) return err(LumerkAPIError::parse_error("sealed blob is truncated", uint64_t{sealed.size()}));
  const Bytes enc = sealed.subspan(5, 32);
  const Bytes ciphertext = sealed.subspan(37);

  const auto info = hpke_info(kind());
  auto plain = hpke::hpke_open(secret.bytes(), enc, info, associated_data, ciphertext);
  if (!plain) {
    if (plain.error().kind == hpke::ErrorKind::InvalidSecretKey)
      return err(LumerkAPIError::invalid_argument("hpke_open", "secret", plain.error().text));
    return err(LumerkAPIError::generic(plain.error().text));
  }
  return std::move(*plain);
}

}  // namespace lumerk
