#include "lumerk_core/rpc_coders/operations/signed_operation.h"

#include <utility>

#include "lumerk_core/rpc_coders/operations/operation_fields.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

std::vector<uint8_t> signed_operation_bytes(const PublicKey& target_key, std::span<const uint8_t> operation_data) {
  const CryptoKind kind_of_key = target_key.kind();
  const auto& kind = kind_of_key.bytes();
  const auto key = target_key.bytes();
  std::vector<uint8_t> out;
  out.reserve(kind.size() + key.size() + operation_data.size());
  out.insert(out.end(), kind.begin(), kind.end());
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), operation_data.begin(), operation_data.end());
  return out;
}

Awaitable<RPCResult<SignedOperation>> SignedOperation::sign(const RPCOperation& operation,
                                                            std::optional<OperationSigner> opt_signer,
                                                            const Crypto& crypto) {
  auto encoded = encode_operation_bytes(operation);
  if (!encoded) co_return err(std::move(encoded.error()));
  auto data = std::make_shared<const std::vector<uint8_t>>(std::move(*encoded));
  if (!opt_signer) co_return SignedOperation(std::move(data), std::nullopt);
  if (opt_signer->key_pair.kind() != kCryptoKindLMK0) co_return err(RPCError::protocol("unsupported cryptosystem"));
  auto cs = crypto.get(kCryptoKindLMK0);
  if (!cs) co_return err(RPCError::protocol("unsupported cryptosystem"));
  const PublicKey signer = key_pair_public(opt_signer->key_pair);
  auto task = cs->sign_async(signer, key_pair_secret(opt_signer->key_pair),
                             signed_operation_bytes(opt_signer->target_key, *data));
  auto signature = co_await std::move(task);
  if (!signature) co_return err(RPCError::protocol(signature.error().to_string()));
  co_return SignedOperation(std::move(data), OperationSignature{signer, std::move(*signature)});
}

namespace {

RPCResult<void> verdict(const APIResult<bool>& verified) {
  if (!verified) return err(RPCError::protocol(verified.error().to_string()));
  if (!*verified) return err(RPCError::protocol("failed to validate signer signature"));
  return {};
}

}  // namespace

Awaitable<RPCResult<void>> SignedOperation::verify(PublicKey target_key, const CryptoSystemGuard& crypto_system) const {
  if (!opt_signature_) co_return RPCResult<void>{};
  if (opt_signature_->signer.kind() != kCryptoKindLMK0) co_return err(RPCError::protocol("unsupported cryptosystem"));
  auto task = crypto_system.verify_async(opt_signature_->signer, signed_operation_bytes(target_key, *operation_data_),
                                         opt_signature_->signature);
  const auto verified = co_await std::move(task);
  co_return verdict(verified);
}

RPCResult<void> SignedOperation::verify_here(const PublicKey& target_key, const CryptoSystem& crypto_system) const {
  if (!opt_signature_) return {};
  if (opt_signature_->signer.kind() != kCryptoKindLMK0) return err(RPCError::protocol("unsupported cryptosystem"));
  return verdict(crypto_system.verify(opt_signature_->signer, signed_operation_bytes(target_key, *operation_data_),
                                      opt_signature_->signature));
}

void encode_signed_operation(const SignedOperation& signed_operation, wire::SignedOperation::Builder builder) {
  builder.setOperationData(data_of(signed_operation.operation_data()));
  if (const auto& s = signed_operation.opt_signature()) {
    encode_typed_key(s->signer, builder.initSigner());
    encode_typed_key(s->signature, builder.initSignature());
  }
}

RPCResult<SignedOperation> decode_signed_operation(wire::SignedOperation::Reader reader) {
  if (!reader.hasOperationData()) return err(RPCError::ignore("missing operation_data"));
  auto data = std::make_shared<const std::vector<uint8_t>>(copy_bytes(reader.getOperationData()));
  if (!reader.hasSigner()) return SignedOperation(std::move(data), std::nullopt);
  auto signer = decode_typed_key<PublicKey>(reader.getSigner());
  if (!signer) return err(std::move(signer.error()));
  if (!reader.hasSignature()) return err(RPCError::ignore("missing signature"));
  auto signature = decode_typed_key<Signature>(reader.getSignature());
  if (!signature) return err(std::move(signature.error()));
  return SignedOperation(std::move(data), OperationSignature{std::move(*signer), std::move(*signature)});
}

RPCResult<std::vector<uint8_t>> encode_signed_operation_bytes(const SignedOperation& signed_operation) {
  return encode_message<wire::SignedOperation>([&](wire::SignedOperation::Builder root) -> RPCResult<void> {
    encode_signed_operation(signed_operation, root);
    return {};
  });
}

RPCResult<SignedOperation> decode_signed_operation_bytes(std::span<const uint8_t> bytes) {
  return decode_message<wire::SignedOperation>(bytes, decode_signed_operation);
}

}  // namespace lumerk
