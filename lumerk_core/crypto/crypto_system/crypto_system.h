// The one interface through which the network core uses cryptography: for
// one crypto kind, every primitive the core needs. Operations are declared in
// their fixed slot order (0 to 50); implementations are immutable and every
// operation may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_tools/bytes_writer.h"

namespace lumerk {

class Crypto;  // the Crypto component

// Delivers bytes until exhausted (a read of 0 bytes); may fail with a text.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t, std::string> read(std::span<uint8_t> out) = 0;
};

// The Crypto component's key-agreement cache, as crypto systems reach it
// through the registry.
class KeyAgreementCache {
 public:
  virtual ~KeyAgreementCache() = default;
  virtual APIResult<SharedSecret> cached_dh(const PublicKey& key, const SecretKey& secret) = 0;
};

using Bytes = std::span<const uint8_t>;
using OptionalBytes = std::optional<std::span<const uint8_t>>;

class CryptoSystem {
 public:
  virtual ~CryptoSystem() = default;

  // Accessors and cached key agreement
  virtual CryptoKind kind() const = 0;                                                                 // 0
  virtual std::shared_ptr<Crypto> crypto() const = 0;                                                  // 1
  virtual APIResult<SharedSecret> cached_dh(const PublicKey& key, const SecretKey& secret) const = 0;  // 2

  // Generation, key agreement, sealing and hashing
  virtual std::vector<uint8_t> random_bytes(uint32_t len) const = 0;                                    // 3
  virtual APIResult<std::string> hash_password(Bytes password, Bytes salt) const = 0;                   // 4
  virtual APIResult<bool> verify_password(Bytes password, std::string_view password_hash) const = 0;    // 5
  virtual APIResult<SharedSecret> derive_shared_secret(Bytes password, Bytes salt) const = 0;           // 6
  virtual Nonce random_nonce() const = 0;                                                               // 7
  virtual SharedSecret random_shared_secret() const = 0;                                                // 8
  virtual APIResult<SharedSecret> compute_dh(const PublicKey& key, const SecretKey& secret) const = 0;  // 9
  virtual APIResult<SharedSecret> generate_shared_secret(const PublicKey& key, const SecretKey& secret,
                                                         Bytes domain) const = 0;  // 10
  virtual APIResult<std::vector<uint8_t>> seal(const PublicKey& recipient, Bytes associated_data,
                                               Bytes plaintext) const = 0;  // 11
  virtual APIResult<std::vector<uint8_t>> open(const SecretKey& secret, Bytes associated_data,
                                               Bytes sealed) const = 0;                                   // 12
  virtual KeyPair generate_keypair() const = 0;                                                           // 13
  virtual KeyPair generate_hpke_keypair() const = 0;                                                      // 14
  virtual APIResult<PublicKey> encapsulation_key_from_signing_key(const PublicKey& key) const = 0;        // 15
  virtual APIResult<SecretKey> decapsulation_key_from_signing_secret(const SecretKey& secret) const = 0;  // 16
  virtual HashDigest generate_hash(Bytes data) const = 0;                                                 // 17
  virtual APIResult<HashDigest> generate_hash_reader(ByteReader& reader) const = 0;                       // 18

  // Sizes
  virtual std::size_t shared_secret_length() const = 0;      // 19
  virtual std::size_t nonce_length() const = 0;              // 20
  virtual std::size_t hash_digest_length() const = 0;        // 21
  virtual std::size_t public_key_length() const = 0;         // 22
  virtual std::size_t secret_key_length() const = 0;         // 23
  virtual std::size_t encapsulation_key_length() const = 0;  // 24
  virtual std::size_t decapsulation_key_length() const = 0;  // 25
  virtual std::size_t signature_length() const = 0;          // 26
  virtual std::size_t aead_tag_length() const = 0;           // 27
  virtual std::size_t aead_overhead() const = 0;             // 28

  // Checks
  virtual APIResult<void> check_shared_secret(const SharedSecret& secret) const = 0;  // 29
  virtual APIResult<void> check_nonce(const Nonce& nonce) const = 0;                  // 30
  virtual APIResult<void> check_hash_digest(const HashDigest& digest) const = 0;      // 31
  virtual APIResult<void> check_public_key(const PublicKey& key) const = 0;           // 32
  virtual APIResult<void> check_secret_key(const SecretKey& secret) const = 0;        // 33
  virtual APIResult<void> check_signature(const Signature& signature) const = 0;      // 34
  virtual APIResult<void> check_keypair(const KeyPair& pair) const = 0;               // 35

  // Validation: a mismatch is false, never an error
  virtual APIResult<bool> validate_keypair(const PublicKey& key, const SecretKey& secret) const = 0;     // 36
  virtual APIResult<bool> validate_hash(Bytes data, const HashDigest& digest) const = 0;                 // 37
  virtual APIResult<bool> validate_hash_reader(ByteReader& reader, const HashDigest& digest) const = 0;  // 38

  // Signatures
  virtual APIResult<Signature> sign(const PublicKey& key, const SecretKey& secret, Bytes data) const = 0;  // 39
  virtual APIResult<void> sign_in_place(const PublicKey& key, const SecretKey& secret, std::span<uint8_t> buffer,
                                        std::size_t start, std::size_t end, std::size_t position) const = 0;  // 40
  virtual APIResult<bool> verify(const PublicKey& key, Bytes data, const Signature& signature) const = 0;     // 41
  virtual APIResult<bool> verify_in_place(const PublicKey& key, Bytes buffer, std::size_t start, std::size_t end,
                                          std::size_t position) const = 0;  // 42

  // Authenticated encryption
  virtual APIResult<void> decrypt_in_place_aead(std::vector<uint8_t>& buffer, const Nonce& nonce,
                                                const SharedSecret& secret,
                                                OptionalBytes associated_data) const = 0;  // 43
  virtual APIResult<std::vector<uint8_t>> decrypt_aead(Bytes body, const Nonce& nonce, const SharedSecret& secret,
                                                       OptionalBytes associated_data) const = 0;  // 44
  virtual APIResult<void> encrypt_in_place_aead(std::vector<uint8_t>& buffer, const Nonce& nonce,
                                                const SharedSecret& secret,
                                                OptionalBytes associated_data) const = 0;  // 45
  virtual APIResult<std::vector<uint8_t>> encrypt_aead(Bytes body, const Nonce& nonce, const SharedSecret& secret,
                                                       OptionalBytes associated_data) const = 0;  // 46

  // Unauthenticated encryption
  virtual APIResult<void> crypt_in_place_no_auth(std::span<uint8_t> bytes, const Nonce& nonce,
                                                 const SharedSecret& secret) const = 0;  // 47
  virtual APIResult<void> crypt_b2b_no_auth(Bytes input, std::span<uint8_t> output, const Nonce& nonce,
                                            const SharedSecret& secret) const = 0;  // 48
  virtual APIResult<AlignedByteBuffer> crypt_no_auth_aligned_8(Bytes body, const Nonce& nonce,
                                                               const SharedSecret& secret) const = 0;  // 49
  virtual APIResult<std::vector<uint8_t>> crypt_no_auth_unaligned(Bytes body, const Nonce& nonce,
                                                                  const SharedSecret& secret) const = 0;  // 50
};

}  // namespace lumerk
