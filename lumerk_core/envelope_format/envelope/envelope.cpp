#include "lumerk_core/envelope_format/envelope/envelope.h"

#include <lz4.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "lumerk_core/envelope_format/envelope/wire_bytes.h"

namespace lumerk {

namespace {

constexpr std::size_t kOffKind = 4;
constexpr std::size_t kOffSize = 8;
constexpr std::size_t kOffTimestamp = 10;
constexpr std::size_t kOffNonce = 18;
constexpr std::size_t kOffSender = 42;
constexpr std::size_t kOffRecipient = 74;
constexpr std::size_t kNonceLength = 24;
constexpr std::size_t kIdLength = 32;

APIResult<void> check_network_key(const OptionalNetworkKey& key) {
  if (key && key->size() != kNetworkKeyLength)
    return err(LumerkAPIError::generic("invalid network key length: " + std::to_string(key->size()) +
                                       " != " + std::to_string(kNetworkKeyLength)));
  return {};
}

// XORs the first out.size() bytes of the key into `out`.
void mix(std::span<uint8_t> out, const NetworkKey& key) {
  const auto k = key.bytes();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= k[i];
}

SharedSecret mixed_secret(const SharedSecret& secret, const OptionalNetworkKey& key) {
  if (!key) return secret;
  std::vector<uint8_t> bytes = secret.value().to_vec();
  mix(bytes, *key);
  SharedSecret out(secret.kind(), BareSharedSecret(bytes));
  secure_wipe(bytes);
  return out;
}

APIResult<void> check_id(const NodeId& id, CryptoKind kind) {
  if (id.kind() != kind) return err(LumerkAPIError::parse_error("invalid crypto kind for ENV0", id.kind().to_string()));
  if (id.value().size() != kIdLength)
    return err(LumerkAPIError::parse_error("invalid node_id length for ENV0", id.value().size()));
  return {};
}

}  // namespace

APIResult<CryptoSystemGuard> check_envelope_crypto_kind(const Crypto& crypto, CryptoKind kind) {
  if (kind != kCryptoKindLMK0) return err(LumerkAPIError::parse_error("unsupported crypto kind", kind.to_string()));
  auto cs = crypto.get(kind);
  if (!cs || (*cs)->nonce_length() != kNonceLength || (*cs)->public_key_length() != kIdLength ||
      (*cs)->secret_key_length() != kIdLength || (*cs)->signature_length() != kEnvelopeSignatureSize)
    return err(LumerkAPIError::generic("unsupported crypto kind for this envelope type"));
  return *std::move(cs);
}

namespace {

// The most bytes the compressed form of a body of `body_size` can take.
std::size_t compressed_bound(std::size_t body_size) {
  return 4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(body_size)));
}

// Writes the compressed form of `body` at the start of `out`, which holds at
// least compressed_bound(body.size()) bytes; returns its length.
std::size_t compress_into(std::span<const uint8_t> body, std::span<uint8_t> out) {
  const int bound = static_cast<int>(out.size() - 4);
  wire::write_u32(out, 0, static_cast<uint32_t>(body.size()));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(body.data()),
                                     reinterpret_cast<char*>(out.data() + 4), static_cast<int>(body.size()), bound);
  return 4 + static_cast<std::size_t>(std::max(n, 0));
}

// A zeroed buffer of the envelope's exact size with the compressed body at
// its place behind the header. The body is compressed into this thread's
// scratch space, sized for the worst case, so the buffer is allocated once
// at its final size.
std::vector<uint8_t> compressed_behind_header(std::span<const uint8_t> body) {
  thread_local std::vector<uint8_t> scratch;
  const std::size_t bound = compressed_bound(body.size());
  if (scratch.size() < bound) scratch.resize(bound);
  const std::size_t compressed_size = compress_into(body, std::span<uint8_t>(scratch).first(bound));
  std::vector<uint8_t> buffer(compressed_size + kEnvelopeOverhead, 0);
  std::copy_n(scratch.begin(), compressed_size, buffer.begin() + kEnvelopeHeaderSize);
  return buffer;
}

}  // namespace

std::vector<uint8_t> compress_prepend_size(std::span<const uint8_t> body) {
  std::vector<uint8_t> out(compressed_bound(body.size()));
  out.resize(compress_into(body, out));
  return out;
}

