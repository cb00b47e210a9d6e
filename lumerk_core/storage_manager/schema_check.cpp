#include "lumerk_core/storage_manager/schema_check.h"

#include <algorithm>
#include <string>

#include "lumerk_core/core_types/byte_text.h"

namespace lumerk {

namespace {

inline constexpr std::size_t kMemberIdSize = 32;
inline constexpr std::size_t kShownValueBytes = 64;

APIResult<void> check_value_size(const DHTSchema& schema, const EncryptedValueData& value) {
  if (value.data_size() <= schema.max_value_size()) return {};
  return err(
      LumerkAPIError::invalid_argument("value too big", "data", format_hex_bytes(value.data(), kShownValueBytes)));
}

LumerkAPIError subkey_out_of_range(uint32_t subkey) {
  return LumerkAPIError::invalid_argument("subkey out of range", "subkey", subkey);
}

}  // namespace

APIResult<MemberId> generate_member_id(const Crypto& crypto, const PublicKey& key) {
  if (key.bytes().size() == kMemberIdSize) return MemberId(key.kind(), BareMemberId(key.bytes()));
  const auto system = key.kind() == kCryptoKindLMK0 ? crypto.get(kCryptoKindLMK0) : std::nullopt;
  if (!system) return err(LumerkAPIError::generic("unsupported cryptosystem"));
  const HashDigest digest = (*system)->generate_hash(key.bytes());
  if (digest.bytes().size() < kMemberIdSize)
    return err(LumerkAPIError::internal("generate_hash needs to produce at least " + std::to_string(kMemberIdSize) +
                                        " bytes"));
  return MemberId(key.kind(), BareMemberId(digest.bytes().first(kMemberIdSize)));
}

APIResult<void> check_subkey_value_data(const Crypto& crypto, const DHTSchema& schema, const PublicKey& owner,
                                        uint32_t subkey, const EncryptedValueData& value) {
  const PublicKey writer = value.writer();
  if (const DHTSchemaDFLT* dflt = schema.dflt()) {
    if (subkey >= dflt->o_cnt) return err(subkey_out_of_range(subkey));
    if (writer != owner)
      return err(
          LumerkAPIError::invalid_argument("wrong writer", "writer", writer.to_string() + " != " + owner.to_string()));
    return check_value_size(schema, value);
  }
  const DHTSchemaSMPL& smpl = *schema.smpl();
  if (subkey < smpl.o_cnt) {
    if (writer != owner) return err(LumerkAPIError::invalid_argument("wrong writer", "writer", writer.to_string()));
    return check_value_size(schema, value);
  }
  auto member_id = generate_member_id(crypto, writer);
  if (!member_id) return err(std::move(member_id.error()));
  uint64_t r = subkey - smpl.o_cnt;
  for (const DHTSchemaSMPLMember& m : smpl.members) {
    if (r >= m.m_cnt) {
      r -= m.m_cnt;
      continue;
    }
    // Keys compare by their bytes; the member id's kind is not looked at.
    if (m.m_key.bytes().size() != member_id->bytes().size() ||
        !std::equal(m.m_key.bytes().begin(), m.m_key.bytes().end(), member_id->bytes().begin()))
      return err(LumerkAPIError::invalid_argument("wrong writer", "writer", writer.to_string()));
    return check_value_size(schema, value);
  }
  return err(subkey_out_of_range(subkey));
}

}  // namespace lumerk
