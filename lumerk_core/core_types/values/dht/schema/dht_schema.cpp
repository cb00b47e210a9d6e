#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace lumerk {

namespace {

inline constexpr std::size_t kFourccSize = 4;
inline constexpr std::size_t kSchemaHeaderSize = 6;
inline constexpr std::size_t kSchemaMemberSize = kSchemaMemberKeySize + 2;
inline constexpr uint8_t kFourccDFLT[kFourccSize] = {'D', 'F', 'L', 'T'};
inline constexpr uint8_t kFourccSMPL[kFourccSize] = {'S', 'M', 'P', 'L'};

bool has_fourcc(std::span<const uint8_t> data, const uint8_t (&fourcc)[kFourccSize]) {
  return data.size() >= kFourccSize && std::equal(fourcc, fourcc + kFourccSize, data.begin());
}

uint16_t read_u16(std::span<const uint8_t> data, std::size_t at) {
  return static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

std::vector<uint8_t> header(const uint8_t (&fourcc)[kFourccSize], uint16_t o_cnt, std::size_t members) {
  std::vector<uint8_t> out;
  out.reserve(kSchemaHeaderSize + kSchemaMemberSize * members);
  out.insert(out.end(), fourcc, fourcc + kFourccSize);
  put_u16(out, o_cnt);
  return out;
}

}  // namespace

APIResult<DHTSchemaDFLT> DHTSchemaDFLT::create(uint16_t o_cnt) {
  DHTSchemaDFLT schema{o_cnt};
  if (auto valid = schema.validate(); !valid) return err(std::move(valid.error()));
  return schema;
}

APIResult<DHTSchemaDFLT> DHTSchemaDFLT::decode(std::span<const uint8_t> data) {
  if (data.size() != kSchemaHeaderSize) return err(LumerkAPIError::generic("invalid size"));
  if (!has_fourcc(data, kFourccDFLT)) return err(LumerkAPIError::generic("wrong fourcc"));
  return create(read_u16(data, kFourccSize));
}

APIResult<void> DHTSchemaDFLT::validate() const {
  if (o_cnt == 0) return err(LumerkAPIError::invalid_argument("must have at least one subkey", "o_cnt", "0"));
  if (o_cnt > kMaxSchemaSubkeys) return err(LumerkAPIError::invalid_argument("too many subkeys", "o_cnt", o_cnt));
  return {};
}

std::vector<uint8_t> DHTSchemaDFLT::compile() const { return header(kFourccDFLT, o_cnt, 0); }

APIResult<DHTSchemaSMPL> DHTSchemaSMPL::decode(std::span<const uint8_t> data) {
  if (data.size() < kSchemaHeaderSize) return err(LumerkAPIError::generic("invalid size"));
  if (!has_fourcc(data, kFourccSMPL)) return err(LumerkAPIError::generic("wrong fourcc"));
  if ((data.size() - kSchemaHeaderSize) % kSchemaMemberSize != 0)
    return err(LumerkAPIError::generic("invalid member length"));
  DHTSchemaSMPL schema;
  schema.o_cnt = read_u16(data, kFourccSize);
  const std::size_t count = (data.size() - kSchemaHeaderSize) / kSchemaMemberSize;
  schema.members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kSchemaHeaderSize + kSchemaMemberSize * i;
    schema.members.push_back(
        {BareMemberId(data.subspan(at, kSchemaMemberKeySize)), read_u16(data, at + kSchemaMemberKeySize)});
  }
  if (auto valid = schema.validate(); !valid) return err(std::move(valid.error()));
  return schema;
}

APIResult<void> DHTSchemaSMPL::validate() const {
  std::set<std::vector<uint8_t>> writers;
  uint64_t total = o_cnt;
  for (const DHTSchemaSMPLMember& m : members) {
    if (m.m_key.size() != kSchemaMemberKeySize)
      return err(LumerkAPIError::invalid_argument("member hash digest is wrong size", "m_key.len()", m.m_key.size()));
    if (m.m_cnt > 0) writers.insert(m.m_key.to_vec());
    total += m.m_cnt;
  }
  if (members.size() > kMaxSchemaMembers)
    return err(LumerkAPIError::invalid_argument("too many members", "member_count", members.size()));
  const std::size_t writer_count = writers.size() + (o_cnt > 0 ? 1 : 0);
  if (writer_count > kMaxSchemaWriters)
    return err(LumerkAPIError::invalid_argument("too many writers", "writer_count", writer_count));
  if (total == 0) return err(LumerkAPIError::invalid_argument("must have at least one subkey", "subkey_count", "0"));
  if (total > kMaxSchemaSubkeys)
    return err(LumerkAPIError::invalid_argument("too many subkeys", "subkey_count", total));
  return {};
}

