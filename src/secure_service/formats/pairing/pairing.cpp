#include "src/secure_service/formats/pairing/pairing.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/ids.h"
#include "src/secure_service/formats/text.h"

namespace messenger {
namespace {

std::span<const uint8_t> pairing_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <std::size_t N>
std::array<uint8_t, N> to_array(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

}  // namespace

lumerk::Result<std::string, codec::WriteError> serialize_pairing_request(const PairingRequest& request) {
  return codec::write_record(request);
}
lumerk::Result<std::string, codec::WriteError> serialize_pairing_code_payload(const PairingCodePayload& payload) {
  return codec::write_record(payload);
}
lumerk::Result<std::string, codec::WriteError> serialize_pairing_transfer_envelope(const PairingTransferEnvelope& e) {
  return codec::write_record(e);
}

lumerk::Result<std::string, codec::WriteError> serialize_pairing_transfer_plaintext(const PairingTransferPlaintext& p) {
  return codec::write_record(p);
}

codec::ReadResult<PairingRequest> parse_pairing_request(std::span<const uint8_t> bytes) {
  return codec::read_record<PairingRequest>(bytes);
}
codec::ReadResult<PairingCodePayload> parse_pairing_code_payload(std::span<const uint8_t> bytes) {
  return codec::read_record<PairingCodePayload>(bytes);
}
codec::ReadResult<PairingTransferEnvelope> parse_pairing_transfer_envelope(std::span<const uint8_t> bytes) {
  return codec::read_record<PairingTransferEnvelope>(bytes);
}

codec::ReadResult<PairingTransferPlaintext> parse_pairing_transfer_plaintext(std::span<const uint8_t> bytes) {
  return codec::read_record<PairingTransferPlaintext>(bytes);
}

PairingRequest build_pairing_request(const crypto::Key& receiver_public_key, std::span<const uint8_t> route_blob,
                                     int64_t now_unix_seconds) {
  PairingRequest r;
  r.v = 1;
  r.kind = std::string(kPairingRequestKind);
  r.pairing_id = new_uuid_v4_text();
  r.receiver_public_key = encode_base64(receiver_public_key);
  r.route_blob = encode_base64(route_blob);
  r.created_at = format_rfc3339_utc(now_unix_seconds);
  r.expires_at = format_rfc3339_utc(now_unix_seconds + kPairingLifetimeSeconds);
  return r;
}

std::string new_pairing_token() {
  std::array<uint8_t, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::string token = encode_base64url(raw);
  sodium_memzero(raw.data(), raw.size());
  return token;
}

lumerk::Result<std::string, std::string> encode_pairing_code(const PairingCodePayload& payload) {
  auto json = serialize_pairing_code_payload(payload);
  if (!json) return lumerk::err("Could not encode identity pairing code: " + json.error().text);
  return std::string(kPairingCodePrefix) + encode_base64url(pairing_bytes(*json));
}

lumerk::Result<PairingCodePayload, std::string> decode_pairing_code(std::string_view text) {
  const std::string_view code = trim_white_space(text);
  if (code.size() < kPairingCodePrefix.size() || code.substr(0, kPairingCodePrefix.size()) != kPairingCodePrefix)
    return lumerk::err(std::string("That is not a Tarnwick device-pairing code."));
  auto json = decode_base64url(code.substr(kPairingCodePrefix.size()));
  if (!json) return lumerk::err(std::string("Device-pairing code is invalid."));
  auto payload = parse_pairing_code_payload(*json);
  if (!payload) return lumerk::err(std::string("Device-pairing code data is invalid."));
  if (trim_white_space(payload->r).empty() || payload->t.size() < 32)
    return lumerk::err(std::string("Device-pairing code is incomplete."));
  return std::move(*payload);
}

lumerk::Result<CheckedPairingRequest, std::string> check_pairing_request(const PairingRequest& request,
                                                                         const UtcInstant& now) {
  if (request.v != 1 || request.kind != kPairingRequestKind)
    return lumerk::err(std::string("Device-pairing request version is unsupported."));
  auto expires = parse_rfc3339(request.expires_at);
  if (!expires) return lumerk::err(std::string("Device-pairing request expiry is invalid."));
  if (now >= *expires)
    return lumerk::err(std::string("Device-pairing code has expired. Generate a new code on the new device."));
  auto key = parse_secure_public_key(request.receiver_public_key);
  if (!key) return lumerk::err(std::move(key.error()));
  auto route = decode_base64(trim_white_space(request.route_blob));
  if (!route) return lumerk::err(std::string("Device-pairing route is invalid."));
  if (route->empty()) return lumerk::err(std::string("Device-pairing route is empty."));
  return CheckedPairingRequest{to_array<32>(*key), std::move(*route)};
}

lumerk::Result<PairingTransferEnvelope, std::string> seal_pairing_transfer(const PairingTransferPlaintext& plaintext,
                                                                           const IdentityKeyPair& sender,
                                                                           const crypto::Key& receiver_public_key,
                                                                           const NonceSource& nonces) {
  auto text = serialize_pairing_transfer_plaintext(plaintext);
  if (!text) return lumerk::err("Could not encode identity pairing transfer: " + text.error().text);
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{*text};
  if (text->size() > kMaxPairingPlaintextBytes)
    return lumerk::err(std::string(
        "This identity has too much contact/group state for one live pairing transfer. Use the encrypted identity "
        "backup instead."));
  // A receiver key of small order gives no box key: nothing can be sealed.
  auto box_key = crypto::x25519_shared_secret(sender.secret_key.bytes, receiver_public_key);
  if (!box_key) return lumerk::err(std::string("Could not encrypt identity pairing transfer."));
  const crypto::Nonce nonce = nonces();
  const crypto::Bytes sealed = crypto::aead_seal(box_key->bytes, nonce, pairing_bytes(*text));
  PairingTransferEnvelope envelope;
  envelope.v = 1;
  envelope.kind = std::string(kPairingTransferKind);
  envelope.sender_public_key = encode_base64(sender.public_key);
  envelope.nonce = encode_base64(nonce);
  envelope.ciphertext = encode_base64(sealed);
  return envelope;
}

lumerk::Result<PortableIdentityState, std::string> open_pairing_transfer(const PairingTransferEnvelope& envelope,
                                                                         const PendingPairing& pending,
                                                                         const UtcInstant& now) {
  using lumerk::err;
  if (envelope.v != 1) return err(std::string("Received an unsupported identity-pairing transfer."));
  auto expires = parse_rfc3339(pending.expires_at);
  if (!expires) return err(std::string("Local pairing expiry is invalid."));
  if (now >= *expires) return err(std::string("Identity-pairing request expired before the transfer arrived."));
  auto sender = parse_secure_public_key(envelope.sender_public_key);
  if (!sender) return err(std::move(sender.error()));
  const crypto::Key sender_key = to_array<32>(*sender);
  auto nonce_bytes = decode_base64(trim_white_space(envelope.nonce));
  if (!nonce_bytes) return err(std::string("Identity-pairing nonce is invalid."));
  if (nonce_bytes->size() != crypto::Nonce{}.size())
    return err(std::string("Identity-pairing nonce has the wrong size."));
  auto sealed = decode_base64(trim_white_space(envelope.ciphertext));
  if (!sealed) return err(std::string("Identity-pairing ciphertext is invalid."));

  // A sender key of small order gives no box key: that fails as a box that
  // does not authenticate.
  constexpr std::string_view kAuthFailed = "Identity-pairing transfer failed authenticated decryption.";
  auto box_key = crypto::x25519_shared_secret(pending.secret_key.bytes, sender_key);
  if (!box_key) return err(std::string(kAuthFailed));
  auto plain = crypto::aead_open(box_key->bytes, to_array<24>(*nonce_bytes), *sealed);
  if (!plain) return err(std::string(kAuthFailed));
  auto plaintext = parse_pairing_transfer_plaintext(*plain);
  sodium_memzero(plain->data(), plain->size());
  if (!plaintext) return err(std::string("Identity-pairing transfer contains invalid data."));
  if (plaintext->pairing_id != pending.pairing_id || plaintext->token != pending.token)
    return err(std::string("Identity-pairing transfer did not match this one-time pairing code."));

  auto secret = decode_base64(trim_white_space(plaintext->state.identity_secret));
  if (!secret) return err(std::string("Transferred identity key is invalid."));
  if (secret->size() != 32) {
    sodium_memzero(secret->data(), secret->size());
    return err(std::string("Transferred identity key must be exactly 32 bytes."));
  }
  const crypto::SecretKey identity_secret(to_array<32>(*secret));
  sodium_memzero(secret->data(), secret->size());
  if (sodium_memcmp(crypto::x25519_public_key(identity_secret.bytes).data(), sender_key.data(), sender_key.size()) != 0)
    return err(std::string("Transferred identity key does not match the device that sent it."));
  return std::move(plaintext->state);
}

}  // namespace messenger
