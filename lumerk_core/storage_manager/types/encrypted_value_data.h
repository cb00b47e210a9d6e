// A subkey value as the DHT holds, stores and sends it: one self-contained
// encoded blob (a Cap'n Proto message whose root is the ValueData struct)
// with the sequence number, the data bytes, the writer's public key and an
// optional nonce. The fields are read back out of the blob when asked for;
// nothing is cached, and copies share the one blob.
//
// The blob create() writes is always the same bytes: the root struct keeps
// its full size (1 data word, 3 pointers) whatever the fields hold, the
// writer struct (1, 1) and nonce struct (0, 1) theirs, and the objects follow
// the root in the order data bytes, writer struct, writer key, nonce struct,
// nonce bytes, in one segment of exactly their size plus the root pointer.
//
// Every EncryptedValueData holds a blob whose fields all read: create()
// checks what it wrote, from_blob() what it is given. An accessor that still
// cannot read its blob is a broken invariant and ends in a FatalFault.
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
#include "lumerk_core/lumerk_api/types/dht_value_types.h"
#include "lumerk_core/rpc_processor/coders/rpc_error.h"
#include "lumerk_core/storage_manager/types/value_seq_num.h"

namespace lumerk {

class EncryptedValueData {
 public:
  // No sequence number: Generic "invalid sequence number"; more than
  // kMaxSubkeyValueSize data bytes: Generic "invalid size".
  static APIResult<EncryptedValueData> create(std::optional<ValueSeqNum> seq, std::span<const uint8_t> data,
                                              const PublicKey& writer, const std::optional<Nonce>& nonce);

  // Holds a blob from elsewhere (a stored record) as it is, once it passes
  // decode_value_data_message and its writer key reads as bytes; the
  // check's error otherwise.
  static RPCResult<EncryptedValueData> from_blob(std::vector<uint8_t> blob);

  // The blob, byte for byte.
  const std::vector<uint8_t>& blob() const { return *blob_; }

  // Nothing for the all-ones value; 0 when the data section is too short.
  std::optional<ValueSeqNum> seq() const;
  // A copy of the value bytes.
  std::vector<uint8_t> data() const;
  // The count of value bytes (not of the blob); copies nothing.
  std::size_t data_size() const;
  // An empty key of kind 0 when the blob has no writer.
  PublicKey writer() const;
  // Present when the root has a third pointer that is not null.
  std::optional<Nonce> nonce() const;

  // "EncryptedValueData { seq: 7, data: abc, writer: LMK0:..., nonce: None }":
  // the data as text when printable, else hexadecimal, cut after 64 bytes
  // with "...".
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
