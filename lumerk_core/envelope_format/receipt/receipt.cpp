#include "lumerk_core/envelope_format/receipt/receipt.h"

#include <algorithm>
#include <utility>

#include "lumerk_core/envelope_format/envelope/wire_bytes.h"

namespace lumerk {

namespace {
constexpr std::size_t kReceiptOffKind = 4;
constexpr std::size_t kReceiptOffSize = 8;
constexpr std::size_t kReceiptOffNonce = 10;
constexpr std::size_t kReceiptOffSender = 34;
constexpr std::size_t kReceiptNonceLength = 24;
constexpr std::size_t kReceiptIdLength = 32;
}  // namespace

APIResult<CryptoSystemGuard> check_receipt_crypto_kind(const Crypto& crypto, CryptoKind kind) {
  if (kind != kCryptoKindLMK0) return err(LumerkAPIError::parse_error("unsupported crypto kind", kind.to_string()));
  auto cs = crypto.get(kind);
  if (!cs || (*cs)->nonce_length() != kReceiptNonceLength || (*cs)->public_key_length() != kReceiptIdLength ||
      (*cs)->secret_key_length() != kReceiptIdLength)
    return err(LumerkAPIError::generic("unsupported crypto kind for this envelope type"));
  return *std::move(cs);
}

APIResult<ReceiptRCP0> ReceiptRCP0::try_new(const Crypto& crypto, CryptoKind crypto_kind, const Nonce& nonce,
                                            const NodeId& sender_id, std::vector<uint8_t> extra_data) {
  auto cs = check_receipt_crypto_kind(crypto, crypto_kind);
  if (!cs) return err(std::move(cs).error());
  if (auto r = (*cs)->check_nonce(nonce); !r) return err(std::move(r).error());
  if (sender_id.kind() != crypto_kind)
    return err(LumerkAPIError::parse_error("invalid crypto kind for RCP0", sender_id.kind().to_string()));
  if (sender_id.value().size() != kReceiptIdLength)
    return err(LumerkAPIError::parse_error("invalid node_id length for RCP0", sender_id.value().size()));
  if (extra_data.size() > kMaxExtraDataSize)
    return err(LumerkAPIError::parse_error("extra data too large for receipt", extra_data.size()));
  return ReceiptRCP0(nonce, sender_id.value(), std::move(extra_data), crypto_kind);
}

Awaitable<APIResult<std::vector<uint8_t>>> ReceiptRCP0::to_signed_data(const Crypto& crypto,
                                                                       SecretKey node_secret) const {
  auto checked = check_receipt_crypto_kind(crypto, crypto_kind_);
  if (!checked) co_return err(std::move(checked).error());
  const CryptoSystemGuard cs = *std::move(checked);
  if (auto r = cs->check_secret_key(node_secret); !r) co_return err(std::move(r).error());

  const std::size_t size = extra_data_.size() + kMinReceiptSize;
  std::vector<uint8_t> buffer(size, 0);
  wire::write_bytes(buffer, 0, kReceiptVersionRCP0);
  wire::write_bytes(buffer, kReceiptOffKind, crypto_kind_.bytes());
  wire::write_u16(buffer, kReceiptOffSize, static_cast<uint16_t>(size));
  wire::write_bytes(buffer, kReceiptOffNonce, nonce_.bytes());
  wire::write_bytes(buffer, kReceiptOffSender, bare_sender_id_.bytes());
  wire::write_bytes(buffer, kReceiptHeaderSize, extra_data_);

  const PublicKey key(crypto_kind_, BarePublicKey(bare_sender_id_.bytes()));
  const std::size_t signed_end = size - kReceiptSignatureSize;
  auto task = cs.sign_in_place_async(key, std::move(node_secret), std::move(buffer), 0, signed_end, signed_end);
  co_return co_await std::move(task);
}

Awaitable<APIResult<ReceiptRCP0>> ReceiptRCP0::decode_signed(std::span<const uint8_t> data, const Crypto& crypto) {
  if (data.size() < 4) co_return err(LumerkAPIError::parse_error("receipt header too small", data.size()));
  if (!std::equal(kReceiptVersionRCP0.begin(), kReceiptVersionRCP0.end(), data.begin()))
    co_return err(LumerkAPIError::parse_error("unsupported receipt version", wire::tag_text(data)));
  if (data.size() < kMinReceiptSize) co_return err(LumerkAPIError::parse_error("receipt too small", data.size()));
  const CryptoKind kind = wire::read_kind(data, kReceiptOffKind);
  auto checked = check_receipt_crypto_kind(crypto, kind);
  if (!checked) co_return err(std::move(checked).error());
  const CryptoSystemGuard cs = *std::move(checked);
  const std::size_t size = wire::read_u16(data, kReceiptOffSize);
  if (size > kMaxReceiptSize) co_return err(LumerkAPIError::parse_error("receipt size is too large", size));
  if (size != data.size())
    co_return err(
        LumerkAPIError::parse_error("size doesn't match receipt size",
                                    "size=" + std::to_string(size) + " data.len()=" + std::to_string(data.size())));

  const BareNodeId sender(data.subspan(kReceiptOffSender, kReceiptIdLength));
  const PublicKey key(kind, BarePublicKey(sender.bytes()));
  const std::size_t signed_end = data.size() - kReceiptSignatureSize;
  const Signature signature(kind, BareSignature(data.subspan(signed_end)));
  auto task = cs.verify_async(key, ByteBuffer(data.begin(), data.begin() + signed_end), signature);
  auto verified = co_await std::move(task);
  if (!verified) co_return err(std::move(verified).error());
  if (!*verified) co_return err(LumerkAPIError::parse_error("signature failure in receipt", signature.to_string()));

  const Nonce nonce(data.subspan(kReceiptOffNonce, kReceiptNonceLength));
  std::vector<uint8_t> extra(data.begin() + kReceiptHeaderSize, data.begin() + signed_end);
  co_return ReceiptRCP0(nonce, sender, std::move(extra), kind);
}

std::string ReceiptRCP0::debug_text() const {
  return "ReceiptRCP0 { nonce: " + nonce_.debug_text() + ", bare_sender_id: " + bare_sender_id_.debug_text() +
         ", extra_data: " + std::to_string(extra_data_.size()) + " bytes, crypto_kind: " + crypto_kind_.to_string() +
         " }";
}

}  // namespace lumerk
