// A crypto system that runs every operation through the real LMK0 one and
// tells where the route wrapping's steps ran: the thread of each encryption
// and whether the task yielded to the runtime after it (a marker posted at
// the encryption has run by the time the wrapping takes its references),
// and how many signature verifications ran.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lumerk_core/crypto/crypto_system/crypto_system.h"
#include "lumerk_tools/asio.h"

namespace lumerk::testing {

class CountingCryptoSystem final : public CryptoSystem {
 public:
  CountingCryptoSystem(std::shared_ptr<const CryptoSystem> inner, Executor runtime)
      : inner_(std::move(inner)), runtime_(std::move(runtime)) {}

  struct Encryption {
    std::thread::id thread;
    std::shared_ptr<std::atomic<bool>> yielded = std::make_shared<std::atomic<bool>>(false);
  };
  // The encryptions so far and the thread of the in-place steps.
  std::vector<Encryption> encryptions() const {
    std::lock_guard lock(mutex_);
    return encryptions_;
  }
  std::thread::id step_thread() const {
    std::lock_guard lock(mutex_);
    return step_thread_;
  }
  int steps() const { return steps_.load(); }
  // Signature verifications run so far.
  int verifies() const { return verifies_.load(); }

  CryptoKind kind() const override { return inner_->kind(); }
  std::shared_ptr<Crypto> crypto() const override { return inner_->crypto(); }
  APIResult<SharedSecret> cached_dh(const PublicKey& key, const SecretKey& secret) const override {
    record_step();
    return inner_->cached_dh(key, secret);
  }
  std::vector<uint8_t> random_bytes(uint32_t len) const override { return inner_->random_bytes(len); }
  APIResult<std::string> hash_password(Bytes password, Bytes salt) const override {
    return inner_->hash_password(password, salt);
  }
  APIResult<bool> verify_password(Bytes password, std::string_view password_hash) const override {
    return inner_->verify_password(password, password_hash);
  }
  APIResult<SharedSecret> derive_shared_secret(Bytes password, Bytes salt) const override {
    return inner_->derive_shared_secret(password, salt);
  }
  Nonce random_nonce() const override {
    record_step();
    return inner_->random_nonce();
  }
  SharedSecret random_shared_secret() const override { return inner_->random_shared_secret(); }
  APIResult<SharedSecret> compute_dh(const PublicKey& key, const SecretKey& secret) const override {
    return inner_->compute_dh(key, secret);
  }
  APIResult<SharedSecret> generate_shared_secret(const PublicKey& key, const SecretKey& secret,
                                                 Bytes domain) const override {
    return inner_->generate_shared_secret(key, secret, domain);
  }
  APIResult<std::vector<uint8_t>> seal(const PublicKey& recipient, Bytes associated_data,
                                       Bytes plaintext) const override {
    return inner_->seal(recipient, associated_data, plaintext);
  }
  APIResult<std::vector<uint8_t>> open(const SecretKey& secret, Bytes associated_data, Bytes sealed) const override {
    return inner_->open(secret, associated_data, sealed);
  }
  KeyPair generate_keypair() const override { return inner_->generate_keypair(); }
  KeyPair generate_hpke_keypair() const override { return inner_->generate_hpke_keypair(); }
  APIResult<PublicKey> encapsulation_key_from_signing_key(const PublicKey& key) const override {
    return inner_->encapsulation_key_from_signing_key(key);
  }
  APIResult<SecretKey> decapsulation_key_from_signing_secret(const SecretKey& secret) const override {
    return inner_->decapsulation_key_from_signing_secret(secret);
  }
  HashDigest generate_hash(Bytes data) const override { return inner_->generate_hash(data); }
  APIResult<HashDigest> generate_hash_reader(ByteReader& reader) const override {
    return inner_->generate_hash_reader(reader);
  }
  std::size_t shared_secret_length() const override { return inner_->shared_secret_length(); }
  std::size_t nonce_length() const override { return inner_->nonce_length(); }
  std::size_t hash_digest_length() const override { return inner_->hash_digest_length(); }
  std::size_t public_key_length() const override { return inner_->public_key_length(); }
  std::size_t secret_key_length() const override { return inner_->secret_key_length(); }
  std::size_t encapsulation_key_length() const override { return inner_->encapsulation_key_length(); }
  std::size_t decapsulation_key_length() const override { return inner_->decapsulation_key_length(); }
  std::size_t signature_length() const override { return inner_->signature_length(); }
  std::size_t aead_tag_length() const override { return inner_->aead_tag_length(); }
  std::size_t aead_overhead() const override { return inner_->aead_overhead(); }
  APIResult<void> check_shared_secret(const SharedSecret& secret) const override {
    return inner_->check_shared_secret(secret);
  }
  APIResult<void> check_nonce(const Nonce& nonce) const override { return inner_->check_nonce(nonce); }
  APIResult<void> check_hash_digest(const HashDigest& digest) const override {
    return inner_->check_hash_digest(digest);
  }
  APIResult<void> check_public_key(const PublicKey& key) const override { return inner_->check_public_key(key); }
  APIResult<void> check_secret_key(const SecretKey& secret) const override { return inner_->check_secret_key(secret); }
  APIResult<void> check_signature(const Signature& signature) const override {
    return inner_->check_signature(signature);
  }
  APIResult<void> check_keypair(const KeyPair& pair) const override { return inner_->check_keypair(pair); }
  APIResult<bool> validate_keypair(const PublicKey& key, const SecretKey& secret) const override {
    return inner_->validate_keypair(key, secret);
  }
  APIResult<bool> validate_hash(Bytes data, const HashDigest& digest) const override {
    return inner_->validate_hash(data, digest);
  }
  APIResult<bool> validate_hash_reader(ByteReader& reader, const HashDigest& digest) const override {
    return inner_->validate_hash_reader(reader, digest);
  }
  APIResult<Signature> sign(const PublicKey& key, const SecretKey& secret, Bytes data) const override {
    return inner_->sign(key, secret, data);
  }
  APIResult<void> sign_in_place(const PublicKey& key, const SecretKey& secret, std::span<uint8_t> buffer,
                                std::size_t start, std::size_t end, std::size_t position) const override {
    return inner_->sign_in_place(key, secret, buffer, start, end, position);
  }
  APIResult<bool> verify(const PublicKey& key, Bytes data, const Signature& signature) const override {
    ++verifies_;
    return inner_->verify(key, data, signature);
  }
  APIResult<bool> verify_in_place(const PublicKey& key, Bytes buffer, std::size_t start, std::size_t end,
                                  std::size_t position) const override {
    return inner_->verify_in_place(key, buffer, start, end, position);
  }
  APIResult<void> decrypt_in_place_aead(std::vector<uint8_t>& buffer, const Nonce& nonce, const SharedSecret& secret,
                                        OptionalBytes associated_data) const override {
    return inner_->decrypt_in_place_aead(buffer, nonce, secret, associated_data);
  }
  APIResult<std::vector<uint8_t>> decrypt_aead(Bytes body, const Nonce& nonce, const SharedSecret& secret,
                                               OptionalBytes associated_data) const override {
    return inner_->decrypt_aead(body, nonce, secret, associated_data);
  }
  APIResult<void> encrypt_in_place_aead(std::vector<uint8_t>& buffer, const Nonce& nonce, const SharedSecret& secret,
                                        OptionalBytes associated_data) const override {
    return inner_->encrypt_in_place_aead(buffer, nonce, secret, associated_data);
  }
  APIResult<std::vector<uint8_t>> encrypt_aead(Bytes body, const Nonce& nonce, const SharedSecret& secret,
                                               OptionalBytes associated_data) const override {
    record_encryption();
    return inner_->encrypt_aead(body, nonce, secret, associated_data);
  }
  APIResult<void> crypt_in_place_no_auth(std::span<uint8_t> bytes, const Nonce& nonce,
                                         const SharedSecret& secret) const override {
    return inner_->crypt_in_place_no_auth(bytes, nonce, secret);
  }
  APIResult<void> crypt_b2b_no_auth(Bytes input, std::span<uint8_t> output, const Nonce& nonce,
                                    const SharedSecret& secret) const override {
    return inner_->crypt_b2b_no_auth(input, output, nonce, secret);
  }
  APIResult<AlignedByteBuffer> crypt_no_auth_aligned_8(Bytes body, const Nonce& nonce,
                                                       const SharedSecret& secret) const override {
    return inner_->crypt_no_auth_aligned_8(body, nonce, secret);
  }
  APIResult<std::vector<uint8_t>> crypt_no_auth_unaligned(Bytes body, const Nonce& nonce,
                                                          const SharedSecret& secret) const override {
    return inner_->crypt_no_auth_unaligned(body, nonce, secret);
  }

 private:
  void record_step() const {
    std::lock_guard lock(mutex_);
    step_thread_ = std::this_thread::get_id();
    ++steps_;
  }
  void record_encryption() const {
    Encryption e{std::this_thread::get_id()};
    asio::post(runtime_, [flag = e.yielded] { flag->store(true); });
    std::lock_guard lock(mutex_);
    encryptions_.push_back(std::move(e));
  }

  std::shared_ptr<const CryptoSystem> inner_;
  Executor runtime_;
  mutable std::mutex mutex_;
  mutable std::vector<Encryption> encryptions_;
  mutable std::thread::id step_thread_;
  mutable std::atomic<int> steps_{0};
  mutable std::atomic<int> verifies_{0};
};

}  // namespace lumerk::testing
