// A subkey value as the DHT holds, stores and sends it: one self-contained
// encoded blob (a Cap'n Proto message whose root is the ValueData struct)
// with the sequence number, the data bytes, the writer's public key and an
// optional nonce. The fields are read out of the blob once, when the value
// comes into existence, and kept beside it; copies share the one blob and
// its fields, and the value bytes are a range of the blob.
//
// The blob create() writes is always the same bytes: the root struct keeps
// its full size (1 data word, 3 pointers) whatever the fields hold, the
// writer struct (1, 1) and nonce struct (0, 1) theirs, and the objects follow
// the root in the order data bytes, writer struct, writer key, nonce struct,
// nonce bytes, in one segment of exactly their size plus the root pointer.
//
// Every EncryptedValueData holds a blob whose fields all read: create()
// checks what it wrote, from_blob() what it is given, and both read the
// fields then; the accessors read no message.
//
// The signed forms (SignedValueData, SignedValueDescriptor) are immutable
// too; signing and validation only read them.
//
// Locks: none of its own. The descriptor check goes through the crypto
// component's check of signatures, which takes that component's lock of
// passed checks briefly and never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/crypto/guard.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/core_types/values/value_seq_num.h"
#include "lumerk_tools/asio.h"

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
  const std::vector<uint8_t>& blob() const { return held_->blob; }

  // Nothing for the all-ones value; 0 when the data section is too short.
  std::optional<ValueSeqNum> seq() const { return held_->seq; }
  // A copy of the value bytes.
  std::vector<uint8_t> data() const {
    const std::span<const uint8_t> bytes = data_bytes();
    return {bytes.begin(), bytes.end()};
  }
  // The value bytes where the blob holds them; copies nothing.
  std::span<const uint8_t> data_bytes() const {
    return std::span<const uint8_t>(held_->blob).subspan(held_->data_offset, held_->data_size);
  }
  // The count of value bytes (not of the blob); copies nothing.
  std::size_t data_size() const { return held_->data_size; }
  // An empty key of kind 0 when the blob has no writer. The key's bytes are
  // shared with this value.
  PublicKey writer() const { return held_->writer; }
  // Present when the root has a third pointer that is not null.
  std::optional<Nonce> nonce() const { return held_->nonce; }
  bool has_nonce() const { return held_->nonce.has_value(); }

  // "EncryptedValueData { seq: 7, data: abc, writer: LMK0:..., nonce: None }":
  // the data as text when printable, else hexadecimal, cut after 64 bytes
  // with "...".
  std::string debug_text() const;

  friend bool operator==(const EncryptedValueData& a, const EncryptedValueData& b) { return a.blob() == b.blob(); }

 private:
  // The blob and the fields read from it.
  struct Held {
    std::vector<uint8_t> blob;
    std::optional<ValueSeqNum> seq;
    std::size_t data_offset = 0;
    std::size_t data_size = 0;
    PublicKey writer;
    std::optional<Nonce> nonce;
  };

  // The blob with its fields; the library's error for a blob whose fields
  // do not read.
  static RPCResult<EncryptedValueData> hold(std::vector<uint8_t> blob);

  explicit EncryptedValueData(std::shared_ptr<const Held> held) : held_(std::move(held)) {}

  std::shared_ptr<const Held> held_;
};

// A subkey value with its writer's signature. The signature binds the value
// to the record's owner and to one subkey, not to the record key: a value of
// one record validates for the same subkey of another record of the same
// owner (peers and stored records rely on the message as it is).
struct SignedValueData {
  EncryptedValueData value_data;
  Signature signature;

  // The bytes a writer signs for `subkey` of a record of `owner`; the blob's
  // nonce picks the form. With a nonce (an encrypted value): the blob's
  // length (u32 LE), the blob, the owner's kind, the owner key's length (u32
  // LE), its bytes and the subkey (u32 LE): the whole blob, writer and nonce
  // included. Without (a plain value): the owner's kind only when it is not
  // LMK0, the owner key's bytes, the subkey, the sequence number (all ones
  // when absent), each u32 LE, then the value bytes; the writer is not in it.
  static std::vector<uint8_t> signature_message(const EncryptedValueData& value_data, const PublicKey& owner,
                                                uint32_t subkey);

  // The value signed by `writer` as the value of `subkey` of a record of
  // `owner`, on the CPU pool; the crypto system's signing error otherwise.
  static Awaitable<APIResult<SignedValueData>> sign(EncryptedValueData value_data, PublicKey owner, uint32_t subkey,
                                                    KeyPair writer, CryptoSystemGuard cs);

  // Whether the value's writer signed it as the value of `subkey` of a
  // record of `owner` (the owner key of the record's descriptor). A writer
  // or signature of another kind than the crypto system's is false before
  // any verification; the verification runs on the CPU pool and only its
  // own failure is an error. Who may write the subkey is the schema check's
  // business, not this one's.
  Awaitable<APIResult<bool>> validate(PublicKey owner, uint32_t subkey, CryptoSystemGuard cs) const;
  // The same on the calling thread, for a caller already on the CPU pool.
  APIResult<bool> validate_here(const PublicKey& owner, uint32_t subkey, const CryptoSystem& cs) const;

  friend bool operator==(const SignedValueData&, const SignedValueData&) = default;
};

// A record descriptor with its owner's signature over the schema data.
struct SignedValueDescriptor {
  PublicKey owner;
  std::vector<uint8_t> schema_data;
  Signature signature;

  // The owner's signature over the schema data itself (no prefix), on the
  // CPU pool; the crypto system's signing error otherwise.
  static Awaitable<APIResult<SignedValueDescriptor>> sign(KeyPair owner, std::vector<uint8_t> schema_data,
                                                          CryptoSystemGuard cs);

  // That the descriptor is the owner's for `record_key`, in this order: the
  // owner of the crypto system's kind (ParseError "wrong kind of owner for
  // signed value descriptor", value the owner's text), the signature of it
  // ("wrong kind of signature for signed value descriptor", value the
  // signature's text), the owner's signature over the schema data ("failed
  // to validate signature of signed value descriptor", value the
  // signature's text; a failure of the verification itself as it is), a
  // schema that decodes and validates (its own error), and `record_key` the
  // key derived from owner and schema data ("failed to validate record key
  // match", value the derived key's text). The signature goes through the
  // crypto component's check of signatures, which keeps the checks that
  // passed: a descriptor met again unchanged is not verified twice.
  Awaitable<APIResult<void>> validate(CryptoSystemGuard cs, OpaqueRecordKey record_key) const;
  // The same on the calling thread, for a caller already on the CPU pool.
  APIResult<void> validate_here(const CryptoSystem& cs, const OpaqueRecordKey& record_key) const;

  friend bool operator==(const SignedValueDescriptor&, const SignedValueDescriptor&) = default;
};

// The key of the record of `owner` with this schema data: the crypto
// system's hash of its kind's four characters, the owner's key bytes and
// the schema data, of the crypto system's kind. Record creation and the
// descriptor check derive it alike.
std::vector<uint8_t> record_key_hash_input(CryptoKind kind, const PublicKey& owner,
                                           std::span<const uint8_t> schema_data);
OpaqueRecordKey derive_record_key(const CryptoSystem& cs, const PublicKey& owner, std::span<const uint8_t> schema_data);
// The hash in the guard's yield mode.
Awaitable<OpaqueRecordKey> derive_record_key_async(CryptoSystemGuard cs, PublicKey owner,
                                                   std::vector<uint8_t> schema_data);

}  // namespace lumerk
