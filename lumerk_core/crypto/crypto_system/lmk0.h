// The crypto system of the kind "LMK0": Ed25519ph signatures with the
// context "LMK0_SIGN", X25519 key agreement on the same keys with
// BLAKE3-bound shared secrets, HPKE sealing, BLAKE3 hashing,
// XChaCha20-Poly1305 and XChaCha20, and Argon2id password hashing.
#pragma once

#include <memory>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/crypto_system/crypto_system.h"
#include "lumerk_core/crypto/crypto_system/hpke.h"

namespace lumerk {

// Upper bounds on the Argon2 parameters a password-hash text may ask for
// when it is verified; texts above them do not verify.
struct Argon2VerifyLimits {
  static constexpr uint32_t kMaxMemoryKiB = 256 * 1024;
  static constexpr uint32_t kMaxTimeCost = 16;
  static constexpr uint32_t kMaxParallelism = 16;
  static constexpr std::size_t kMaxOutputLength = 1024;
};

class CheckedSigningPairs;

class CryptoSystemLMK0 final : public CryptoSystem {
 public:
  explicit CryptoSystemLMK0(ComponentDirectoryHandle registry);

  CryptoKind kind() const override { return kCryptoKindLMK0; }
  std::shared_ptr<Crypto> crypto() const override;
  APIResult<SharedSecret> cached_dh(const PublicKey& key, const SecretKey& secret) const override;

  std::vector<uint8_t> random_bytes(uint32_t len) const override;
  APIResult<std::string> hash_password(Bytes password, Bytes salt) const override;
  APIResult<bool> verify_password(Bytes password, std::string_view password_hash) const override;
  APIResult<SharedSecret> derive_shared_secret(Bytes password, Bytes salt) const override;
  Nonce random_nonce() const override;
  SharedSecret random_shared_secret() const override;
  APIResult<SharedSecret> compute_dh(const PublicKey& key, const SecretKey& secret) const override;
  APIResult<SharedSecret> generate_shared_secret(const PublicKey& key, const SecretKey& secret,
                                                 Bytes domain) const override;
  APIResult<std::vector<uint8_t>> seal(const PublicKey& recipient, Bytes associated_data,
                                       Bytes plaintext) const override;
  APIResult<std::vector<uint8_t>> open(const SecretKey& secret, Bytes associated_data, Bytes sealed) const override;
  KeyPair generate_keypair() const override;
  KeyPair generate_hpke_keypair() const override;
  APIResult<PublicKey> encapsulation_key_from_signing_key(const PublicKey& key) const override;
  APIResult<SecretKey> decapsulation_key_from_signing_secret(const SecretKey& secret) const override;
  HashDigest generate_hash(Bytes data) const override;
  APIResult<HashDigest> generate_hash_reader(ByteReader& reader) const override;

  std::size_t shared_secret_length() const override { return 32; }
  std::size_t nonce_length() const override { return 24; }
  std::size_t hash_digest_length() const override { return 32; }
  std::size_t public_key_length() const override { return 32; }
  std::size_t secret_key_length() const override { return 32; }
  std::size_t encapsulation_key_length() const override { return 32; }
  std::size_t decapsulation_key_length() const override { return 32; }
  std::size_t signature_length() const override { return 64; }
  std::size_t aead_tag_length() const override { return 16; }
  std::size_t aead_overhead() const override { return 16; }

  APIResult<void> check_shared_secret(const SharedSecret& secret) const override;
  APIResult<void> check_nonce(const Nonce& nonce) const override;
  APIResult<void> check_hash_digest(const HashDigest& digest) const override;
  APIResult<void> check_public_key(const PublicKey& key) const override;
  APIResult<void> check_secret_key(const SecretKey& secret) const override;
  APIResult<void> check_signature(const Signature& signature) const override;
  APIResult<void> check_keypair(const KeyPair& pair) const override;

  APIResult<bool> validate_keypair(const PublicKey& key, const SecretKey& secret) const override;
  APIResult<bool> validate_hash(Bytes data, const HashDigest& digest) const override;
  APIResult<bool> validate_hash_reader(ByteReader& reader, const HashDigest& digest) const override;

  APIResult<Signature> sign(const PublicKey& key, const SecretKey& secret, Bytes data) const override;
  APIResult<void> sign_in_place(const PublicKey& key, const SecretKey& secret, std::span<uint8_t> buffer,
                                std::size_t start, std::size_t end, std::size_t position) const override;
  APIResult<bool> verify(const PublicKey& key, Bytes data, const Signature& signature) const override;
  APIResult<bool> verify_in_place(const PublicKey& key, Bytes buffer, std::size_t start, std::size_t end,
                                  std::size_t position) const override;

  APIResult<void> decrypt_in_place_aead(std::vector<uint8_t>& buffer, const Nonce& nonce, const SharedSecret& secret,
                                        OptionalBytes associated_data) const override;
  APIResult<std::vector<uint8_t>> decrypt_aead(Bytes body, const Nonce& nonce, const SharedSecret& secret,
                                               OptionalBytes associated_data) const override;
  APIResult<void> encrypt_in_place_aead(std::vector<uint8_t>& buffer, const Nonce& nonce, const SharedSecret& secret,
                                        OptionalBytes associated_data) const override;
  APIResult<std::vector<uint8_t>> encrypt_aead(Bytes body, const Nonce& nonce, const SharedSecret& secret,
                                               OptionalBytes associated_data) const override;

  APIResult<void> crypt_in_place_no_auth(std::span<uint8_t> bytes, const Nonce& nonce,
                                         const SharedSecret& secret) const override;
  APIResult<void> crypt_b2b_no_auth(Bytes input, std::span<uint8_t> output, const Nonce& nonce,
                                    const SharedSecret& secret) const override;
  APIResult<AlignedByteBuffer> crypt_no_auth_aligned_8(Bytes body, const Nonce& nonce,
                                                       const SharedSecret& secret) const override;
  APIResult<std::vector<uint8_t>> crypt_no_auth_unaligned(Bytes body, const Nonce& nonce,
                                                          const SharedSecret& secret) const override;

  // seal with the ephemeral key's input keying material drawn from
  // `random`; seal uses the per-thread generator.
  APIResult<std::vector<uint8_t>> seal_with_random(const PublicKey& recipient, Bytes associated_data, Bytes plaintext,
                                                   const hpke::RandomFill& random) const;

 private:
  APIResult<std::array<uint8_t, 64>> load_signing_pair(const PublicKey& key, const SecretKey& secret) const;
  APIResult<bool> verify_prehashed(const PublicKey& key, std::span<const uint8_t, 64> signature,
                                   std::span<const uint8_t, 64> prehashed) const;

  ComponentDirectoryHandle registry_;
  // The key pairs whose public key was found to belong to the secret.
  std::shared_ptr<CheckedSigningPairs> checked_pairs_;
};

}  // namespace lumerk
