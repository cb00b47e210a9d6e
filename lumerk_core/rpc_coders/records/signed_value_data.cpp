#include <cstring>
#include <utility>

#include "lumerk_core/crypto/cached_signature_checks.h"
#include "lumerk_core/crypto/crypto_system/crypto_system.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"

namespace lumerk {

namespace {

void append_message_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_message_u32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  append_message_bytes(out, bytes);
}

// The writer and the signature of the crypto system's kind.
bool signed_value_kinds_match(const PublicKey& writer, const Signature& signature, CryptoKind kind) {
  return writer.kind() == kind && signature.kind() == kind;
}

}  // namespace

std::vector<uint8_t> SignedValueData::signature_message(const EncryptedValueData& value_data, const PublicKey& owner,
                                                        uint32_t subkey) {
  std::vector<uint8_t> out;
  if (value_data.nonce()) {
    const std::vector<uint8_t>& blob = value_data.blob();
    out.reserve(4 + blob.size() + 4 + 4 + owner.bytes().size() + 4);
    append_message_u32(out, uint32_t(blob.size()));
    append_message_bytes(out, blob);
    append_message_bytes(out, owner.kind().bytes());
    append_message_u32(out, uint32_t(owner.bytes().size()));
    append_message_bytes(out, owner.bytes());
    append_message_u32(out, subkey);
    return out;
  }
  const std::vector<uint8_t> data = value_data.data();
  out.reserve(4 + owner.bytes().size() + 8 + data.size());
  if (owner.kind() != kCryptoKindLMK0) append_message_bytes(out, owner.kind().bytes());
  append_message_bytes(out, owner.bytes());
  append_message_u32(out, subkey);
  append_message_u32(out, value_data.seq().value_or(kNoValueSeqNum));
  append_message_bytes(out, data);
  return out;
}

Awaitable<APIResult<SignedValueData>> SignedValueData::sign(EncryptedValueData value_data, PublicKey owner,
                                                            uint32_t subkey, KeyPair writer, CryptoSystemGuard cs) {
  std::vector<uint8_t> message = signature_message(value_data, owner, subkey);
  auto signing = cs.sign_async(key_pair_public(writer), key_pair_secret(writer), std::move(message));
  APIResult<Signature> signature = co_await std::move(signing);
  if (!signature) co_return err(std::move(signature.error()));
  co_return SignedValueData{std::move(value_data), std::move(*signature)};
}

Awaitable<APIResult<bool>> SignedValueData::validate(PublicKey owner, uint32_t subkey, CryptoSystemGuard cs) const {
  // Everything of the value is read before the first wait.
  PublicKey writer = value_data.writer();
  if (!signed_value_kinds_match(writer, signature, cs->kind())) co_return false;
  auto verifying = cs.verify_async(std::move(writer), signature_message(value_data, owner, subkey), signature);
  co_return co_await std::move(verifying);
}

APIResult<bool> SignedValueData::validate_here(const PublicKey& owner, uint32_t subkey, const CryptoSystem& cs) const {
  const PublicKey writer = value_data.writer();
  if (!signed_value_kinds_match(writer, signature, cs.kind())) return false;
  // Through the verified-signature cache: the same value answered by
  // several holders is checked once.
  return verify_once(cs, writer, signature_message(value_data, owner, subkey), signature);
}

}  // namespace lumerk
