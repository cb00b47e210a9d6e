// Device pairing: the request the receiving device publishes, the code the
// user carries by hand, and the identity transfer sealed to the request's
// one-time key, with the checks each side makes and their sentences. Every
// member of every record is required; arrays hold exactly the members.
// Pure functions of their arguments (time and pending pairing included);
// no locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/codec/record_codec.h"
#include "src/secure_service/formats/pairing/pending_pairing.h"
#include "src/secure_service/formats/portable/portable_identity_state.h"
#include "src/secure_service/formats/secure_context.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"

namespace messenger {

inline constexpr std::string_view kPairingRequestKind = "identity_pair_request";
inline constexpr std::string_view kPairingTransferKind = "identity_pair_transfer";
inline constexpr std::string_view kPairingCodePrefix = "tkmpair1:";
// How long a request and its code are good for.
inline constexpr int64_t kPairingLifetimeSeconds = 600;
// Largest transfer plaintext; its sealed envelope stays within one app message.
inline constexpr std::size_t kMaxPairingPlaintextBytes = 20480;

struct PairingRequest {
  uint8_t v = 0;
  std::string kind;
  std::string pairing_id;
  std::string receiver_public_key;
  std::string route_blob;
  std::string created_at;
  std::string expires_at;
  bool operator==(const PairingRequest&) const = default;
};

struct PairingCodePayload {
  std::string r;
  std::string t;
  bool operator==(const PairingCodePayload&) const = default;
};

struct PairingTransferPlaintext {
  std::string pairing_id;
  std::string token;
  PortableIdentityState state;
  bool operator==(const PairingTransferPlaintext&) const = default;
};

struct PairingTransferEnvelope {
  uint8_t v = 0;
  std::string kind;
  std::string sender_public_key;
  std::string nonce;
  std::string ciphertext;
  bool operator==(const PairingTransferEnvelope&) const = default;
};

// Writers give the compact JSON text or the writer's own error text.
lumerk::Result<std::string, codec::WriteError> serialize_pairing_request(const PairingRequest& request);
lumerk::Result<std::string, codec::WriteError> serialize_pairing_code_payload(const PairingCodePayload& payload);
lumerk::Result<std::string, codec::WriteError> serialize_pairing_transfer_plaintext(const PairingTransferPlaintext& p);
lumerk::Result<std::string, codec::WriteError> serialize_pairing_transfer_envelope(const PairingTransferEnvelope& e);

codec::ReadResult<PairingRequest> parse_pairing_request(std::span<const uint8_t> bytes);
codec::ReadResult<PairingCodePayload> parse_pairing_code_payload(std::span<const uint8_t> bytes);
codec::ReadResult<PairingTransferPlaintext> parse_pairing_transfer_plaintext(std::span<const uint8_t> bytes);
codec::ReadResult<PairingTransferEnvelope> parse_pairing_transfer_envelope(std::span<const uint8_t> bytes);

// The request of a new pairing: a fresh pairing id, `createdAt` at
// `now_unix_seconds` and `expiresAt` 600 seconds later.
PairingRequest build_pairing_request(const crypto::Key& receiver_public_key, std::span<const uint8_t> route_blob,
                                     int64_t now_unix_seconds);
// A one-time token: base64url of 32 random bytes, 43 characters.
std::string new_pairing_token();

// "tkmpair1:" and the base64url of the payload's JSON text; a writing
// failure gives "Could not encode identity pairing code: " and the cause.
lumerk::Result<std::string, std::string> encode_pairing_code(const PairingCodePayload& payload);
lumerk::Result<PairingCodePayload, std::string> decode_pairing_code(std::string_view text);

struct CheckedPairingRequest {
  crypto::Key receiver_public_key{};
  std::vector<uint8_t> route_blob;
};
lumerk::Result<CheckedPairingRequest, std::string> check_pairing_request(const PairingRequest& request,
                                                                         const UtcInstant& now);

// Seals the plaintext from the sending identity to the receiver's one-time key.
lumerk::Result<PairingTransferEnvelope, std::string> seal_pairing_transfer(
    const PairingTransferPlaintext& plaintext, const IdentityKeyPair& sender, const crypto::Key& receiver_public_key,
    const NonceSource& nonces = crypto::random_nonce);

// Opens a transfer for the pending pairing; gives the transferred state.
lumerk::Result<PortableIdentityState, std::string> open_pairing_transfer(const PairingTransferEnvelope& envelope,
                                                                         const PendingPairing& pending,
                                                                         const UtcInstant& now);

}  // namespace messenger

namespace messenger::codec {

template <>
struct RecordTable<PairingRequest> {
  using R = PairingRequest;
  static constexpr auto table =
      codec::table<R>(7, required("v", &R::v), required("kind", &R::kind), required("pairingId", &R::pairing_id),
                      required("receiverPublicKey", &R::receiver_public_key), required("routeBlob", &R::route_blob),
                      required("createdAt", &R::created_at), required("expiresAt", &R::expires_at));
};

template <>
struct RecordTable<PairingCodePayload> {
  using R = PairingCodePayload;
  static constexpr auto table = codec::table<R>(2, required("r", &R::r), required("t", &R::t));
};

// The state nests as the portable state's own writer writes it.
template <>
struct RecordTable<PairingTransferPlaintext> {
  using R = PairingTransferPlaintext;
  static constexpr auto table = codec::table<R>(3, required("pairingId", &R::pairing_id), required("token", &R::token),
                                                required("state", &R::state));
};

template <>
struct RecordTable<PairingTransferEnvelope> {
  using R = PairingTransferEnvelope;
  static constexpr auto table = codec::table<R>(5, required("v", &R::v), required("kind", &R::kind),
                                                required("senderPublicKey", &R::sender_public_key),
                                                required("nonce", &R::nonce), required("ciphertext", &R::ciphertext));
};

}  // namespace messenger::codec
