#include "lumerk_core/storage_manager/record_encryption.h"

#include <optional>
#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

std::shared_ptr<Crypto> registry_crypto_of(const ComponentDirectoryHandle& registry) {
  std::shared_ptr<Crypto> found = registry->lookup<Crypto>();
  return unwrap_or_log(found ? std::optional(std::move(found)) : std::nullopt);
}

// The record's crypto system, when its kind is LMK0.
std::optional<CryptoSystemGuard> record_crypto_system(const ComponentDirectoryHandle& registry,
                                                      const RecordKey& record_key) {
  const std::shared_ptr<Crypto> crypto = registry_crypto_of(registry);
  if (record_key.kind() != kCryptoKindLMK0) return std::nullopt;
  return crypto->get(kCryptoKindLMK0);
}

}  // namespace

Awaitable<APIResult<EncryptedValueData>> encrypt_value_data(ComponentDirectoryHandle registry, RecordKey record_key,
                                                            ValueData value) {
  const std::optional<BareSharedSecret>& key = record_key.value().encryption_key;
  if (!key) co_return EncryptedValueData::create(value.seq, value.data, value.writer, std::nullopt);
  const std::optional<CryptoSystemGuard> cs = record_crypto_system(registry, record_key);
  if (!cs) co_return err(LumerkAPIError::generic("cannot encrypt value data: unsupported crypto kind"));
  auto drawing = cs->random_nonce_async();
  Nonce nonce = co_await std::move(drawing);
  ByteBuffer output(value.data.size());
  auto encrypting = cs->crypt_no_auth_async(std::move(value.data), std::move(output), 0, nonce,
                                            SharedSecret(record_key.kind(), *key));
  APIResult<ByteBuffer> ciphertext = co_await std::move(encrypting);
  if (!ciphertext) co_return err(std::move(ciphertext.error()));
  co_return EncryptedValueData::create(value.seq, *ciphertext, value.writer, nonce);
}

std::optional<APIResult<ValueData>> decrypt_value_data_without_key(const RecordKey& record_key,
                                                                   const EncryptedValueData& value) {
  if (record_key.value().encryption_key) return std::nullopt;
  if (value.has_nonce()) return err(LumerkAPIError::generic("cannot decrypt value data: missing encryption key"));
  return ValueData::new_with_seq(value.seq(), value.data(), value.writer());
}

Awaitable<APIResult<ValueData>> decrypt_value_data(ComponentDirectoryHandle registry, RecordKey record_key,
                                                   EncryptedValueData value) {
  if (std::optional<APIResult<ValueData>> plain = decrypt_value_data_without_key(record_key, value))
    co_return std::move(*plain);
  const BareSharedSecret& key = *record_key.value().encryption_key;
  std::optional<Nonce> nonce = value.nonce();
  if (!nonce) co_return err(LumerkAPIError::generic("cannot decrypt value data: missing nonce"));
  const std::optional<CryptoSystemGuard> cs = record_crypto_system(registry, record_key);
  if (!cs) co_return err(LumerkAPIError::generic("cannot decrypt value data: unsupported crypto kind"));
  ByteBuffer output(value.data_size());
  auto decrypting = cs->crypt_no_auth_async(value.data(), std::move(output), 0, std::move(*nonce),
                                            SharedSecret(record_key.kind(), key));
  APIResult<ByteBuffer> plain = co_await std::move(decrypting);
  if (!plain) co_return err(std::move(plain.error()));
  co_return ValueData::new_with_seq(value.seq(), std::move(*plain), value.writer());
}

}  // namespace lumerk
