#include "src/secure_service/crypto/sealing.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace messenger::crypto {
namespace {

// libsodium must be initialised before its random source and its selected
// implementations are used; a failure leaves nothing safe to do.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// The AEAD's bound on one message (its block counter would wrap beyond it).
constexpr unsigned long long kLocalBodyLimit = (1ULL << 38) - 64;

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }

Key x25519_public_key(const Key& secret_key) {
  ensure_sodium();
  Key public_key{};
  crypto_scalarmult_curve25519_base(public_key.data(), secret_key.data());
  return public_key;
}

lumerk::Result<SecretKey, std::string> derive_box_key(const Key& own_secret_key, const Key& peer_public_key) {
  ensure_sodium();
  static_assert(crypto_box_curve25519xchacha20poly1305_BEFORENMBYTES == 32);
  SecretKey key;
  // Fails for a peer key whose shared secret is all zeros (small order).
  if (crypto_box_curve25519xchacha20poly1305_beforenm(key.bytes.data(), peer_public_key.data(),
                                                      own_secret_key.data()) != 0)
    return lumerk::err(std::string("The peer public key is not a usable X25519 key."));
  return key;
}

Bytes secretbox_seal(const Key& key, const Nonce& nonce, std::span<const uint8_t> plaintext) {
  ensure_sodium();
  Bytes sealed(plaintext.size() + kTagSize);
  crypto_secretbox_xchacha20poly1305_easy(sealed.data(), plaintext.data(), plaintext.size(), nonce.data(), key.data());
  return sealed;
}

std::optional<Bytes> secretbox_open(const Key& key, const Nonce& nonce, std::span<const uint8_t> sealed) {
  ensure_sodium();
  if (sealed.size() < kTagSize) return std::nullopt;
  Bytes plain(sealed.size() - kTagSize);
  if (crypto_secretbox_xchacha20poly1305_open_easy(plain.data(), sealed.data(), sealed.size(), nonce.data(),
                                                   key.data()) != 0)
    return std::nullopt;
  return plain;
}

std::optional<Bytes> seal_local_body(const Key& key, const Nonce& nonce, std::span<const uint8_t> plaintext,
                                     std::span<const uint8_t> associated_data) {
  ensure_sodium();
  if (plaintext.size() >= kLocalBodyLimit) return std::nullopt;
  Bytes sealed(plaintext.size() + kTagSize);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &written, plaintext.data(), plaintext.size(),
                                             associated_data.data(), associated_data.size(), nullptr, nonce.data(),
                                             key.data());
  sealed.resize(static_cast<std::size_t>(written));
  return sealed;
}

bool seal_local_body_in_place(const Key& key, const Nonce& nonce, std::span<uint8_t> buffer,
                              std::span<const uint8_t> associated_data) {
  ensure_sodium();
  if (buffer.size() < kTagSize || buffer.size() - kTagSize >= kLocalBodyLimit) return false;
  unsigned long long written = 0;
  // libsodium seals in place when the ciphertext and the message are one.
  crypto_aead_xchacha20poly1305_ietf_encrypt(buffer.data(), &written, buffer.data(), buffer.size() - kTagSize,
                                             associated_data.data(), associated_data.size(), nullptr, nonce.data(),
                                             key.data());
  return true;
}

std::optional<Bytes> open_local_body(const Key& key, const Nonce& nonce, std::span<const uint8_t> sealed,
                                     std::span<const uint8_t> associated_data) {
  ensure_sodium();
  if (sealed.size() < kTagSize || sealed.size() - kTagSize >= kLocalBodyLimit) return std::nullopt;
  Bytes plain(sealed.size() - kTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                 associated_data.data(), associated_data.size(), nonce.data(),
                                                 key.data()) != 0)
    return std::nullopt;
  plain.resize(static_cast<std::size_t>(written));
  return plain;
}

Nonce random_nonce() {
  ensure_sodium();
  Nonce nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  ensure_sodium();
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (uint8_t b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

}  // namespace messenger::crypto
