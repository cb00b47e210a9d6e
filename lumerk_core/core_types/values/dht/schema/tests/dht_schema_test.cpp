// Schema data: every refusal of decoding and validation with its exact
// error, hand-written schema bytes that decode and compile back, the value
// size a subkey holds, and the subkey sets a schema keeps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"

namespace lumerk::dht_schema_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text_bytes(const char* text) { return Bytes(text, text + std::char_traits<char>::length(text)); }

Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

Bytes key_bytes(uint8_t fill, std::size_t n = 32) { return Bytes(n, fill); }

// SMPL schema data: the header, then each member's key and count.
Bytes smpl(uint16_t o_cnt, const std::vector<std::pair<Bytes, uint16_t>>& members) {
  Bytes out = text_bytes("SMPL");
  const Bytes count = u16(o_cnt);
  out.insert(out.end(), count.begin(), count.end());
  for (const auto& [key, m_cnt] : members) {
    out.insert(out.end(), key.begin(), key.end());
    const Bytes c = u16(m_cnt);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

Bytes dflt(uint16_t o_cnt) {
  Bytes out = text_bytes("DFLT");
  const Bytes count = u16(o_cnt);
  out.insert(out.end(), count.begin(), count.end());
  return out;
}

// `n` members, member i with key `key_of(i)` and `m_cnt` subkeys.
std::vector<std::pair<Bytes, uint16_t>> members(std::size_t n, uint16_t m_cnt, bool distinct) {
  std::vector<std::pair<Bytes, uint16_t>> out;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes key(32, 0x55);
    if (distinct) key[0] = static_cast<uint8_t>(i), key[1] = static_cast<uint8_t>(i >> 8);
    out.emplace_back(std::move(key), m_cnt);
  }
  return out;
}

LumerkAPIError invalid(const char* context, const char* argument, const char* value) {
  return LumerkAPIError::invalid_argument(context, argument, value);
}

TEST(DHTSchema, DecodeRefusesEachFaultWithItsError) {
  struct Row {
    const char* name;
    Bytes data;
    std::optional<LumerkAPIError> refused;  // nothing: accepted
  };
  Bytes dflt7 = dflt(1);
  dflt7.push_back(0);
  Bytes smpl41 = smpl(1, members(1, 1, true));
  smpl41.push_back(0);
  const Bytes smpl5(smpl41.begin(), smpl41.begin() + 5);
  const std::vector<Row> rows = {
      {"DFLT o_cnt 0", dflt(0), invalid("must have at least one subkey", "o_cnt", "0")},
      {"DFLT o_cnt 1", dflt(1), std::nullopt},
      {"DFLT o_cnt 1024", dflt(1024), std::nullopt},
      {"DFLT o_cnt 1025", dflt(1025), invalid("too many subkeys", "o_cnt", "1025")},
      {"DFLT o_cnt 65535", dflt(65535), invalid("too many subkeys", "o_cnt", "65535")},
      {"7 bytes of DFLT", dflt7, LumerkAPIError::generic("invalid size")},
      {"DFLT cut to 5", Bytes(dflt7.begin(), dflt7.begin() + 5), LumerkAPIError::generic("invalid size")},
      {"3 bytes", text_bytes("DFL"), LumerkAPIError::generic("invalid size")},
      {"another fourcc", text_bytes("DFLt\x01"), LumerkAPIError::generic("unknown fourcc")},
      {"another fourcc, 6 bytes", Bytes{'X', 'Y', 'Z', 'W', 1, 0}, LumerkAPIError::generic("unknown fourcc")},
      {"SMPL of 5 bytes", smpl5, LumerkAPIError::generic("invalid size")},
      {"SMPL of 6 bytes", smpl(1, {}), std::nullopt},
      {"SMPL of 6 bytes, o_cnt 1024", smpl(1024, {}), std::nullopt},
      {"SMPL of 6 bytes, o_cnt 0", smpl(0, {}), invalid("must have at least one subkey", "subkey_count", "0")},
      {"SMPL of 40 bytes", smpl(1, members(1, 1, true)), std::nullopt},
      {"SMPL of 41 bytes", smpl41, LumerkAPIError::generic("invalid member length")},
      {"o_cnt 0, one member of m_cnt 0", smpl(0, members(1, 0, true)),
       invalid("must have at least one subkey", "subkey_count", "0")},
      {"o_cnt 0, one member of m_cnt 1", smpl(0, members(1, 1, true)), std::nullopt},
      {"256 members of m_cnt 0", smpl(1, members(256, 0, true)), std::nullopt},
      {"257 members of m_cnt 0", smpl(1, members(257, 0, true)), invalid("too many members", "member_count", "257")},
      {"257 distinct writers", smpl(1, members(256, 1, true)), invalid("too many writers", "writer_count", "257")},
      {"256 distinct writers", smpl(0, members(256, 1, true)), std::nullopt},
      {"256 members with one key", smpl(1, members(256, 1, false)), std::nullopt},
      {"1025 subkeys", smpl(1000, members(1, 25, true)), invalid("too many subkeys", "subkey_count", "1025")},
      {"1024 subkeys", smpl(1000, members(1, 24, true)), std::nullopt},
      {"SMPL o_cnt 1025", smpl(1025, {}), invalid("too many subkeys", "subkey_count", "1025")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto schema = DHTSchema::decode(row.data);
    if (row.refused) {
      ASSERT_FALSE(schema);
      EXPECT_EQ(schema.error(), *row.refused) << schema.error().to_string();
      continue;
    }
    ASSERT_TRUE(schema) << schema.error().to_string();
    EXPECT_TRUE(schema->validate());
    EXPECT_EQ(schema->compile(), row.data);
  }

  // Each kind's own decoder wants its own fourcc.
  EXPECT_EQ(DHTSchemaDFLT::decode(smpl(1, {})).error(), LumerkAPIError::generic("wrong fourcc"));
  EXPECT_EQ(DHTSchemaSMPL::decode(dflt(1)).error(), LumerkAPIError::generic("wrong fourcc"));
  EXPECT_EQ(DHTSchemaDFLT::create(0).error(), invalid("must have at least one subkey", "o_cnt", "0"));
  EXPECT_EQ(DHTSchemaDFLT::create(1025).error(), invalid("too many subkeys", "o_cnt", "1025"));
  EXPECT_EQ(*DHTSchemaDFLT::create(1024), DHTSchemaDFLT{1024});
}

TEST(DHTSchema, ValidationChecksMemberKeysFirst) {
  // Decoding always reads 32-byte keys; a schema built in code may not have them.
  DHTSchemaSMPL short_key{1, {{BareMemberId(key_bytes(1, 31)), 1}}};
  EXPECT_EQ(DHTSchema(short_key).validate().error(), invalid("member hash digest is wrong size", "m_key.len()", "31"));
  // The key check comes before the member count.
  DHTSchemaSMPL many{0, {}};
  for (int i = 0; i < 300; ++i) many.members.push_back({BareMemberId(key_bytes(2)), 0});
  many.members.push_back({BareMemberId(key_bytes(3, 33)), 1});
  EXPECT_EQ(many.validate().error(), invalid("member hash digest is wrong size", "m_key.len()", "33"));
  many.members.pop_back();
  EXPECT_EQ(many.validate().error(), invalid("too many members", "member_count", "300"));
}

TEST(DHTSchema, HandWrittenBytesDecodeAndCompileBack) {
  const Bytes dflt_bytes = {0x44, 0x46, 0x4C, 0x54, 0x01, 0x00};  // "DFLT", 1
  const auto one = DHTSchema::decode(dflt_bytes);
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_NE(one->dflt(), nullptr);
  EXPECT_EQ(one->dflt()->o_cnt, 1);
  EXPECT_EQ(one->compile(), dflt_bytes);

  Bytes smpl_bytes = {0x53, 0x4D, 0x50, 0x4C, 0x02, 0x00};                            // "SMPL", 2 owner subkeys
  for (int i = 0; i < 32; ++i) smpl_bytes.push_back(static_cast<uint8_t>(0xA0 + i));  // member A
  smpl_bytes.insert(smpl_bytes.end(), {0x03, 0x00});                                  // 3 subkeys
  for (int i = 0; i < 32; ++i) smpl_bytes.push_back(static_cast<uint8_t>(0x10 + i));  // member B
  smpl_bytes.insert(smpl_bytes.end(), {0x01, 0x00});                                  // 1 subkey
  ASSERT_EQ(smpl_bytes.size(), 74u);
  const auto two = DHTSchema::decode(smpl_bytes);
  ASSERT_TRUE(two) << two.error().to_string();
  ASSERT_NE(two->smpl(), nullptr);
  const DHTSchemaSMPL& s = *two->smpl();
  EXPECT_EQ(s.o_cnt, 2);
  ASSERT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members[0].m_key.to_vec(), Bytes(smpl_bytes.begin() + 6, smpl_bytes.begin() + 38));
  EXPECT_EQ(s.members[0].m_cnt, 3);
  EXPECT_EQ(s.members[1].m_key.to_vec(), Bytes(smpl_bytes.begin() + 40, smpl_bytes.begin() + 72));
  EXPECT_EQ(s.members[1].m_cnt, 1);
  EXPECT_EQ(two->compile(), smpl_bytes);
  EXPECT_EQ(two->subkey_count(), 6u);
  EXPECT_EQ(two->max_subkey(), 5u);
  EXPECT_TRUE(two->is_member(s.members[1].m_key.bytes()));
  EXPECT_FALSE(two->is_member(s.members[1].m_key.bytes().first(31)));
  EXPECT_FALSE(two->is_member(key_bytes(0xA0)));
  EXPECT_FALSE(one->is_member(s.members[0].m_key.bytes()));
}

TEST(DHTSchema, LargestValueOfASubkey) {
  struct Row {
    uint16_t subkeys;
    std::size_t largest;
  };
  for (const Row& row : std::vector<Row>{{1, 32768}, {32, 32768}, {33, 31775}, {100, 10485}, {1024, 1024}}) {
    SCOPED_TRACE(row.subkeys);
    EXPECT_EQ(DHTSchema(DHTSchemaDFLT{row.subkeys}).max_value_size(), row.largest);
    // SMPL counts the owner's subkeys and every member's.
    const DHTSchemaSMPL split{static_cast<uint16_t>(row.subkeys / 2),
                              {{BareMemberId(key_bytes(1)), static_cast<uint16_t>(row.subkeys - row.subkeys / 2)}}};
    EXPECT_EQ(DHTSchema(split).max_value_size(), row.largest);
  }
}

TEST(DHTSchema, TruncateSubkeysKeepsTheSchemasLowest) {
  const DHTSchema five(DHTSchemaDFLT{5});
  ValueSubkeyRangeSet scattered;
  scattered.insert(1, 1);
  scattered.insert(3, 10);
  struct Row {
    const char* name;
    ValueSubkeyRangeSet in;
    std::optional<uint64_t> cap;
    std::vector<ValueSubkeyRangeSet::Range> out;
  };
  const std::vector<Row> rows = {
      {"full", ValueSubkeyRangeSet::full(), std::nullopt, {{0, 4}}},
      {"full, cap 3", ValueSubkeyRangeSet::full(), 3, {{0, 2}}},
      {"full, cap 5", ValueSubkeyRangeSet::full(), 5, {{0, 4}}},
      {"full, cap above the count", ValueSubkeyRangeSet::full(), 1u << 20, {{0, 4}}},
      {"full, cap 0", ValueSubkeyRangeSet::full(), 0, {}},
      {"scattered", scattered, std::nullopt, {{1, 1}, {3, 4}}},
      {"scattered, cap 2", scattered, 2, {{1, 1}, {3, 3}}},
      {"past the schema", ValueSubkeyRangeSet::single(5), std::nullopt, {}},
      {"empty", ValueSubkeyRangeSet(), 3, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(five.truncate_subkeys(row.in, row.cap).ranges(), row.out);
  }
  EXPECT_EQ(DHTSchema(DHTSchemaDFLT{1024}).truncate_subkeys(ValueSubkeyRangeSet::full()).ranges(),
            (std::vector<ValueSubkeyRangeSet::Range>{{0, 1023}}));
}

TEST(DHTRecordDescriptor, OwnerKeyPairNeedsTheSecret) {
  const PublicKey owner(kCryptoKindLMK0, BarePublicKey(key_bytes(7)));
  const SecretKey secret(kCryptoKindLMK0, BareSecretKey(key_bytes(8)));
  const RecordKey key(kCryptoKindLMK0,
                      BareRecordKey{BareOpaqueRecordKey(key_bytes(9)), BareSharedSecret(key_bytes(10))});
  const DHTRecordDescriptor with_secret(key, owner, secret, DHTSchemaDFLT{1});
  EXPECT_EQ(with_secret.key(), key);
  ASSERT_TRUE(with_secret.key().value().encryption_key);
  EXPECT_EQ(with_secret.owner(), owner);
  EXPECT_EQ(with_secret.owner_keypair(), std::optional(make_key_pair(kCryptoKindLMK0, owner.value(), secret.value())));
  const DHTRecordDescriptor without(key, owner, std::nullopt, DHTSchemaDFLT{1});
  EXPECT_EQ(without.owner_keypair(), std::nullopt);
  EXPECT_EQ(without.schema(), DHTSchema(DHTSchemaDFLT{1}));
}

}  // namespace
}  // namespace lumerk::dht_schema_test
