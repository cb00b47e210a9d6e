// The messenger's sealing primitives on libsodium: the X25519 box key of two
// identities, the XChaCha20-Poly1305 secret box (tag first) for what travels,
// the IETF XChaCha20-Poly1305 AEAD (tag last) for what stays on the device,
// fresh nonces and the SHA-256 digest text. Pure functions; secrets that
// pass through them are wiped before they return. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumerk_tools/result.h"

namespace messenger::crypto {

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 24>;
using Bytes = std::vector<uint8_t>;

inline constexpr std::size_t kTagSize = 16;

// A 32-byte key that overwrites itself with zeros when it ends.
struct SecretKey {
  Key bytes{};
  SecretKey() = default;
  explicit SecretKey(const Key& k) : bytes(k) {}
  SecretKey(const SecretKey& o) = default;
  SecretKey& operator=(const SecretKey& o) = default;
  ~SecretKey();
};

// The X25519 public key of a secret key.
Key x25519_public_key(const Key& secret_key);

// The box key: HChaCha20 of X25519(own secret, peer public) over 16 zero
// bytes. A peer key of small order gives an all-zero shared secret and fails.
lumerk::Result<SecretKey, std::string> derive_box_key(const Key& own_secret_key, const Key& peer_public_key);
inline lumerk::Result<SecretKey, std::string> x25519_shared_secret(const Key& own_secret_key,
                                                                   const Key& peer_public_key) {
  return derive_box_key(own_secret_key, peer_public_key);
}

// Secret box, combined form: the 16-byte tag, then the ciphertext.
Bytes secretbox_seal(const Key& key, const Nonce& nonce, std::span<const uint8_t> plaintext);
std::optional<Bytes> secretbox_open(const Key& key, const Nonce& nonce, std::span<const uint8_t> sealed);
inline Bytes aead_seal(const Key& key, const Nonce& nonce, std::span<const uint8_t> plaintext) {
  return secretbox_seal(key, nonce, plaintext);
}
inline std::optional<Bytes> aead_open(const Key& key, const Nonce& nonce, std::span<const uint8_t> sealed) {
  return secretbox_open(key, nonce, sealed);
}

// Local body: the ciphertext, then the 16-byte tag, over associated data.
std::optional<Bytes> seal_local_body(const Key& key, const Nonce& nonce, std::span<const uint8_t> plaintext,
                                     std::span<const uint8_t> associated_data);
std::optional<Bytes> open_local_body(const Key& key, const Nonce& nonce, std::span<const uint8_t> sealed,
                                     std::span<const uint8_t> associated_data);
// The same seal made where the plaintext lies: `buffer` holds the plaintext
// and kTagSize bytes more, and ends holding the sealed body. False (the
// buffer untouched) when the plaintext is too long to seal.
bool seal_local_body_in_place(const Key& key, const Nonce& nonce, std::span<uint8_t> buffer,
                              std::span<const uint8_t> associated_data);

// 24 bytes from the system's random source.
Nonce random_nonce();

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace messenger::crypto
