// The member id of a writer (a BLAKE3 digest computed here with the
// reference C library) and the check of a subkey value against a schema:
// who writes which subkey, and the exact errors of each refusal.
#include <blake3.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/storage_manager/schema_check.h"

namespace lumerk::schema_check_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr CryptoKind kOtherKind = CryptoKind::from_chars("XYZ1");

Bytes filled(uint8_t fill, std::size_t n = 32) { return Bytes(n, fill); }

PublicKey lmk0_key(uint8_t fill, std::size_t n = 32) {
  return PublicKey(kCryptoKindLMK0, BarePublicKey(filled(fill, n)));
}

Bytes reference_blake3(std::span<const uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Bytes out(BLAKE3_OUT_LEN);
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

EncryptedValueData value_of(const PublicKey& writer, std::size_t size, uint8_t byte = 'x') {
  auto v = EncryptedValueData::create(1, Bytes(size, byte), writer, std::nullopt);
  if (!v) throw std::runtime_error(v.error().to_string());
  return *v;
}

LumerkAPIError invalid(const std::string& context, const std::string& argument, const std::string& value) {
  return LumerkAPIError::invalid_argument(context, argument, value);
}

class SchemaCheck : public ::testing::Test {
 protected:
  std::shared_ptr<Crypto> crypto_ = std::make_shared<Crypto>(std::make_shared<ComponentDirectory>());
};

TEST_F(SchemaCheck, MemberIdOfAKey) {
  const PublicKey plain = lmk0_key(3);
  const auto same = generate_member_id(*crypto_, plain);
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(*same, MemberId(kCryptoKindLMK0, BareMemberId(plain.bytes())));
  // A 32-byte key of any kind is its own id.
  const PublicKey other_kind(kOtherKind, BarePublicKey(filled(4)));
  EXPECT_EQ(*generate_member_id(*crypto_, other_kind), MemberId(kOtherKind, BareMemberId(filled(4))));

  for (const std::size_t n : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    const PublicKey odd = lmk0_key(5, n);
    const auto hashed = generate_member_id(*crypto_, odd);
    ASSERT_TRUE(hashed) << hashed.error().to_string();
    EXPECT_EQ(*hashed, MemberId(kCryptoKindLMK0, BareMemberId(reference_blake3(odd.bytes()))));
    const auto unsupported = generate_member_id(*crypto_, PublicKey(kOtherKind, BarePublicKey(filled(5, n))));
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), LumerkAPIError::generic("unsupported cryptosystem"));
  }
}

TEST_F(SchemaCheck, EachSubkeyHasItsWriter) {
  const PublicKey owner = lmk0_key(0x01), a = lmk0_key(0x0A), b = lmk0_key(0x0B), stranger = lmk0_key(0x0C);
  const DHTSchema schema(DHTSchemaSMPL{2, {{BareMemberId(a.bytes()), 3}, {BareMemberId(b.bytes()), 1}}});
  struct Writer {
    const char* name;
    PublicKey key;
  };
  const std::vector<Writer> writers = {{"owner", owner}, {"A", a}, {"B", b}, {"stranger", stranger}};
  // The writer of each subkey; subkey 6 has none.
  const std::vector<std::optional<std::string>> writer_of = {"owner", "owner", "A", "A", "A", "B", std::nullopt};
  for (uint32_t subkey = 0; subkey < writer_of.size(); ++subkey) {
    for (const Writer& w : writers) {
      SCOPED_TRACE(std::to_string(subkey) + " by " + w.name);
      const auto checked = check_subkey_value_data(*crypto_, schema, owner, subkey, value_of(w.key, 10));
      if (!writer_of[subkey]) {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), invalid("subkey out of range", "subkey", "6"));
      } else if (*writer_of[subkey] == w.name) {
        EXPECT_TRUE(checked) << checked.error().to_string();
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), invalid("wrong writer", "writer", w.key.to_string()));
      }
    }
  }

  // A member key matches by bytes alone: A's bytes of another kind write A's subkeys.
  const PublicKey a_other_kind(kOtherKind, BarePublicKey(a.bytes()));
  EXPECT_TRUE(check_subkey_value_data(*crypto_, schema, owner, 2, value_of(a_other_kind, 1)));
  // The owner's subkeys want the owner's kind too.
  const PublicKey owner_other_kind(kOtherKind, BarePublicKey(owner.bytes()));
  EXPECT_EQ(check_subkey_value_data(*crypto_, schema, owner, 0, value_of(owner_other_kind, 1)).error(),
            invalid("wrong writer", "writer", owner_other_kind.to_string()));

  // A member named by the digest of a longer key; the id comes before the
  // subkey search, so its error wins over "subkey out of range".
  const PublicKey long_key = lmk0_key(0x0D, 40);
  const DHTSchema hashed(DHTSchemaSMPL{0, {{BareMemberId(reference_blake3(long_key.bytes())), 1}}});
  EXPECT_TRUE(check_subkey_value_data(*crypto_, hashed, owner, 0, value_of(long_key, 1)));
  const PublicKey long_other(kOtherKind, BarePublicKey(filled(0x0D, 40)));
  EXPECT_EQ(check_subkey_value_data(*crypto_, hashed, owner, 9, value_of(long_other, 1)).error(),
            LumerkAPIError::generic("unsupported cryptosystem"));
}