APIResult<std::vector<uint8_t>> decompress_size_prepended(std::span<const uint8_t> data, std::size_t max_size) {
  if (data.size() < 4)
    return err(LumerkAPIError::generic("failed to get uncompressed size: expected 4 bytes, found " +
                                       std::to_string(data.size())));
  const uint32_t size = wire::read_u32(data, 0);
  if (size > max_size)
    return err(LumerkAPIError::generic("decompression exceeded maximum size: " + std::to_string(size) + " > " +
                                       std::to_string(max_size)));
  const auto block = data.subspan(4);
  std::vector<uint8_t> out(size);
  char scratch = 0;  // LZ4 wants a destination even for an empty body
  char* dst = size == 0 ? &scratch : reinterpret_cast<char*>(out.data());
  if (block.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return err(LumerkAPIError::generic("lz4 block decode error: input too long"));
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), dst, static_cast<int>(block.size()),
                                    static_cast<int>(size));
  if (n < 0) return err(LumerkAPIError::generic("lz4 block decode error: malformed block"));
  if (static_cast<uint32_t>(n) != size)
    return err(LumerkAPIError::generic("lz4 block decode error: expected " + std::to_string(size) + " bytes, found " +
                                       std::to_string(n)));
  return out;
}

APIResult<EnvelopeENV0> EnvelopeENV0::create(const Crypto& crypto, CryptoKind crypto_kind, Timestamp timestamp,
                                             const Nonce& nonce, const NodeId& sender_id, const NodeId& recipient_id) {
  auto cs = check_envelope_crypto_kind(crypto, crypto_kind);
  if (!cs) return err(std::move(cs).error());
  if (auto r = (*cs)->check_nonce(nonce); !r) return err(std::move(r).error());
  if (auto r = check_id(sender_id, crypto_kind); !r) return err(std::move(r).error());
  if (auto r = check_id(recipient_id, crypto_kind); !r) return err(std::move(r).error());
  return EnvelopeENV0(crypto_kind, timestamp, nonce, sender_id.value(), recipient_id.value());
}

APIResult<std::vector<uint8_t>> EnvelopeENV0::framed(std::span<const uint8_t> body,
                                                     const OptionalNetworkKey& network_key) const {
  if (body.size() + kEnvelopeOverhead > kMaxEnvelopeSize)
    return err(
        LumerkAPIError::parse_error("envelope size before compression is too large", body.size() + kEnvelopeOverhead));
  std::vector<uint8_t> buffer = compressed_behind_header(body);
  const std::size_t size = buffer.size();
  if (size > kMaxEnvelopeSize)
    return err(LumerkAPIError::parse_error("envelope size after compression is too large", size));

  wire::write_bytes(buffer, 0, kEnvelopeVersionENV0);
  wire::write_bytes(buffer, kOffKind, crypto_kind_.bytes());
  wire::write_u16(buffer, kOffSize, static_cast<uint16_t>(size));
  wire::write_u64(buffer, kOffTimestamp, timestamp_);
  wire::write_bytes(buffer, kOffNonce, nonce_.bytes());
  wire::write_bytes(buffer, kOffSender, bare_sender_id_.bytes());
  wire::write_bytes(buffer, kOffRecipient, bare_recipient_id_.bytes());
  if (network_key) {
    mix(std::span<uint8_t>(buffer).subspan(kOffNonce, kNonceLength), *network_key);
    mix(std::span<uint8_t>(buffer).subspan(kOffSender, kIdLength), *network_key);
    mix(std::span<uint8_t>(buffer).subspan(kOffRecipient, kIdLength), *network_key);
  }
  return buffer;
}

namespace {

// Key agreement, encryption of the body in place and the signature over a
// framed envelope: the pool job's work.
APIResult<std::vector<uint8_t>> seal_framed(const CryptoSystem& system, const PublicKey& recipient_key,
                                            const PublicKey& sender_key, const SecretKey& secret,
                                            const OptionalNetworkKey& network_key, const Nonce& nonce,
                                            std::vector<uint8_t> buffer) {
  auto dh = system.cached_dh(recipient_key, secret);
  if (!dh) return err(std::move(dh).error());
  const SharedSecret key = mixed_secret(*dh, network_key);
  const std::size_t signed_end = buffer.size() - kEnvelopeSignatureSize;
  const auto body = std::span<uint8_t>(buffer).subspan(kEnvelopeHeaderSize, signed_end - kEnvelopeHeaderSize);
  if (auto r = system.crypt_in_place_no_auth(body, nonce, key); !r) return err(std::move(r).error());
  if (auto r = system.sign_in_place(sender_key, secret, buffer, 0, signed_end, signed_end); !r)
    return err(std::move(r).error());
  return buffer;
}

}  // namespace

