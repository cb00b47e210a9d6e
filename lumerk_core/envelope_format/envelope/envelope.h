// The ENV0 envelope: one RPC message between two nodes, its body compressed
// (LZ4 block behind a 32-bit length), encrypted with XChaCha20 under the
// cached key agreement of the two node keys and signed by the sender over
// everything before the signature. With a network key the nonce and both
// ids travel masked and the body key is mixed with it, so nodes of other
// networks cannot open or verify each other's envelopes.
//
//   0   "ENV0"          4   crypto kind     8  total size (u16)
//   10  timestamp (u64) 18  nonce (24)      42 sender id (32)
//   74  recipient id (32)                   106 encrypted body (n)
//   106+n signature (64)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

inline constexpr std::array<uint8_t, 4> kEnvelopeVersionENV0 = {'E', 'N', 'V', '0'};
inline constexpr std::size_t kEnvelopeHeaderSize = 106;
inline constexpr std::size_t kEnvelopeSignatureSize = 64;
inline constexpr std::size_t kEnvelopeOverhead = kEnvelopeHeaderSize + kEnvelopeSignatureSize;  // 170
inline constexpr std::size_t kMaxEnvelopeSize = 65507;                                          // one transport message
inline constexpr std::size_t kNetworkKeyLength = 32;

// The optional key that separates one overlay network from another: 32
// secret bytes, derived once by the network manager.
using NetworkKey = BareSharedSecret;
using OptionalNetworkKey = std::optional<NetworkKey>;

// The crypto system of `kind` when an envelope may use it: ParseError
// "unsupported crypto kind" for any kind but LMK0, Generic "unsupported
// crypto kind for this envelope type" for a system of other sizes.
APIResult<CryptoSystemGuard> check_envelope_crypto_kind(const Crypto& crypto, CryptoKind kind);

// Compressed body: the body's length (u32 little-endian), then one LZ4 block.
std::vector<uint8_t> compress_prepend_size(std::span<const uint8_t> body);
// The inverse, refusing a stated length above `max_size`.
APIResult<std::vector<uint8_t>> decompress_size_prepended(std::span<const uint8_t> data, std::size_t max_size);

// Makes an envelope's body inside the envelope's sealing job on the CPU
// pool, for a body that holds a signature of its own; its error ends the
// sealing and is handed back as it is.
using EnvelopeBodyMaker = std::function<APIResult<std::vector<uint8_t>>(const CryptoSystem&)>;

// The asynchronous operations keep copies of their keys; the byte spans
// and the crypto component must outlive the awaited operation.
class EnvelopeENV0 {
 public:
  // Checks the kind, the nonce and both ids (kind and 32-byte length).
  static APIResult<EnvelopeENV0> create(const Crypto& crypto, CryptoKind crypto_kind, Timestamp timestamp,
                                        const Nonce& nonce, const NodeId& sender_id, const NodeId& recipient_id);

  // The envelope bytes: exactly the compressed length plus 170, at most
  // 65507. Size errors come before any crypto work.
  Awaitable<APIResult<std::vector<uint8_t>>> to_encrypted_data(const Crypto& crypto, std::span<const uint8_t> body,
                                                               SecretKey node_secret,
                                                               OptionalNetworkKey network_key) const;
  // The same envelope around the body `make_body` returns, made, framed and
  // sealed in one pool job: for the same body the bytes are those of
  // to_encrypted_data. The kind, key and network-key checks come before
  // the job; size errors after the body is made.
  Awaitable<APIResult<std::vector<uint8_t>>> to_encrypted_data_made(const Crypto& crypto, EnvelopeBodyMaker make_body,
                                                                    SecretKey node_secret,
                                                                    OptionalNetworkKey network_key) const;

  // Reads and verifies received bytes in the receive path's order: version,
  // length, kind, size field, unmasking, sender differs from recipient,
  // signature. The body is not touched.
  static Awaitable<APIResult<EnvelopeENV0>> decode_signed(std::span<const uint8_t> data, const Crypto& crypto,
                                                          OptionalNetworkKey network_key);

  // Decrypts and decompresses the body of `data` (the bytes this envelope
  // was decoded from) with the recipient's node secret.
  Awaitable<APIResult<std::vector<uint8_t>>> open_body(std::span<const uint8_t> data, const Crypto& crypto,
                                                       SecretKey node_secret, OptionalNetworkKey network_key) const;

  CryptoKind crypto_kind() const { return crypto_kind_; }
  Timestamp timestamp() const { return timestamp_; }
  const Nonce& nonce() const { return nonce_; }
  const BareNodeId& bare_sender_id() const { return bare_sender_id_; }
  const BareNodeId& bare_recipient_id() const { return bare_recipient_id_; }
  NodeId sender_id() const { return NodeId(crypto_kind_, bare_sender_id_); }
  NodeId recipient_id() const { return NodeId(crypto_kind_, bare_recipient_id_); }

  std::string debug_text() const;
  friend bool operator==(const EnvelopeENV0&, const EnvelopeENV0&) = default;

 private:
  EnvelopeENV0(CryptoKind kind, Timestamp ts, Nonce nonce, BareNodeId sender, BareNodeId recipient)
      : crypto_kind_(kind),
        timestamp_(ts),
        nonce_(std::move(nonce)),
        bare_sender_id_(std::move(sender)),
        bare_recipient_id_(std::move(recipient)) {}

  APIResult<CryptoSystemGuard> checked_for_sealing(const Crypto& crypto, const SecretKey& node_secret,
                                                   const OptionalNetworkKey& network_key) const;
  // A zeroed buffer of the envelope's size: its header (masked with the
  // network key when given) and the compressed body; size errors.
  APIResult<std::vector<uint8_t>> framed(std::span<const uint8_t> body, const OptionalNetworkKey& network_key) const;
  PublicKey sender_public_key() const { return PublicKey(crypto_kind_, BarePublicKey(bare_sender_id_.bytes())); }
  PublicKey recipient_public_key() const { return PublicKey(crypto_kind_, BarePublicKey(bare_recipient_id_.bytes())); }

  CryptoKind crypto_kind_;
  Timestamp timestamp_;
  Nonce nonce_;
  BareNodeId bare_sender_id_;
  BareNodeId bare_recipient_id_;
};

}  // namespace lumerk