TEST_F(SchemaCheck, DefaultSchemaRefusals) {
  const PublicKey owner = lmk0_key(0x01), other = lmk0_key(0x02);
  const DHTSchema schema(DHTSchemaDFLT{33});
  EXPECT_TRUE(check_subkey_value_data(*crypto_, schema, owner, 32, value_of(owner, 0)));
  EXPECT_EQ(check_subkey_value_data(*crypto_, schema, owner, 33, value_of(owner, 1)).error(),
            invalid("subkey out of range", "subkey", "33"));
  EXPECT_EQ(check_subkey_value_data(*crypto_, schema, owner, 0, value_of(other, 1)).error(),
            invalid("wrong writer", "writer", other.to_string() + " != " + owner.to_string()));
  // The range comes before the writer.
  EXPECT_EQ(check_subkey_value_data(*crypto_, schema, owner, 40, value_of(other, 1)).error(),
            invalid("subkey out of range", "subkey", "40"));
}

TEST_F(SchemaCheck, ValueSizeFollowsTheSubkeyCount) {
  const PublicKey owner = lmk0_key(0x01), a = lmk0_key(0x0A);
  std::string hex64;
  for (int i = 0; i < 64; ++i) hex64 += "ee";
  struct Row {
    const char* name;
    DHTSchema schema;
    uint32_t subkey;
    PublicKey writer;
    std::size_t size;
    uint8_t byte;
    std::optional<std::string> shown;  // nothing: accepted
  };
  const std::vector<Row> rows = {
      {"DFLT 33, largest", DHTSchemaDFLT{33}, 0, owner, 31775, 'x', std::nullopt},
      {"DFLT 33, one more, text", DHTSchemaDFLT{33}, 0, owner, 31776, 'x', std::string(64, 'x') + "..."},
      {"DFLT 33, one more, binary", DHTSchemaDFLT{33}, 0, owner, 31776, 0xEE, hex64 + "..."},
      {"DFLT 1, 32768", DHTSchemaDFLT{1}, 0, owner, 32768, 'x', std::nullopt},
      {"DFLT 1024, 1025 bytes", DHTSchemaDFLT{1024}, 1023, owner, 1025, 'y', std::string(64, 'y') + "..."},
      {"SMPL owner subkey", DHTSchemaSMPL{2, {{BareMemberId(a.bytes()), 98}}}, 1, owner, 10486, 'z',
       std::string(64, 'z') + "..."},
      {"SMPL member subkey, largest", DHTSchemaSMPL{2, {{BareMemberId(a.bytes()), 98}}}, 99, a, 10485, 'z',
       std::nullopt},
      {"SMPL member subkey", DHTSchemaSMPL{2, {{BareMemberId(a.bytes()), 98}}}, 99, a, 10486, 'z',
       std::string(64, 'z') + "..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked =
        check_subkey_value_data(*crypto_, row.schema, owner, row.subkey, value_of(row.writer, row.size, row.byte));
    if (!row.shown) {
      EXPECT_TRUE(checked) << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), invalid("value too big", "data", *row.shown));
  }
}

}  // namespace
}  // namespace lumerk::schema_check_test