APIResult<CryptoSystemGuard> EnvelopeENV0::checked_for_sealing(const Crypto& crypto, const SecretKey& node_secret,
                                                               const OptionalNetworkKey& network_key) const {
  auto checked = check_envelope_crypto_kind(crypto, crypto_kind_);
  if (!checked) return err(std::move(checked).error());
  if (auto r = (*checked)->check_secret_key(node_secret); !r) return err(std::move(r).error());
  if (auto r = check_network_key(network_key); !r) return err(std::move(r).error());
  return checked;
}

namespace {

Awaitable<APIResult<std::vector<uint8_t>>> refused_now(LumerkAPIError error) { co_return err(std::move(error)); }

}  // namespace

// Neither sealing is a coroutine of its own: the checks (and here the
// framing) run when it is called, and the pool job's awaitable is handed
// back (a refusal as a result at once).
Awaitable<APIResult<std::vector<uint8_t>>> EnvelopeENV0::to_encrypted_data(const Crypto& crypto,
                                                                           std::span<const uint8_t> body,
                                                                           SecretKey node_secret,
                                                                           OptionalNetworkKey network_key) const {
  auto checked = checked_for_sealing(crypto, node_secret, network_key);
  if (!checked) return refused_now(std::move(checked).error());
  const CryptoSystemGuard cs = *std::move(checked);
  APIResult<std::vector<uint8_t>> buffer = framed(body, network_key);
  if (!buffer) return refused_now(std::move(buffer).error());

  // Key agreement, encryption in place and the signature as one pool job:
  // one hand-off per envelope, and none of the three on this thread.
  auto seal = [recipient_key = PublicKey(crypto_kind_, BarePublicKey(bare_recipient_id_.bytes())),
               sender_key = PublicKey(crypto_kind_, BarePublicKey(bare_sender_id_.bytes())),
               secret = std::move(node_secret), network_key = std::move(network_key), nonce = nonce_,
               buffer = *std::move(buffer)](const CryptoSystem& system) mutable -> APIResult<std::vector<uint8_t>> {
    return seal_framed(system, recipient_key, sender_key, secret, network_key, nonce, std::move(buffer));
  };
  return cs.async_op(std::move(seal));
}

Awaitable<APIResult<std::vector<uint8_t>>> EnvelopeENV0::to_encrypted_data_made(const Crypto& crypto,
                                                                                EnvelopeBodyMaker make_body,
                                                                                SecretKey node_secret,
                                                                                OptionalNetworkKey network_key) const {
  auto checked = checked_for_sealing(crypto, node_secret, network_key);
  if (!checked) return refused_now(std::move(checked).error());
  const CryptoSystemGuard cs = *std::move(checked);

  // The body, its framing and the sealing as one pool job. The job holds a
  // copy of this envelope: it runs on even when the awaiting task gives up.
  auto seal = [envelope = *this, make_body = std::move(make_body), secret = std::move(node_secret),
               network_key = std::move(network_key)](const CryptoSystem& system) -> APIResult<std::vector<uint8_t>> {
    APIResult<std::vector<uint8_t>> body = make_body(system);
    if (!body) return err(std::move(body).error());
    APIResult<std::vector<uint8_t>> buffer = envelope.framed(*body, network_key);
    if (!buffer) return err(std::move(buffer).error());
    return seal_framed(system, envelope.recipient_public_key(), envelope.sender_public_key(), secret, network_key,
                       envelope.nonce_, *std::move(buffer));
  };
  return cs.async_op(std::move(seal));
}

