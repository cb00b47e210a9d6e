// The RCP0 receipt: a small token a node signs with its own node key and
// hands to a peer, who returns the same bytes to prove reachability. Nothing
// in it is encrypted or masked.
//
//   0  "RCP0"   4 crypto kind   8 total size (u16)   10 nonce (24)
//   34 sender id (32)           66 extra data (e)    66+e signature (64)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

inline constexpr std::array<uint8_t, 4> kReceiptVersionRCP0 = {'R', 'C', 'P', '0'};
inline constexpr std::size_t kReceiptHeaderSize = 66;
inline constexpr std::size_t kReceiptSignatureSize = 64;
inline constexpr std::size_t kMinReceiptSize = kReceiptHeaderSize + kReceiptSignatureSize;  // 130
inline constexpr std::size_t kMaxExtraDataSize = 1250;
inline constexpr std::size_t kMaxReceiptSize = kMinReceiptSize + kMaxExtraDataSize;  // 1380

// ParseError "unsupported crypto kind" for any kind but LMK0; Generic
// "unsupported crypto kind for this envelope type" for a system of other
// sizes.
APIResult<CryptoSystemGuard> check_receipt_crypto_kind(const Crypto& crypto, CryptoKind kind);

class ReceiptRCP0 {
 public:
  static APIResult<ReceiptRCP0> try_new(const Crypto& crypto, CryptoKind crypto_kind, const Nonce& nonce,
                                        const NodeId& sender_id, std::vector<uint8_t> extra_data);

  // The signed receipt bytes, signed with the issuer's node secret (whose
  // public half is the sender id). The signature runs on the CPU pool.
  Awaitable<APIResult<std::vector<uint8_t>>> to_signed_data(const Crypto& crypto, SecretKey node_secret) const;

  // Decodes and verifies received bytes; who signed is not asked. `data`
  // and `crypto` must outlive the awaited operation.
  static Awaitable<APIResult<ReceiptRCP0>> decode_signed(std::span<const uint8_t> data, const Crypto& crypto);

  const Nonce& nonce() const { return nonce_; }
  const BareNodeId& bare_sender_id() const { return bare_sender_id_; }
  NodeId sender_id() const { return NodeId(crypto_kind_, bare_sender_id_); }
  const std::vector<uint8_t>& extra_data() const { return extra_data_; }
  CryptoKind crypto_kind() const { return crypto_kind_; }

  std::string debug_text() const;
  friend bool operator==(const ReceiptRCP0&, const ReceiptRCP0&) = default;

 private:
  ReceiptRCP0(Nonce nonce, BareNodeId sender, std::vector<uint8_t> extra, CryptoKind kind)
      : nonce_(std::move(nonce)),
        bare_sender_id_(std::move(sender)),
        extra_data_(std::move(extra)),
        crypto_kind_(kind) {}

  Nonce nonce_;
  BareNodeId bare_sender_id_;
  std::vector<uint8_t> extra_data_;
  CryptoKind crypto_kind_;
};

}  // namespace lumerk
