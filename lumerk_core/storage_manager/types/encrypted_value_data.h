// A subkey value as the DHT holds, stores and sends it: one self-contained
// encoded blob (a single-segment Cap'n Proto message whose root is the
// ValueData struct) with the sequence number, the data bytes, the writer's
// public key and an optional nonce. The fields are read back out of the
// blob when asked for.
//
// The blob of a value is always the same bytes: the root struct keeps its
// full size (1 data word, 3 pointers) whatever the fields hold, the writer
// struct (1, 1) and nonce struct (0, 1) theirs, and the objects follow the
// root in the order data bytes, writer struct, writer key, nonce struct,
// nonce bytes, in one segment of exactly their size plus the root pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/crypto/typed_key.h"
#include "lumerk_core/lumerk_api/api_error.h"
#include "lumerk_core/storage_manager/types/value_seq_num.h"

namespace lumerk {

inline constexpr std::size_t kMaxSubkeyValueSize = 32768;

class EncryptedValueData {
 public:
  // No sequence number: Generic "invalid sequence number"; more than
  // kMaxSubkeyValueSize data bytes: Generic "invalid size".
  static APIResult<EncryptedValueData> create(std::optional<ValueSeqNum> seq, std::span<const uint8_t> data,
                                              const PublicKey& writer, const std::optional<Nonce>& nonce);

  // The blob, byte for byte.
  const std::vector<uint8_t>& blob() const { return *blob_; }

  // Nothing for the all-ones value.
  std::optional<ValueSeqNum> seq() const;
  std::vector<uint8_t> data() const;
  std::size_t data_size() const;
  PublicKey writer() const;
  std::optional<Nonce> nonce() const;

  // "EncryptedValueData { seq: 7, data: (len 9), writer: ..., nonce: ... }"
  std::string debug_text() const;

  friend bool operator==(const EncryptedValueData& a, const EncryptedValueData& b) { return a.blob() == b.blob(); }

 private:
  explicit EncryptedValueData(std::vector<uint8_t> blob)
      : blob_(std::make_shared<const std::vector<uint8_t>>(std::move(blob))) {}

  std::shared_ptr<const std::vector<uint8_t>> blob_;
};

// A subkey value with its writer's signature.
struct SignedValueData {
  EncryptedValueData value_data;
  Signature signature;

  friend bool operator==(const SignedValueData&, const SignedValueData&) = default;
};

// A record descriptor with its owner's signature over the schema data.
struct SignedValueDescriptor {
  PublicKey owner;
  std::vector<uint8_t> schema_data;
  Signature signature;

  friend bool operator==(const SignedValueDescriptor&, const SignedValueDescriptor&) = default;
};

}  // namespace lumerk