Awaitable<APIResult<EnvelopeENV0>> EnvelopeENV0::decode_signed(std::span<const uint8_t> data, const Crypto& crypto,
                                                               OptionalNetworkKey network_key) {
  if (data.size() < 4 || !std::equal(kEnvelopeVersionENV0.begin(), kEnvelopeVersionENV0.end(), data.begin()))
    co_return err(LumerkAPIError::parse_error("unsupported envelope version", wire::tag_text(data)));
  if (data.size() < kEnvelopeOverhead)
    co_return err(LumerkAPIError::parse_error("envelope data too small", data.size()));
  const CryptoKind kind = wire::read_kind(data, kOffKind);
  auto checked = check_envelope_crypto_kind(crypto, kind);
  if (!checked) co_return err(std::move(checked).error());
  const CryptoSystemGuard cs = *std::move(checked);
  const std::size_t size = wire::read_u16(data, kOffSize);
  if (size > kMaxEnvelopeSize) co_return err(LumerkAPIError::parse_error("envelope too large", size));
  if (size != data.size())
    co_return err(
        LumerkAPIError::parse_error("size doesn't match envelope size",
                                    "size=" + std::to_string(size) + " data.len()=" + std::to_string(data.size())));
  if (auto r = check_network_key(network_key); !r) co_return err(std::move(r).error());

  const Timestamp timestamp = wire::read_u64(data, kOffTimestamp);
  std::array<uint8_t, kNonceLength> nonce;
  std::array<uint8_t, kIdLength> sender;
  std::array<uint8_t, kIdLength> recipient;
  std::copy_n(data.begin() + kOffNonce, kNonceLength, nonce.begin());
  std::copy_n(data.begin() + kOffSender, kIdLength, sender.begin());
  std::copy_n(data.begin() + kOffRecipient, kIdLength, recipient.begin());
  if (network_key) {
    mix(nonce, *network_key);
    mix(sender, *network_key);
    mix(recipient, *network_key);
  }
  const BareNodeId bare_sender(sender);
  if (sender == recipient)
    co_return err(
        LumerkAPIError::parse_error("bare_sender_id should not be same as bare_recipient_id", bare_sender.to_string()));

  const PublicKey sender_key(kind, BarePublicKey(sender));
  const std::size_t signed_end = data.size() - kEnvelopeSignatureSize;
  const Signature signature(kind, BareSignature(data.subspan(signed_end)));
  auto verify_task = cs.verify_async(sender_key, ByteBuffer(data.begin(), data.begin() + signed_end), signature);
  auto verified = co_await std::move(verify_task);
  if (!verified) co_return err(std::move(verified).error());
  if (!*verified)
    co_return err(LumerkAPIError::parse_error("signature verification of envelope failed", sender_key.to_string()));
  co_return EnvelopeENV0(kind, timestamp, Nonce(nonce), bare_sender, BareNodeId(recipient));
}

Awaitable<APIResult<std::vector<uint8_t>>> EnvelopeENV0::open_body(std::span<const uint8_t> data, const Crypto& crypto,
                                                                   SecretKey node_secret,
                                                                   OptionalNetworkKey network_key) const {
  auto checked = check_envelope_crypto_kind(crypto, crypto_kind_);
  if (!checked) co_return err(std::move(checked).error());
  const CryptoSystemGuard cs = *std::move(checked);
  if (auto r = cs->check_secret_key(node_secret); !r) co_return err(std::move(r).error());
  if (auto r = check_network_key(network_key); !r) co_return err(std::move(r).error());
  if (data.size() < kEnvelopeOverhead) co_return err(LumerkAPIError::generic("envelope data too small"));

  // Key agreement and decryption as one unit, placed by the body's length.
  const auto sealed = data.subspan(kEnvelopeHeaderSize, data.size() - kEnvelopeOverhead);
  auto unseal = [sender_key = PublicKey(crypto_kind_, BarePublicKey(bare_sender_id_.bytes())),
                 secret = std::move(node_secret), network_key = std::move(network_key), nonce = nonce_,
                 body = ByteBuffer(sealed.begin(), sealed.end())](
                    const CryptoSystem& system) mutable -> APIResult<std::vector<uint8_t>> {
    auto dh = system.cached_dh(sender_key, secret);
    if (!dh) return err(std::move(dh).error());
    const SharedSecret key = mixed_secret(*dh, network_key);
    if (auto r = system.crypt_in_place_no_auth(body, nonce, key); !r) return err(std::move(r).error());
    return std::move(body);
  };
  auto unsealing = cs.async_op_sized(sealed.size(), std::move(unseal));
  auto plain = co_await std::move(unsealing);
  if (!plain) co_return err(std::move(plain).error());
  co_return decompress_size_prepended(*plain, kMaxEnvelopeSize);
}

std::string EnvelopeENV0::debug_text() const {
  return "EnvelopeENV0 { crypto_kind: " + crypto_kind_.to_string() + ", timestamp: " + std::to_string(timestamp_) +
         ", nonce: " + nonce_.debug_text() + ", bare_sender_id: " + bare_sender_id_.debug_text() +
         ", bare_recipient_id: " + bare_recipient_id_.debug_text() + " }";
}

}  // namespace lumerk
