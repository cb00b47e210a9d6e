// The schemas of a DHT record: how many subkeys it has and who writes each.
//
// - "DFLT": `o_cnt` subkeys, all written by the owner.
// - "SMPL": `o_cnt` owner subkeys (0 to o_cnt - 1), then the subkeys of each
//   member in list order, `m_cnt` of them each.
//
// Schema data, integers little-endian: the four characters of the kind,
// `o_cnt` (2 bytes), then for SMPL per member its 32-byte key and `m_cnt`
// (2 bytes). A DFLT schema is 6 bytes, an SMPL one 6 + 34 per member.
//
// Limits: 1 to 1,024 subkeys in all; SMPL at most 256 members, at most 256
// distinct writers (member keys with subkeys, and the owner when it has
// subkeys) and member keys of exactly 32 bytes. decode() never hands out a
// schema that validate() refuses. Every refusal is a LumerkAPIError: Generic
// for the byte layout, InvalidArgument for the limits.
//
// Locks: none; these are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht_value_types.h"

namespace lumerk {

inline constexpr std::size_t kMaxSchemaSubkeys = 1024;
inline constexpr std::size_t kMaxSchemaMembers = 256;
inline constexpr std::size_t kMaxSchemaWriters = 256;
inline constexpr std::size_t kSchemaMemberKeySize = 32;
// The value bytes a whole record holds at most.
inline constexpr std::size_t kMaxRecordValueBytes = 1048576;

struct DHTSchemaDFLT {
  uint16_t o_cnt = 0;

  // o_cnt 0: InvalidArgument "must have at least one subkey"; above 1,024:
  // "too many subkeys" (argument "o_cnt", value the count).
  static APIResult<DHTSchemaDFLT> create(uint16_t o_cnt);
  // Exactly 6 bytes ("invalid size"), "DFLT" first ("wrong fourcc"), then
  // the count checked as create() does.
  static APIResult<DHTSchemaDFLT> decode(std::span<const uint8_t> data);

  APIResult<void> validate() const;
  std::vector<uint8_t> compile() const;

  friend bool operator==(const DHTSchemaDFLT&, const DHTSchemaDFLT&) = default;
};

struct DHTSchemaSMPLMember {
  BareMemberId m_key;
  uint16_t m_cnt = 0;

  friend bool operator==(const DHTSchemaSMPLMember&, const DHTSchemaSMPLMember&) = default;
};

struct DHTSchemaSMPL {
  uint16_t o_cnt = 0;
  std::vector<DHTSchemaSMPLMember> members;

  // At least 6 bytes ("invalid size"), "SMPL" first ("wrong fourcc"), whole
  // members after the header ("invalid member length"), then validated.
  static APIResult<DHTSchemaSMPL> decode(std::span<const uint8_t> data);

  // In this order: each member key 32 bytes, at most 256 members, at most
  // 256 writers, at least one subkey, at most 1,024 subkeys.
  APIResult<void> validate() const;
  // Each member key written as it is held.
  std::vector<uint8_t> compile() const;

  friend bool operator==(const DHTSchemaSMPL&, const DHTSchemaSMPL&) = default;
};

class DHTSchema {
 public:
  // A schema of either kind converts to the schema.
  DHTSchema(DHTSchemaDFLT dflt) : kind_(std::move(dflt)) {}
  DHTSchema(DHTSchemaSMPL smpl) : kind_(std::move(smpl)) {}

  // Fewer than 4 bytes: Generic "invalid size"; a kind other than "DFLT" or
  // "SMPL": Generic "unknown fourcc"; then the kind's decoder and validate().
  static APIResult<DHTSchema> decode(std::span<const uint8_t> data);

  APIResult<void> validate() const;
  std::vector<uint8_t> compile() const;

  const DHTSchemaDFLT* dflt() const { return std::get_if<DHTSchemaDFLT>(&kind_); }
  const DHTSchemaSMPL* smpl() const { return std::get_if<DHTSchemaSMPL>(&kind_); }

  // o_cnt, plus every m_cnt for SMPL.
  std::size_t subkey_count() const;
  // The highest subkey number: the count less one, as 32 bits.
  uint32_t max_subkey() const;
  // The most value bytes a subkey holds: min(1,048,576 / count, 32,768),
  // rounding down.
  std::size_t max_value_size() const;
  // True when an SMPL member's key is these bytes; never for DFLT.
  bool is_member(std::span<const uint8_t> key) const;
  // `subkeys` within 0..=max_subkey(); with `max_count`, only its that many
  // lowest subkeys.
  ValueSubkeyRangeSet truncate_subkeys(const ValueSubkeyRangeSet& subkeys,
                                       std::optional<uint64_t> max_count = std::nullopt) const;

  friend bool operator==(const DHTSchema&, const DHTSchema&) = default;

 private:
  std::variant<DHTSchemaDFLT, DHTSchemaSMPL> kind_;
};

// An opened or created record as the API hands it out.
class DHTRecordDescriptor {
 public:
  DHTRecordDescriptor(RecordKey key, PublicKey owner, std::optional<SecretKey> owner_secret, DHTSchema schema)
      : key_(std::move(key)),
        owner_(std::move(owner)),
        owner_secret_(std::move(owner_secret)),
        schema_(std::move(schema)) {}

  // The record key with its encryption key, if any.
  RecordKey key() const { return key_; }
  PublicKey owner() const { return owner_; }
  // Present only when this node knows the owner's secret key.
  const std::optional<SecretKey>& owner_secret() const { return owner_secret_; }
  const DHTSchema& schema() const { return schema_; }
  // The owner's key pair, of the owner key's kind; nothing without the secret.
  std::optional<KeyPair> owner_keypair() const;

  friend bool operator==(const DHTRecordDescriptor&, const DHTRecordDescriptor&) = default;

 private:
  RecordKey key_;
  PublicKey owner_;
  std::optional<SecretKey> owner_secret_;
  DHTSchema schema_;
};

}  // namespace lumerk