std::vector<uint8_t> DHTSchemaSMPL::compile() const {
  std::vector<uint8_t> out = header(kFourccSMPL, o_cnt, members.size());
  for (const DHTSchemaSMPLMember& m : members) {
    out.insert(out.end(), m.m_key.bytes().begin(), m.m_key.bytes().end());
    put_u16(out, m.m_cnt);
  }
  return out;
}

APIResult<DHTSchema> DHTSchema::decode(std::span<const uint8_t> data) {
  if (data.size() < kFourccSize) return err(LumerkAPIError::generic("invalid size"));
  auto schema = [&]() -> APIResult<DHTSchema> {
    if (has_fourcc(data, kFourccDFLT))
      return DHTSchemaDFLT::decode(data).map([](DHTSchemaDFLT s) { return DHTSchema(s); });
    if (has_fourcc(data, kFourccSMPL))
      return DHTSchemaSMPL::decode(data).map([](DHTSchemaSMPL s) { return DHTSchema(std::move(s)); });
    return err(LumerkAPIError::generic("unknown fourcc"));
  }();
  if (!schema) return schema;
  if (auto valid = schema->validate(); !valid) return err(std::move(valid.error()));
  return schema;
}

APIResult<void> DHTSchema::validate() const {
  return std::visit([](const auto& s) { return s.validate(); }, kind_);
}

std::vector<uint8_t> DHTSchema::compile() const {
  return std::visit([](const auto& s) { return s.compile(); }, kind_);
}

std::size_t DHTSchema::subkey_count() const {
  if (const DHTSchemaDFLT* d = dflt()) return d->o_cnt;
  const DHTSchemaSMPL& s = std::get<DHTSchemaSMPL>(kind_);
  std::size_t count = s.o_cnt;
  for (const DHTSchemaSMPLMember& m : s.members) count += m.m_cnt;
  return count;
}

uint32_t DHTSchema::max_subkey() const { return static_cast<uint32_t>(subkey_count() - 1); }

std::size_t DHTSchema::max_value_size() const {
  const std::size_t count = subkey_count();
  // A schema without subkeys (never a valid one) has no share to divide.
  if (count == 0) return kMaxSubkeyValueSize;
  return std::min(kMaxRecordValueBytes / count, kMaxSubkeyValueSize);
}

bool DHTSchema::is_member(std::span<const uint8_t> key) const {
  const DHTSchemaSMPL* s = smpl();
  if (s == nullptr) return false;
  return std::any_of(s->members.begin(), s->members.end(), [&](const DHTSchemaSMPLMember& m) {
    return m.m_key.size() == key.size() && std::equal(key.begin(), key.end(), m.m_key.bytes().begin());
  });
}

ValueSubkeyRangeSet DHTSchema::truncate_subkeys(const ValueSubkeyRangeSet& subkeys,
                                                std::optional<uint64_t> max_count) const {
  // A schema without subkeys (never a valid one) keeps none.
  if (subkey_count() == 0) return {};
  ValueSubkeyRangeSet in_schema;
  in_schema.insert(0, max_subkey());
  ValueSubkeyRangeSet out = subkeys.intersection(in_schema);
  if (!max_count || out.len() <= *max_count) return out;
  ValueSubkeyRangeSet lowest;
  uint64_t left = *max_count;
  for (const auto& [first, last] : out.ranges()) {
    if (left == 0) break;
    const uint64_t n = std::min<uint64_t>(left, uint64_t{last} - first + 1);
    lowest.insert(first, static_cast<uint32_t>(first + n - 1));
    left -= n;
  }
  return lowest;
}

std::optional<KeyPair> DHTRecordDescriptor::owner_keypair() const {
  if (!owner_secret_) return std::nullopt;
  return make_key_pair(owner_.kind(), owner_.value(), owner_secret_->value());
}

}  // namespace lumerk
